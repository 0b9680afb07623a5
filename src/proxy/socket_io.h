#pragma once

#include <atomic>
#include <cstddef>

#include "proxy/engine_options.h"

namespace varpo {

// What the blocking socket routines need from the engine: the time-out and the stop flag.
struct IoContext {
  milliseconds timeout;
  const std::atomic<bool>& stopped;  // ServicesStopped
};

// 0 when fd is readable within the time-out, -1 otherwise. A poll error counts as ready, so the
// transfer that follows reports it.
int WaitReadable(int fd, milliseconds timeout);
int WaitWritable(int fd, milliseconds timeout);
// 0 when fd is readable at once, -1 when not.
int PollReadable(int fd);

// Sends all of data or throws SessionError with "Write Timeout Socket", "Closed tcp/ip stream
// over send" or "Error on tcp/ip stream over send". While the stop flag is set, the first send
// still happens and then the stream counts as closed.
void SendAll(const IoContext& io, int fd, const void* data, long length);

// Fills exactly length bytes or throws SessionError with "Read Timeout from stream", "Closed
// tcp/ip stream over receiving" or "Error on tcp/ip stream over receiving".
void ReceiveExact(const IoContext& io, int fd, void* data, long length);

}  // namespace varpo
