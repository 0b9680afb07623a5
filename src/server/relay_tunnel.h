#pragma once

#include <string>

namespace varpo::server {

class TunnelServer;
struct TunnelCounts;

// Relays a tunnel in relay mode: upstream blocks (raw or bzip2) are unpacked and sent to the
// target; what the target sends is gathered while the tunnel cannot take more and sent as one
// block, PPM-compressed when that makes it smaller. Returns why the tunnel ended.
std::string RunRelayTunnel(TunnelServer& server, int tunnel, int target, TunnelCounts& counts);

}  // namespace varpo::server
