#pragma once

#include "proxy/service_kind.h"

namespace varpo {

class Engine;
class SessionContext;

// The bodies run by the listeners' session threads, one run per accepted connection. Each
// catches its own failures and returns with its other connections closed; the listener closes
// the client connection afterwards.
void RunHttpsSession(Engine& engine, SessionContext& context);
void RunHttpSession(Engine& engine, SessionContext& context);
void RunRelaySession(Engine& engine, SessionContext& context, ServiceKind kind);

}  // namespace varpo
