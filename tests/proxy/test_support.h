#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "platform/socket.h"
#include "proxy/engine_options.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"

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
std::string ReadUntilClosed(int fd, milliseconds quiet = milliseconds(10000));
// Reads exactly n bytes (or less if the peer closes or stays quiet).
std::string ReadBytes(int fd, size_t n, milliseconds quiet = milliseconds(10000));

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

// Stands in for the acceleration server: accepts tunnels and lets the test read and write
// blocks.
class FakeTunnelServer {
 public:
  explicit FakeTunnelServer(const std::string& address = "127.0.0.1", uint16_t port = 0)
      : socket_(ListenTcp(address, port, &error_)) {}
  bool ok() const { return socket_.valid(); }
  uint16_t port() const { return LocalPort(socket_.fd()); }
  int fd() const { return tunnel_.fd(); }

  // Accepts the next tunnel and reads its header.
  TunnelHeaderFields Accept();
  bool Pending() { return PollReadable(socket_.fd()) == 0; }

  // The next upstream block: its length word and payload.
  std::pair<uint32_t, std::vector<uint8_t>> ReadBlock();
  // The next upstream block's payload as text; "<not raw>" for a compressed block.
  std::string ReadRaw();
  void SendBlock(uint32_t length_word, const std::vector<uint8_t>& payload);
  void Send(uint32_t length_word, const std::string& payload = "") {
    SendBlock(length_word, {payload.begin(), payload.end()});
  }
  void SendRaw(const std::string& s) { Send(uint32_t(s.size()) + kRawBlockOffset, s); }
  void CloseTunnel() { tunnel_.Close(); }

 private:
  std::string error_;
  Socket socket_;
  Socket tunnel_;
  std::atomic<bool> stopped_{false};
  IoContext io_{milliseconds(5000), stopped_};
};

}  // namespace varpo::testing
