/*
 * Wraps a non-blocking eventfd: Raise adds 1 to its counter, which keeps the descriptor readable
 * for poll until the counter is read.
 */
#include "platform/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varpo {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

void WakeSignal::Raise() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.fd(), &one, sizeof one);
}

}  // namespace varpo
