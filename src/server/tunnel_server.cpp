/*
 * Runs the tunnel listener and serves each accepted connection on its session thread. Serve reads
 * a fixed-size header within header_timeout, verifies the account, checks the mode and
 * destination, connects, and hands the sockets to the web or relay loop. Each refusal writes one
 * log line and returns, which ends the session. A served tunnel logs an open line and a close line
 * carrying its byte counts and ending reason. The stopping flag set by Stop goes into the socket
 * waits along with each timeout.
 */
#include "server/tunnel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket.h"
#include "proxy/session_error.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"
#include "server/destination_policy.h"
#include "server/relay_tunnel.h"
#include "server/web_tunnel.h"

namespace varpo::server {

namespace {
// If getpeername fails, the address stays "?" and the zeroed port prints as 0, giving "?:0".
std::string PeerText(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}
}  // namespace

// options_ is moved in first, and encoders_ and listener_ read the member, which relies on
// options_ being declared before them.
TunnelServer::TunnelServer(ServerOptions options, AccountStore& accounts, ServerLog& log)
    : options_(std::move(options)),
      accounts_(accounts),
      log_(log),
      encoders_(options_.encoders),
      listener_(
          "tunnel", options_.port, [this](SessionContext& c) { Serve(c); }, {},
          options_.listen_address) {}

// Stop waits for the session threads, so none runs Serve on a destroyed object.
TunnelServer::~TunnelServer() { Stop(); }

std::optional<std::string> TunnelServer::Start() {
  // Cleared so that a server restarted after Stop does not pass the old stop request to new
  // sessions.
  stopping_ = false;
  return listener_.Activate();
}

void TunnelServer::Stop() {
  stopping_ = true;
  listener_.Deactivate();
}

void TunnelServer::Serve(SessionContext& context) {
  const int tunnel = context.ClientFd();
  const std::string peer = PeerText(tunnel);
  TunnelHeader bytes;
  std::optional<TunnelHeaderFields> header;
  try {
    // A timeout, a stop or a short read throws SessionError. A complete header that does not parse
    // gives an empty optional, which is logged separately below.
    ReceiveExact({options_.header_timeout, stopping_}, tunnel, bytes.data(), bytes.size());
    header = ParseTunnelHeader(bytes);
  } catch (const SessionError& e) {
    log_.Line("refused " + peer + ": no header (" + e.what() + ")");
    return;
  }
  if (!header) {
    log_.Line("refused " + peer + ": not a tunnel header");
    return;
  }
  // The name is no secret; the password is never written anywhere.
  const std::string who = "account '" + header->account_name + "'";
  if (!accounts_.Verify(header->account_name, header->account_password)) {
    log_.Line("refused " + peer + ": unknown " + who + " or wrong password");
    return;
  }
  const std::string destination =
      header->target_address + ":" + std::to_string(header->target_port);
  const bool web = header->mode == kWebMode;
  // Only the relay and web modes are served.
  if (header->mode != kRelayMode && !web) {
    log_.Line("refused " + peer + " " + who + ": mode '" + header->mode + "' not served");
    return;
  }
  // Checked before any connection attempt, unless allow_private is set.
  if (!options_.allow_private && IsRefusedDestination(header->target_address)) {
    log_.Line("refused " + peer + " " + who + ": destination " + destination + " not allowed");
    return;
  }
  Socket target;
  try {
    target = ConnectTcp(header->target_address, header->target_port, options_.io_timeout);
  } catch (const ConnectError& e) {
    log_.Line("refused " + peer + " " + who + ": " + e.what());
    return;
  }
  SetNoDelay(tunnel);
  SetNoDelay(target.fd());
  log_.Line("open " + peer + " " + who + " to " + destination + (web ? " (web)" : ""));
  TunnelCounts counts;
  std::string reason;
  if (web) {
    // The lambda captures header by reference, and header outlives the whole RunWebTunnel call.
    auto reconnect = [&] {
      Socket again = ConnectTcp(header->target_address, header->target_port, options_.io_timeout);
      SetNoDelay(again.fd());
      return again;
    };
    reason = RunWebTunnel(*this, context, std::move(target), reconnect, counts);
  } else {
    // tracked is destroyed at the end of this branch, before target closes its descriptor.
    auto tracked = context.Track(target.fd());
    reason = RunRelayTunnel(*this, tunnel, target.fd(), counts);
  }
  // Each direction shows the raw endpoint bytes against the bytes that crossed the tunnel.
  log_.Line("close " + peer + " " + who + " to " + destination + ": up " +
            std::to_string(counts.up_raw) + " bytes as " + std::to_string(counts.up_wire) +
            ", down " + std::to_string(counts.down_raw) + " bytes as " +
            std::to_string(counts.down_wire) + " (" + reason + ")");
}

}  // namespace varpo::server
