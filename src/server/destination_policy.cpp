/*
 * Decides whether a dotted IPv4 destination falls in a refused range by masking the address with
 * each range's prefix length.
 */
#include "server/destination_policy.h"

#include <arpa/inet.h>

#include <cstdint>

namespace varpo::server {

bool IsRefusedDestination(const std::string& dotted_address) {
  in_addr addr{};
  // inet_pton returns 1 only for a valid dotted quad, so names, IPv6 text and empty strings are
  // refused.
  if (::inet_pton(AF_INET, dotted_address.c_str(), &addr) != 1) return true;
  const uint32_t ip = ntohl(addr.s_addr);
  struct Range {
    uint32_t base;
    int prefix;
  };
  static constexpr Range kRefused[] = {
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0000000, 24},  // 192.0.0.0/24
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC6120000, 15},  // 198.18.0.0/15
      {0xE0000000, 3},   // 224.0.0.0/4 multicast and 240.0.0.0/4 reserved
  };
  for (const Range& r : kRefused) {
    const uint32_t mask = ~uint32_t{0} << (32 - r.prefix);
    if ((ip & mask) == r.base) return true;
  }
  return false;
}

}  // namespace varpo::server
