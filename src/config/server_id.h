#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varpo {

// The four addends of the service, one per octet position. Whoever issues ID numbers (the
// acceleration server's `varpo-server id ADDRESS`) and the client that derives the server
// address from them must use these same values. Octet i of the address is
// id[i] - kIdAddends[i] - id[4]; so an address a.b.c.d is issued as the five numbers
// a + k1 + s, b + k2 + s, c + k3 + s, d + k4 + s, s for any s.
inline constexpr std::array<int, 4> kIdAddends = {37, 59, 83, 101};

// An ID number: optional sign and decimal digits, nothing else, within 32-bit signed range.
std::optional<int32_t> ParseIdNumber(std::string_view text);

// The dotted address derived from five ID texts, or nothing when one of them is not an ID
// number. The octets are not limited to 0..255 (a negative difference gives e.g. "-3").
std::optional<std::string> DeriveServerAddress(const std::array<std::string, 5>& id);

// The five ID numbers that derive address (a dotted IPv4 address) with the given fifth number;
// nothing when address is not a dotted IPv4 address.
std::optional<std::array<int32_t, 5>> IdNumbersForAddress(std::string_view address,
                                                          int32_t fifth = 0);

}  // namespace varpo
