/*
 * Converts system_clock time points into a localised time text, a day-count date with the local
 * offset applied, and a 32-bit Unix second count.
 */
#include "platform/clock.h"

#include <ctime>

namespace varpo {

namespace {
std::tm LocalTm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Local time follows the TZ setting; tm_gmtoff receives the offset in force at `when` itself.
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string LongTimeText(std::chrono::system_clock::time_point when) {
  std::tm tm = LocalTm(when);
  char text[64];
  // strftime returns 0 when the text does not fit, which yields an empty string.
  size_t n = std::strftime(text, sizeof text, "%X", &tm);
  return std::string(text, n);
}

double DateTimeFromTimePoint(std::chrono::system_clock::time_point when) {
  // Worked example: 1970-01-02 00:00 UTC with a +1 h offset gives 25569 + (86400 + 3600) / 86400 ≈
  // 25570.0417.
  constexpr double kDaysFrom1899To1970 = 25569.0;
  std::tm tm = LocalTm(when);
  auto seconds = std::chrono::duration<double>(when.time_since_epoch()).count();
  double local_seconds = seconds + static_cast<double>(tm.tm_gmtoff);
  return kDaysFrom1899To1970 + local_seconds / 86400.0;
}

uint32_t UnixSeconds(std::chrono::system_clock::time_point when) {
  // Instants before 1970 or after early 2106 wrap when cast to 32 bits.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

}  // namespace varpo
