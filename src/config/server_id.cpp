/*
 * Converts between five ID numbers and a dotted server address using the shared addends: octet i
 * is id[i] minus its addend minus the fifth number. DeriveServerAddress turns IDs into an address.
 * IdNumbersForAddress turns an address back into IDs for the configure keys. Both parse strictly
 * through from_chars.
 */
#include "config/server_id.h"

#include <charconv>

namespace varpo {

std::optional<int32_t> ParseIdNumber(std::string_view text) {
  // from_chars takes no leading '+', so one is dropped here; a text of "+" alone then counts as
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> DeriveServerAddress(const std::array<std::string, 5>& id) {
  // Held in 64 bits so the subtraction cannot overflow; for example 52, 64, 88, 107 and 5 give
  // 10.0.0.1.
  std::array<int64_t, 5> n{};
  for (size_t i = 0; i < n.size(); ++i) {
    auto value = ParseIdNumber(id[i]);
    if (!value) return std::nullopt;
    n[i] = *value;
  }
  std::string address;
  for (size_t i = 0; i < kIdAddends.size(); ++i) {
    if (i) address.push_back('.');
    address += std::to_string(n[i] - kIdAddends[i] - n[4]);
  }
  return address;
}

std::optional<std::array<int32_t, 5>> IdNumbersForAddress(std::string_view address, int32_t fifth) {
  std::array<int32_t, 5> id{};
  id[4] = fifth;
  size_t start = 0;
  for (size_t i = 0; i < kIdAddends.size(); ++i) {
    size_t end = i + 1 < kIdAddends.size() ? address.find('.', start) : address.size();
    // The first three parts end at a dot and the last runs to the end; in "1.2.3.4.5" the last
    // part is "4.5", where from_chars stops early, so the address is refused.
    if (end == std::string_view::npos || end == start || end - start > 3) return std::nullopt;
    int octet = 0;
    auto part = address.substr(start, end - start);
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), octet);
    if (ec != std::errc() || ptr != part.data() + part.size() || octet < 0 || octet > 255)
      return std::nullopt;
    // Computed in 64 bits so a large fifth number is refused rather than wrapped.
    int64_t value = int64_t{octet} + kIdAddends[i] + fifth;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    id[i] = static_cast<int32_t>(value);
    start = end + 1;
  }
  return id;
}

}  // namespace varpo
