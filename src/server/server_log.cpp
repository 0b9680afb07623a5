/*
 * Prefixes each line with the local time to the second, writes it under the mutex so concurrent
 * lines never interleave, and flushes at once.
 */
#include "server/server_log.h"

#include <chrono>
#include <ctime>

namespace varpo::server {

void ServerLog::Line(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

}  // namespace varpo::server
