#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/engine_options.h"

namespace varpo {

// Host name resolution with a one-entry memo of the last name and an optional cache list.
// Thread-safe: its mutex is the engine's DnsLock.
class NameResolver {
 public:
  // Names the memo can hold; longer names are refused, since no resolvable DNS name is that long.
  static constexpr size_t kMaxNameLength = 511;

  explicit NameResolver(HostLookup lookup);

  // The dotted IPv4 address of name, or nullopt when it cannot be resolved. A dotted address
  // comes back unchanged without touching memo or cache. An empty name is refused.
  std::optional<std::string> Resolve(const std::string& name, bool use_cache);

  // Empties the cache list (not the memo).
  void ClearCache();
  // Names and addresses alternately, in the order cached.
  std::vector<std::string> CacheList() const;

 private:
  mutable std::mutex mutex_;  // DnsLock
  HostLookup lookup_;
  std::string last_name_;
  std::string last_address_;
  std::vector<std::string> cache_;
};

// The system resolver: first IPv4 address of getaddrinfo.
std::optional<std::string> SystemLookup(const std::string& name);

}  // namespace varpo
