/*
 * Parses port texts and guards the shared settings record. Every change goes through the mutex and
 * then mirrors the two flags into atomics, so readers that take no lock see the latest edit.
 */
#include "config/settings.h"

namespace varpo {

uint16_t PortNumber(const std::string& text) {
  uint16_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // "70000" gives 4464, and "80ab" stops at the letter and gives 80.
    value = static_cast<uint16_t>(value * 10 + (c - '0'));  // wraps in 16 bits by design
  }
  return value;
}

SettingsHolder::SettingsHolder(Settings initial) : settings_(std::move(initial)) {
  MirrorFlagsLocked();
}

Settings SettingsHolder::Copy() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void SettingsHolder::Replace(Settings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
  MirrorFlagsLocked();
}

void SettingsHolder::MirrorFlagsLocked() {
  dns_cache_.store(settings_.DnsCache, std::memory_order_relaxed);
  fast_http_.store(settings_.FastHttp, std::memory_order_relaxed);
}

}  // namespace varpo
