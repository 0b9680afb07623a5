#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proxy/socket_io.h"

namespace varpo::server {

class TunnelServer;
struct TunnelCounts;

// Largest downstream block input: its raw or decoded form fits either client buffer.
inline constexpr size_t kMaxBlockInput = 65536;
// Below this a PPM block cannot come out smaller than the bytes themselves.
inline constexpr size_t kMinCompressInput = 32;

// The server's end of a tunnel's block framing, counting what crosses it. Buffers are allocated
// at first use, so that idle tunnels stay small. Not thread-safe: one per tunnel.
class TunnelBlocks {
 public:
  TunnelBlocks(TunnelServer& server, int tunnel, TunnelCounts& counts);

  const IoContext& io() const { return io_; }

  // Receives one upstream block (raw, or bzip2 unpacked into at most the client's read size)
  // and returns its bytes, valid until the next call. Throws SessionError on a block larger
  // than the client can send, a damaged stream, or a broken tunnel.
  std::span<const uint8_t> ReceiveUpstream();

  // Sends data as one downstream block: PPM-compressed when may_compress and that is smaller,
  // raw otherwise. capacity is the client's block buffer.
  void SendDownstream(const std::vector<uint8_t>& data, size_t capacity, bool may_compress);

 private:
  TunnelServer& server_;
  const IoContext io_;
  const int tunnel_;
  TunnelCounts& counts_;
  std::vector<uint8_t> block_, packed_, unpacked_;
};

}  // namespace varpo::server
