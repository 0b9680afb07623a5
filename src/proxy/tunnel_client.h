#pragma once

#include <string>

#include "platform/socket.h"
#include "proxy/tunnel.h"

namespace varpo {

class Engine;

// Connects to the acceleration server at server_address and the engine's tunnel port, and sends
// the header. When the connection fails, appends a tunnel-failure sample and throws
// SessionError("Can't connect to varpo server"). Nagle's algorithm is switched off when
// no_delay is set.
Socket OpenTunnel(Engine& engine, const std::string& server_address,
                  const TunnelHeaderFields& header, bool no_delay);

}  // namespace varpo
