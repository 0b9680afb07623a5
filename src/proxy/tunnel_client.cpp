/*
 * Opens a tunnel: a TCP connection to the server's tunnel port, an optional no-delay switch, then
 * the scrambled header sent before the socket is returned.
 */
#include "proxy/tunnel_client.h"

#include "proxy/engine.h"
#include "proxy/session_error.h"

namespace varpo {

Socket OpenTunnel(Engine& engine, const std::string& server_address,
                  const TunnelHeaderFields& header, bool no_delay) {
  Socket tunnel;
  try {
    tunnel = ConnectTcp(server_address, engine.options().tunnel_port, engine.options().io_timeout);
  } catch (const ConnectError&) {
    engine.AppendSample(SampleKind::kTunnelFailed);
    throw SessionError("Can't connect to varpo server");
  }
  if (no_delay) SetNoDelay(tunnel.fd());
  TunnelHeader bytes = BuildTunnelHeader(header);
  SendAll(engine.Io(), tunnel.fd(), bytes.data(), static_cast<long>(bytes.size()));
  return tunnel;
}

}  // namespace varpo
