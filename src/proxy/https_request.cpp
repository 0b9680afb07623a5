#include "proxy/https_request.h"

#include <sys/socket.h>

#include <cerrno>

#include "config/settings.h"
#include "proxy/engine.h"
#include "proxy/session_error.h"

namespace varpo {

namespace {

constexpr size_t kMaxMethod = 16;
constexpr size_t kMaxTarget = 60000;
constexpr size_t kMaxVersion = 16;
constexpr size_t kMaxHeaderLine = 60000;  // a line longer than any target is no header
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

}  // namespace

TunnelRequest ReadTunnelRequest(const Engine& engine, int fd) {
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

uint16_t TunnelPort(const std::string& target) { return PortAfterColon(target).value_or(443); }

}  // namespace varpo
