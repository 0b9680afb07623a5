#pragma once

#include "platform/socket.h"

namespace varpo {

// A descriptor that becomes readable once Raise() is called; used to wake a thread blocked in
// poll. Thread-safe.
class WakeSignal {
 public:
  WakeSignal();
  int fd() const { return fd_.fd(); }
  void Raise();

 private:
  Socket fd_;  // an eventfd; Socket only provides the close-once ownership
};

}  // namespace varpo
