#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "platform/socket.h"
#include "proxy/engine_options.h"

namespace varpo::testing {

// Time-outs short enough that no test waits long for one.
inline EngineOptions FastOptions() {
  EngineOptions o;
  o.io_timeout = milliseconds(300);
  o.relay_idle_timeout = milliseconds(300);
  o.http_silence_timeout = milliseconds(300);
  o.https_idle_timeout = milliseconds(300);
  return o;
}

// A connected TCP pair over loopback: {client side, server side}.
inline std::pair<Socket, Socket> ConnectedPair() {
  std::string error;
  Socket listener = ListenLoopback(0, &error);
  Socket client = ConnectTcp("127.0.0.1", LocalPort(listener.fd()), milliseconds(1000));
  Socket server(::accept(listener.fd(), nullptr, nullptr));
  return {std::move(client), std::move(server)};
}

inline Socket ConnectLocal(uint16_t port) {
  return ConnectTcp("127.0.0.1", port, milliseconds(2000));
}

inline void SendText(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads until the peer closes or nothing arrives for the given time.
std::string ReadUntilClosed(int fd, milliseconds quiet = milliseconds(3000));
// Reads exactly n bytes (or less if the peer closes or stays quiet).
std::string ReadBytes(int fd, size_t n, milliseconds quiet = milliseconds(3000));

// A name lookup with a fixed table that counts its calls. Thread-safe.
class FakeLookup {
 public:
  explicit FakeLookup(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  HostLookup AsLookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      ++calls_;
      auto it = table_.find(name);
      if (it == table_.end()) return std::nullopt;
      return it->second;
    };
  }
  int calls() const { return calls_; }

 private:
  std::map<std::string, std::string> table_;
  std::atomic<int> calls_{0};
};

}  // namespace varpo::testing
