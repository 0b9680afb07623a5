/*
 * Blocking-style socket transfers built on non-blocking calls. Each wait is a poll on one
 * descriptor, with the time-out clamped into poll's int range. SendAll and ReceiveExact loop until
 * every byte has moved, and turn time-outs, closed peers, errors and a set stop flag into
 * SessionError texts. Interrupted calls are retried rather than reported.
 */
#include "proxy/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "proxy/session_error.h"

namespace varpo {

namespace {
int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    // EINTR restarts the poll with the full time-out again, so signals can stretch the total wait.
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // Only a poll result of 0 (nothing ready in time) maps to -1. A positive count or any other
  // failure returns 0.
  return rc == 0 ? -1 : 0;
}

int ClampMs(milliseconds timeout) {
  // Negative time-outs become 0, so the poll checks once without waiting. Counts above INT_MAX are
  // cut to INT_MAX so the narrowing cast cannot overflow.
  return static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
}
}  // namespace

int WaitReadable(int fd, milliseconds timeout) { return WaitFor(fd, POLLIN, ClampMs(timeout)); }
int WaitWritable(int fd, milliseconds timeout) { return WaitFor(fd, POLLOUT, ClampMs(timeout)); }
// A zero time-out makes poll return at once, which gives a non-blocking readiness check.
int PollReadable(int fd) { return WaitFor(fd, POLLIN, 0); }

void SendAll(const IoContext& io, int fd, const void* data, long length) {
  auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // Never blocks: a peer that stops reading must meet the time-out, not hang the send. The
    // wait comes only when the socket is full, which spares a poll per block.
    ssize_t n = ::send(fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    // An interrupted send moved nothing, so it is retried with the same pointer and length.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (WaitWritable(fd, io.timeout) == -1) throw SessionError("Write Timeout Socket");
      continue;
    }
    // The stop flag is tested only after a send has succeeded, so those bytes are already gone
    // when the error is thrown.
    if (n == 0 || io.stopped.load(std::memory_order_relaxed))
      throw SessionError("Closed tcp/ip stream over send");
    if (n < 0) throw SessionError("Error on tcp/ip stream over send");
    bytes += n;
    length -= n;
  }
}

void ReceiveExact(const IoContext& io, int fd, void* data, long length) {
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    // Readiness is awaited before every receive, so each partial read starts a fresh time-out. A
    // peer trickling bytes can keep the loop going indefinitely.
    if (WaitReadable(fd, io.timeout) == -1) throw SessionError("Read Timeout from stream");
    ssize_t n = ::recv(fd, bytes, static_cast<size_t>(length), MSG_DONTWAIT);
    // EAGAIN after a ready poll goes back to waiting instead of counting as an error.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0 || io.stopped.load(std::memory_order_relaxed))
      throw SessionError("Closed tcp/ip stream over receiving");
    if (n < 0) throw SessionError("Error on tcp/ip stream over receiving");
    bytes += n;
    length -= n;
  }
}

}  // namespace varpo
