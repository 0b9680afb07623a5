#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/listener.h"
#include "server/account_store.h"
#include "server/encoder_pool.h"
#include "server/server_log.h"

namespace varpo::server {

using std::chrono::milliseconds;

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 15001;
  bool allow_private = false;  // let clients reach loopback and private networks (tests, LANs)
  int order = 6;               // PPM model order of downstream blocks
  bool compress = true;        // false: every downstream block goes raw
  size_t encoders = 2;         // size of the shared encoder pool
  milliseconds io_timeout{90'000};
  milliseconds header_timeout{30'000};  // a new tunnel must send its header within this
  milliseconds idle_timeout{300'000};   // a tunnel without traffic either way is closed
};

// Byte counts of one tunnel: raw is what the endpoints sent, wire what crossed the tunnel.
struct TunnelCounts {
  uint64_t up_raw = 0, up_wire = 0, down_raw = 0, down_wire = 0;
};

// The acceleration server: accepts tunnels, checks the account in each header, reaches the
// destination and relays both ways. Start/Stop from one controlling thread; tunnels run on the
// listener's session threads.
class TunnelServer {
 public:
  TunnelServer(ServerOptions options, AccountStore& accounts, ServerLog& log);
  ~TunnelServer();

  // Starts listening; the reason when the address cannot be opened.
  std::optional<std::string> Start();
  // Closes every tunnel and waits for their threads.
  void Stop();
  uint16_t port() const { return listener_.BoundPort(); }

  const ServerOptions& options() const { return options_; }
  EncoderPool& encoders() { return encoders_; }
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void Serve(SessionContext& context);

  const ServerOptions options_;
  AccountStore& accounts_;
  ServerLog& log_;
  EncoderPool encoders_;
  std::atomic<bool> stopping_{false};
  Listener listener_;
};

}  // namespace varpo::server
