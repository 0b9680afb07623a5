// The HTTPS listener's session: reads a tunnel request head, connects straight to the web server
// and copies bytes both ways unchanged until either side closes or the idle time-out passes.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/socket.h"
#include "proxy/engine.h"
#include "proxy/https_request.h"
#include "proxy/session_bodies.h"
#include "proxy/session_error.h"

namespace varpo {

namespace {

constexpr size_t kTransferSize = 4096;
constexpr char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";

// Receives what one side has (one recv) and sends it to the other.
void Forward(const Engine& engine, int from, int to) {
  char buffer[kTransferSize];
  ssize_t n;
  do {
    n = ::recv(from, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 1 || engine.ServicesStopped()) throw SessionError("Recv broken");
  SendAll(engine.Io(), to, buffer, n);
}

void CopyBothWays(const Engine& engine, int browser, int server) {
  const int timeout_ms = static_cast<int>(engine.options().https_idle_timeout.count());
  for (;;) {
    pollfd fds[2] = {{server, POLLIN, 0}, {browser, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) throw SessionError("Timeout dual socket");
    // A poll error counts as ready: the receive that follows reports it.
    if (rc < 0 || fds[0].revents != 0) Forward(engine, server, browser);
    if (rc < 0 || fds[1].revents != 0) Forward(engine, browser, server);
  }
}

}  // namespace

void RunHttpsSession(Engine& engine, SessionContext& context) {
  engine.LogActivity("Start Secure HTTP Thread");
  const int browser = context.ClientFd();
  Socket server;
  try {
    SetNoDelay(browser);
    TunnelRequest request = ReadTunnelRequest(engine, browser);
    uint16_t port = TunnelPort(request.target);
    if (port == 0) throw SessionError("Wrong Header network port");
    std::optional<std::string> address = engine.ResolveHost(request.host);
    if (!address) throw SessionError("Can't detect DNS from HostName");
    server = ConnectTcp(*address, port, engine.options().io_timeout);
    auto tracked = context.Track(server.fd());
    SetNoDelay(server.fd());
    SendAll(engine.Io(), browser, kEstablished, sizeof kEstablished - 1);
    CopyBothWays(engine, browser, server.fd());
  } catch (const std::exception&) {
    // Every failure ends the session the same way; the text is written nowhere.
  }
  engine.LogActivity("Closing Secure HTTP Thread");
}

}  // namespace varpo
