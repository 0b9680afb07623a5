#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace varpo::server {

// Writes timestamped lines to a stream, one whole line at a time. Thread-safe.
class ServerLog {
 public:
  explicit ServerLog(std::FILE* out) : out_(out) {}
  void Line(std::string_view text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

}  // namespace varpo::server
