#include "test_support.h"

#include <poll.h>

namespace varpo::testing {

std::string ReadBytes(int fd, size_t n, milliseconds quiet) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string ReadUntilClosed(int fd, milliseconds quiet) {
  return ReadBytes(fd, static_cast<size_t>(-1), quiet);
}

}  // namespace varpo::testing
