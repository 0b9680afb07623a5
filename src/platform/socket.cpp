/*
 * Wraps POSIX IPv4 TCP sockets: a move-only owner of one descriptor, listening on a dotted
 * address, and connecting with a time-out. ListenTcp reports failure through an invalid Socket and
 * an error text, while ConnectTcp throws ConnectError. Descriptors are created close-on-exec, so
 * child processes do not inherit them. On every early return the Socket destructor closes a
 * half-set-up descriptor.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varpo {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without the self-move check, Close would shut the descriptor that is about to be kept.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, or the destructor, do nothing.
  fd_ = -1;
}

Socket ListenLoopback(uint16_t port, std::string* error) {
  return ListenTcp("127.0.0.1", port, error);
}

Socket ListenTcp(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "invalid address '" + address + "'";
    return {};
  }
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    *error = std::strerror(errno);
    return {};
  }
  // SO_REUSEADDR lets a restarted listener bind a port that still has connections in TIME_WAIT;
  // its result is ignored.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.fd(), SOMAXCONN) != 0) {
    *error = std::strerror(errno);
    return {};
  }
  return s;
}

bool IsDottedIPv4(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

Socket ConnectTcp(const std::string& dotted_address, uint16_t port,
                  std::chrono::milliseconds timeout) {
  const std::string where = dotted_address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, dotted_address.c_str(), &addr.sin_addr) != 1)
    throw ConnectError("Invalid address '" + dotted_address + "'");
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw ConnectError(std::string("Socket error: ") + std::strerror(errno));

  // Connect without blocking so that an unanswered address cannot hold the session forever.
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  // A non-blocking connect normally fails with EINPROGRESS; an immediate success leaves err at 0
  // and skips the wait.
  int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{s.fd(), POLLOUT, 0};
    // The time-out is given to poll in milliseconds, and a result of 0 means nothing answered in
    // time.
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) throw ConnectError("Connection to " + where + " timed out");
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect; a failed poll uses
    // errno instead.
    if (ready < 0 || ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  // Blocking mode is restored only after success, so the returned socket blocks again.
  if (err != 0)
    throw ConnectError("Can't connect to " + where + ": " + std::strerror(err));
  ::fcntl(s.fd(), F_SETFL, flags);
  return s;
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // A failed lookup gives 0; after listening on port 0, this reports the port the system picked.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace varpo
