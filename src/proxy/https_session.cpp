// The HTTPS listener's session: reads a tunnel request head, connects straight to the web server
// and copies bytes both ways unchanged until either side closes or the idle time-out passes.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "config/settings.h"
#include "platform/socket.h"
#include "proxy/engine.h"
#include "proxy/session_bodies.h"
#include "proxy/session_error.h"

namespace varpo {

namespace {

constexpr size_t kMaxMethod = 16;
constexpr size_t kMaxTarget = 60000;
constexpr size_t kMaxVersion = 16;
constexpr size_t kMaxHeaderLine = 60000;  // a line longer than any target is no header
constexpr size_t kTransferSize = 4096;
constexpr char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";
constexpr char kBadHeader[] = "Wrong Header receiving number";

char ReceiveByte(const Engine& engine, int fd) {
  char c;
  if (WaitReadable(fd, engine.options().io_timeout) == -1) throw SessionError(kBadHeader);
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || engine.ServicesStopped()) throw SessionError(kBadHeader);
  return c;
}

// Reads up to the delimiter, which must come within max_length + 1 bytes and is not stored.
std::string ReceiveUntil(const Engine& engine, int fd, char delimiter, size_t max_length) {
  std::string text;
  for (;;) {
    char c = ReceiveByte(engine, fd);
    if (c == delimiter) return text;
    if (text.size() == max_length) throw SessionError(kBadHeader);
    text.push_back(c);
  }
}

// Leading decimal digits after the first ':' of text, or nullopt when text has no ':'.
std::optional<uint16_t> PortAfterColon(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return PortNumber(text.substr(colon + 1));
}

struct TunnelRequest {
  std::string target;
  std::string host;  // from the "Host:" line; empty when there was none
};

TunnelRequest ReadHead(const Engine& engine, int fd) {
  TunnelRequest request;
  std::string method = ReceiveUntil(engine, fd, ' ', kMaxMethod);
  if (method.empty()) throw SessionError(kBadHeader);
  request.target = ReceiveUntil(engine, fd, ' ', kMaxTarget);
  ReceiveUntil(engine, fd, '\r', kMaxVersion);
  ReceiveByte(engine, fd);  // its line feed

  std::string line;
  for (;;) {
    char c = ReceiveByte(engine, fd);
    if (c != '\r') {
      if (line.size() == kMaxHeaderLine) throw SessionError(kBadHeader);
      line.push_back(c);
      continue;
    }
    if (line.empty()) {  // a head without header lines ends at its first blank line
      ReceiveByte(engine, fd);
      return request;
    }
    if (line.rfind("Host:", 0) == 0) {
      std::string value = line.size() > 6 ? line.substr(6) : std::string();
      if (std::optional<uint16_t> port = PortAfterColon(value)) {
        if (*port == 0) throw SessionError(kBadHeader);
        value.resize(value.find(':'));
      }
      request.host = value;
    }
    ReceiveByte(engine, fd);  // the line feed
    char next = ReceiveByte(engine, fd);
    if (next == '\r') {
      ReceiveByte(engine, fd);
      return request;
    }
    line.assign(1, next);
  }
}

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
    TunnelRequest request = ReadHead(engine, browser);
    uint16_t port = PortAfterColon(request.target).value_or(443);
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
