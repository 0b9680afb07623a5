// Sessions whose tunnel to the acceleration server is not available in this build yet: the
// connection is logged and closed.

#include "proxy/engine.h"
#include "proxy/session_bodies.h"

namespace varpo {

void RunHttpSession(Engine& engine, SessionContext&) {
  engine.LogActivity("HTTP: acceleration tunnel not available in this build");
}

}  // namespace varpo
