#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace varpo {

// Local time of day in the locale's long time format (HH:MM:SS in the C locale).
std::string LongTimeText(std::chrono::system_clock::time_point when);

// Local date and time as days since 1899-12-30, the fraction being the time of day.
double DateTimeFromTimePoint(std::chrono::system_clock::time_point when);

// Seconds since 1970-01-01 00:00 UTC, truncated to 32 bits.
uint32_t UnixSeconds(std::chrono::system_clock::time_point when);

}  // namespace varpo
