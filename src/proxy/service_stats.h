#pragma once

#include <array>
#include <cstdint>

#include "proxy/service_kind.h"

namespace varpo {

// One service's figures; counters wrap modulo 2^32.
struct ServiceStats {
  uint32_t TotalBytes = 0;
  uint32_t OptimisedBytes = 0;
  uint32_t ReducedBytes = 0;
  uint32_t Hits = 0;
  double LastAction = 0;  // local date and time in days, the fraction being the time of day

  bool operator==(const ServiceStats&) const = default;
};

// The six records, indexed by ServiceKind 1..6.
class ServiceStatsTable {
 public:
  ServiceStats& operator[](ServiceKind kind) { return records_[Index(kind)]; }
  const ServiceStats& operator[](ServiceKind kind) const { return records_[Index(kind)]; }
  void Clear() { records_ = {}; }

 private:
  static size_t Index(ServiceKind kind) { return static_cast<size_t>(kind) - 1; }
  std::array<ServiceStats, 6> records_{};
};

}  // namespace varpo
