#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varpo {

class Engine;

// A tunnel request head read from the browser.
struct TunnelRequest {
  std::string target;  // the request target, e.g. "example.org:443"
  std::string host;    // from the "Host:" line without its port; empty when there was none
};

// Reads a tunnel request head byte by byte from fd, waiting at most the engine's I/O time-out
// for each byte. Throws SessionError("Wrong Header receiving number") on a malformed head, a
// failed receive, or a "Host:" port of 0.
TunnelRequest ReadTunnelRequest(const Engine& engine, int fd);

// The port named after the first ':' of the target (leading digits, 16 bits); 443 without ':'.
uint16_t TunnelPort(const std::string& target);

}  // namespace varpo
