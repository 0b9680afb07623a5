#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/socket.h"

namespace varpo::bench {

// A destination for the benchmarks: listens on address (port chosen by the system) and hands
// each accepted connection to `serve`, one at a time, until destroyed.
class LoopbackOrigin {
 public:
  LoopbackOrigin(const std::string& address, std::function<void(int fd)> serve)
      : socket_(ListenTcp(address, 0, &error_)), serve_(std::move(serve)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        Socket c(::accept(socket_.fd(), nullptr, nullptr));
        serve_(c.fd());
      }
    });
  }
  uint16_t port() const { return LocalPort(socket_.fd()); }

 private:
  std::string error_;
  Socket socket_;
  std::function<void(int fd)> serve_;
  std::jthread thread_;
};

// Sends `total` bytes to fd, repeating `data` from its start as often as needed.
inline void SendRepeated(int fd, std::string_view data, size_t total) {
  for (size_t sent = 0; sent < total;) {
    const size_t at = sent % data.size();
    const ssize_t n =
        ::send(fd, data.data() + at, std::min(data.size() - at, total - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace varpo::bench
