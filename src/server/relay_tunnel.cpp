/*
 * Drives one relay-mode tunnel with a single poll loop over the tunnel and target sockets.
 * Upstream blocks are unpacked and written to the target. Bytes from the target collect in
 * pending_ until the tunnel is writable, then leave as one downstream block. The loop ends on
 * target close once pending_ is drained, on idle time-out, or on poll failure, and any exception
 * becomes the returned reason.
 */
#include "server/relay_tunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "proxy/session_error.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"
#include "server/tunnel_blocks.h"
#include "server/tunnel_server.h"

namespace varpo::server {

namespace {

class RelayTunnel {
 public:
  RelayTunnel(TunnelServer& server, int tunnel, int target, TunnelCounts& counts)
      : server_(server), blocks_(server, tunnel, counts), tunnel_(tunnel), target_(target) {}

  std::string Run() {
    const int idle_ms = static_cast<int>(server_.options().idle_timeout.count());
    for (;;) {
      if (target_closed_ && pending_.empty()) return "destination closed";
      // Write readiness is asked for only when a block is waiting, so an idle writable tunnel does
      // not wake the loop.
      const short tunnel_events = POLLIN | (pending_.empty() ? 0 : POLLOUT);
      // The target is not polled for input once pending_ holds kMaxBlockInput bytes or the target
      // has closed, so a slow tunnel throttles the target.
      const bool room = !target_closed_ && pending_.size() < kMaxBlockInput;
      pollfd fds[2] = {{tunnel_, tunnel_events, 0}, {target_, short(room ? POLLIN : 0), 0}};
      int rc = ::poll(fds, 2, idle_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return "idle time-out";
      if (rc < 0) return "poll failed";
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) Upstream();
      if (fds[1].revents != 0) ReadTarget();
      // This runs after ReadTarget, so bytes read in this round go out at once if the tunnel is
      // writable. Otherwise they keep gathering.
      if ((fds[0].revents & POLLOUT) && !pending_.empty()) SendBlock();
    }
  }

 private:
  void Upstream() {
    std::span<const uint8_t> data = blocks_.ReceiveUpstream();
    SendAll(blocks_.io(), target_, data.data(), static_cast<long>(data.size()));
  }

  void ReadTarget() {
    const size_t used = pending_.size();
    // Growing to the full size and shrinking back to what was read lets recv write straight into
    // the vector.
    pending_.resize(kMaxBlockInput);
    ssize_t n;
    do {
      n = ::recv(target_, pending_.data() + used, kMaxBlockInput - used, 0);
    } while (n < 0 && errno == EINTR);
    pending_.resize(used + static_cast<size_t>(n > 0 ? n : 0));
    // A receive error closes the target side just as an orderly close does. Pending bytes are
    // still sent before Run returns.
    if (n <= 0) target_closed_ = true;
  }

  void SendBlock() {
    blocks_.SendDownstream(pending_, kRelayBlockBuffer, true);
    pending_.clear();
  }

  TunnelServer& server_;
  TunnelBlocks blocks_;
  const int tunnel_;
  const int target_;
  bool target_closed_ = false;
  std::vector<uint8_t> pending_;  // allocated at first use, so that idle tunnels stay small
};

}  // namespace

std::string RunRelayTunnel(TunnelServer& server, int tunnel, int target, TunnelCounts& counts) {
  try {
    return RelayTunnel(server, tunnel, target, counts).Run();
  } catch (const std::exception& e) {
    // Any failure, such as SessionError("Read Timeout from stream") from the block exchange, ends
    // the tunnel with its text as the reason.
    return e.what();
  }
}

}  // namespace varpo::server
