#pragma once

#include <stdexcept>

namespace varpo {

// A session failure carrying one of the engine's fixed English texts.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace varpo
