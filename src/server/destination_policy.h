#pragma once

#include <string>

namespace varpo::server {

// True when a dotted IPv4 destination lies in a range the server must not reach for a client:
// "this" network, loopback, private, shared (carrier-grade NAT), link-local, multicast and
// reserved ranges. Anything that is not a dotted IPv4 address counts as refused too.
bool IsRefusedDestination(const std::string& dotted_address);

}  // namespace varpo::server
