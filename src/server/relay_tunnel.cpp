#include "server/relay_tunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "proxy/session_error.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"
#include "server/tunnel_server.h"

namespace varpo::server {

namespace {

// Largest downstream block: its raw or decoded form must fit the client's relay buffer.
constexpr size_t kMaxBlockInput = 65536;
static_assert(kMaxBlockInput <= kRelayBlockBuffer);
// Below this a PPM block cannot come out smaller than the bytes themselves.
constexpr size_t kMinCompressInput = 32;

class RelayTunnel {
 public:
  RelayTunnel(TunnelServer& server, int tunnel, int target, TunnelCounts& counts)
      : server_(server),
        io_{server.options().io_timeout, server.stopping()},
        tunnel_(tunnel),
        target_(target),
        counts_(counts) {}

  std::string Run() {
    const int idle_ms = static_cast<int>(server_.options().idle_timeout.count());
    for (;;) {
      if (target_closed_ && pending_.empty()) return "destination closed";
      const short tunnel_events = POLLIN | (pending_.empty() ? 0 : POLLOUT);
      const bool room = !target_closed_ && pending_.size() < kMaxBlockInput;
      pollfd fds[2] = {{tunnel_, tunnel_events, 0}, {target_, short(room ? POLLIN : 0), 0}};
      int rc = ::poll(fds, 2, idle_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return "idle time-out";
      if (rc < 0) return "poll failed";
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) Upstream();
      if (fds[1].revents != 0) ReadTarget();
      if ((fds[0].revents & POLLOUT) && !pending_.empty()) SendBlock();
    }
  }

 private:
  void Upstream() {
    uint8_t word[4];
    ReceiveExact(io_, tunnel_, word, 4);
    const uint32_t length = GetLengthWord(word);
    if (length > kRawBlockOffset) {
      const uint32_t raw = length - kRawBlockOffset;
      if (raw > kRelayReadSize) throw SessionError("raw upstream block too large");
      unpacked_.resize(kRelayReadSize);
      ReceiveExact(io_, tunnel_, unpacked_.data(), raw);
      SendAll(io_, target_, unpacked_.data(), raw);
      counts_.up_raw += raw;
      counts_.up_wire += raw;
      return;
    }
    if (length > kCompressedLimit) throw SessionError("compressed upstream block too large");
    packed_.resize(kCompressedLimit);
    unpacked_.resize(kRelayReadSize);
    ReceiveExact(io_, tunnel_, packed_.data(), length);
    std::optional<size_t> size = DecompressUpstream({packed_.data(), length}, unpacked_);
    if (!size) throw SessionError("damaged or oversized bzip2 upstream block");
    SendAll(io_, target_, unpacked_.data(), static_cast<long>(*size));
    counts_.up_raw += *size;
    counts_.up_wire += length;
  }

  void ReadTarget() {
    const size_t used = pending_.size();
    pending_.resize(kMaxBlockInput);
    ssize_t n;
    do {
      n = ::recv(target_, pending_.data() + used, kMaxBlockInput - used, 0);
    } while (n < 0 && errno == EINTR);
    pending_.resize(used + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) target_closed_ = true;
  }

  void SendBlock() {
    const size_t size = pending_.size();
    std::vector<uint8_t> encoded;
    if (server_.options().compress && size >= kMinCompressInput) {
      EncoderPool::Lease encoder = server_.encoders().Acquire();
      encoded = encoder->EncodeBlock(pending_, server_.options().order, kRelayBlockBuffer);
    }
    const bool compressed = !encoded.empty() && encoded.size() < size;
    const std::vector<uint8_t>& payload = compressed ? encoded : pending_;
    const uint32_t word =
        compressed ? static_cast<uint32_t>(payload.size()) : uint32_t(size) + kRawBlockOffset;
    block_.resize(4 + payload.size());
    PutLengthWord(block_.data(), word);
    std::copy(payload.begin(), payload.end(), block_.begin() + 4);
    SendAll(io_, tunnel_, block_.data(), static_cast<long>(block_.size()));
    counts_.down_raw += size;
    counts_.down_wire += payload.size();
    pending_.clear();
  }

  TunnelServer& server_;
  const IoContext io_;
  const int tunnel_;
  const int target_;
  TunnelCounts& counts_;
  bool target_closed_ = false;
  // Allocated at first use, so that idle tunnels stay small.
  std::vector<uint8_t> pending_, block_, packed_, unpacked_;
};

}  // namespace

std::string RunRelayTunnel(TunnelServer& server, int tunnel, int target, TunnelCounts& counts) {
  try {
    return RelayTunnel(server, tunnel, target, counts).Run();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace varpo::server
