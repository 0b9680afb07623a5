#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varpo {

using std::chrono::milliseconds;

// Looks a host name up and returns its first IPv4 address as dotted text.
using HostLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Time-outs and endpoints of the engine. The defaults are the product's; tests shorten the
// time-outs and move the tunnel port.
struct EngineOptions {
  milliseconds io_timeout{90'000};            // WaitReadable / WaitWritable, connects
  milliseconds relay_idle_timeout{120'000};   // relay session without traffic
  milliseconds http_silence_timeout{60'000};  // HTTP response silence
  milliseconds https_idle_timeout{240'000};   // HTTPS tunnel without traffic
  uint16_t tunnel_port = 15001;               // acceleration server port
  HostLookup lookup;                          // empty: the system resolver (getaddrinfo, IPv4)
};

}  // namespace varpo
