/*
 * Resolves host names to dotted IPv4 text through an injected lookup, or the system resolver when
 * none is given. Before any lookup it checks a one-entry memo of the last name and, when asked, a
 * list of earlier results. All of this runs under one mutex.
 */
#include "proxy/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <memory>

#include "platform/socket.h"

namespace varpo {

std::optional<std::string> SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr)
    return std::nullopt;
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> result(raw, &::freeaddrinfo);
  char text[INET_ADDRSTRLEN];
  auto* addr = reinterpret_cast<sockaddr_in*>(result->ai_addr);
  if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

NameResolver::NameResolver(HostLookup lookup)
    : lookup_(lookup ? std::move(lookup) : HostLookup(SystemLookup)) {}

std::optional<std::string> NameResolver::Resolve(const std::string& name, bool use_cache) {
  if (IsDottedIPv4(name)) return name;
  if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;

  std::lock_guard lock(mutex_);
  // The memo matches case-sensitively, while the cache list matches ignoring case.
  if (!last_name_.empty() && name == last_name_) return last_address_;
  if (use_cache) {
    // cache_ holds name and address pairs at even and odd indices.
    for (size_t i = 0; i + 1 < cache_.size(); i += 2) {
      if (::strcasecmp(cache_[i].c_str(), name.c_str()) == 0) {
        last_name_ = name;
        last_address_ = cache_[i + 1];
        return last_address_;
      }
    }
  }
  // The lookup runs under the lock, so concurrent sessions resolve one at a time.
  std::optional<std::string> address = lookup_(name);
  // A failed lookup changes neither memo nor cache.
  if (!address) return std::nullopt;
  last_name_ = name;
  last_address_ = *address;
  if (use_cache) {
    cache_.push_back(name);
    cache_.push_back(*address);
  }
  return address;
}

void NameResolver::ClearCache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::vector<std::string> NameResolver::CacheList() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

}  // namespace varpo
