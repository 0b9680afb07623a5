#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "platform/socket.h"

namespace varpo {

// A loopback port that was free a moment ago. It is drawn below the kernel's ephemeral range
// (32768 and up), where tests running alongside get their port-0 listeners and outgoing
// connections, so none of those can take it before the caller binds it.
inline uint16_t FreePort() {
  std::random_device seed;
  std::uniform_int_distribution<int> draw(20000, 32767);
  std::string error;
  for (;;) {
    const auto port = static_cast<uint16_t>(draw(seed));
    if (ListenLoopback(port, &error).valid()) return port;
  }
}

}  // namespace varpo
