#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace varpo {

// A connection could not be opened; the text says to where and why.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns one socket descriptor and closes it exactly once. Move-only. Not thread-safe.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

// Listens on address:port (a dotted IPv4 address; port 0 picks a free port). On failure returns
// an invalid socket and sets *error to the reason.
Socket ListenTcp(const std::string& address, uint16_t port, std::string* error);
// Listens on 127.0.0.1:port.
Socket ListenLoopback(uint16_t port, std::string* error);

// Connects to a dotted IPv4 address. Throws ConnectError when the address is malformed, the
// peer refuses, or nothing answers within the time-out.
Socket ConnectTcp(const std::string& dotted_address, uint16_t port,
                  std::chrono::milliseconds timeout);

// Switches Nagle's algorithm off; errors are ignored (the connection still works without it).
void SetNoDelay(int fd);

// The local port a socket is bound to, 0 when unknown.
uint16_t LocalPort(int fd);

// True for exactly four dotted decimal numbers 0..255.
bool IsDottedIPv4(const std::string& text);

}  // namespace varpo
