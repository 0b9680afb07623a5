/*
 * Tests the mapping between five-number server ids and dotted addresses. Each octet is id[i] minus
 * kIdAddends[i] minus the fifth number. IdNumbersForAddress issues numbers that derive back to the
 * same address for any fifth number.
 */
#include "config/server_id.h"

#include <gtest/gtest.h>

namespace varpo {
namespace {

TEST(ServerIdTest, AddendsArePositive) {
  for (int k : kIdAddends) EXPECT_GT(k, 0);
}

// For example, in the second case 15 − 5 gives 10 and (k2 + 12) − k2 − 5 gives 7. Results may go
// negative or past 255. A leading '+' parses, but a leading space, trailing letters, an empty
// field or a value too large for the parser gives nullopt.
TEST(ServerIdTest, DerivesOctetsWithoutClamping) {
  const auto [k1, k2, k3, k4] = kIdAddends;
  struct Case {
    std::array<std::string, 5> id;
    std::optional<std::string> address;
  } cases[] = {
      {{std::to_string(k1 + 127), std::to_string(k2), std::to_string(k3), std::to_string(k4 + 1),
        "0"},
       "127.0.0.1"},
      {{std::to_string(k1 + 15), std::to_string(k2 + 12), std::to_string(k3 + 13),
        std::to_string(k4 + 14), "5"},
       "10.7.8.9"},
      {{"0", "0", "0", "0", "3"},
       "-" + std::to_string(k1 + 3) + ".-" + std::to_string(k2 + 3) + ".-" +
           std::to_string(k3 + 3) + ".-" + std::to_string(k4 + 3)},
      {{"+1000", "-5", "1", "1", "0"},
       std::to_string(1000 - k1) + "." + std::to_string(-5 - k2) + "." + std::to_string(1 - k3) +
           "." + std::to_string(1 - k4)},
      {{"1a", "1", "1", "1", "1"}, std::nullopt},
      {{"1", "1", "1", "1", ""}, std::nullopt},
      {{"1", " 1", "1", "1", "1"}, std::nullopt},
      {{"1", "1", "1", "99999999999", "1"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DeriveServerAddress(c.id), c.address) << c.id[0];
}

TEST(ServerIdTest, IssuedNumbersDeriveTheAddressBack) {
  // A negative fifth number must also cancel out in the derivation.
  for (int32_t fifth : {0, 7, -3}) {
    auto id = IdNumbersForAddress("192.168.1.254", fifth);
    ASSERT_TRUE(id);
    std::array<std::string, 5> texts;
    for (size_t i = 0; i < 5; ++i) texts[i] = std::to_string((*id)[i]);
    EXPECT_EQ(DeriveServerAddress(texts), "192.168.1.254");
  }
  // These are rejected: a wrong part count, an octet above 255, non-digits, an empty part and
  // empty text. This call also uses IdNumbersForAddress with only the address.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", ""})
    EXPECT_FALSE(IdNumbersForAddress(bad)) << bad;
}

}  // namespace
}  // namespace varpo
