#pragma once

#include <functional>
#include <string>

#include "platform/socket.h"
#include "proxy/listener.h"

namespace varpo::server {

class TunnelServer;
struct TunnelCounts;

// Serves a tunnel in web mode: the request heads and bodies arriving in upstream blocks are
// forwarded to the destination, whose responses go back as blocks (PPM-compressed where that
// helps), each ended by the end-of-response word. Request and response boundaries are found
// with an HTTP/1.x parser. connect opens a new connection to the same destination when the last
// one was closed between requests; the tunnel is the context's client connection and every
// destination connection is tracked by the context. Returns why the tunnel ended.
std::string RunWebTunnel(TunnelServer& server, SessionContext& context, Socket target,
                         const std::function<Socket()>& connect, TunnelCounts& counts);

}  // namespace varpo::server
