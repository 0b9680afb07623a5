#include "proxy/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varpo {
namespace {

TEST(TunnelHeaderTest, BytesOnTheWire) {
  TunnelHeaderFields f{0x04030201, "10.0.0.1", "abcdef", "secret", kRelayMode, 0x1234};
  TunnelHeader h = BuildTunnelHeader(f);
  EXPECT_EQ(h[0], 0x21);
  EXPECT_EQ(h[1], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 2, h.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 4}));
  const std::string address = "10.0.0.1";
  for (size_t i = 0; i < 16; ++i) {  // 8 characters, then 8 zero bytes, each plus its offset
    uint8_t plain = i < address.size() ? static_cast<uint8_t>(address[i]) : 0;
    EXPECT_EQ(h[6 + i], static_cast<uint8_t>(plain + i)) << i;
  }
  EXPECT_EQ(h[22], 'a' + 16);
  EXPECT_EQ(h[33], 't' + 27);
  EXPECT_EQ(h[34], 28);  // the password's zero byte
  EXPECT_EQ(h[35], '3' + 29);
  EXPECT_EQ(h[36], '6' + 30);
  EXPECT_EQ(h[37], 0x34 + 31);  // low byte of the port, scrambled
  EXPECT_EQ(h[38], 0x12);       // high byte, not
  EXPECT_EQ(ParseTunnelHeader(h), f);
}

TEST(TunnelHeaderTest, ScramblingZerosCountsUpAndSparesTheLastByte) {
  TunnelHeader h{};
  h[38] = 0x77;
  ScrambleTunnelHeader(h);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(h[6 + i], i);
  EXPECT_EQ(h[5], 0);
  EXPECT_EQ(h[38], 0x77);
  TunnelHeader bad = BuildTunnelHeader({});
  bad[0] = 0x22;
  EXPECT_EQ(ParseTunnelHeader(bad), std::nullopt);
}

TEST(UpstreamCompressionTest, RoundTripAndLimits) {
  std::string text;
  while (text.size() < 30000) text += "RETR 1\r\nSubject: hello world, the quick brown fox\r\n";
  std::vector<uint8_t> data(text.begin(), text.end()), packed(kCompressedLimit),
      unpacked(kRelayReadSize);
  auto c = CompressUpstream(data, packed);
  ASSERT_TRUE(c);
  EXPECT_LT(*c, data.size());
  EXPECT_EQ(std::string(packed.begin(), packed.begin() + 3), "BZh");
  EXPECT_EQ(packed[3], '4');  // block size 4
  auto n = DecompressUpstream({packed.data(), *c}, unpacked);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(unpacked.begin(), unpacked.begin() + *n), data);
  // Content larger than the output is refused, never written past it.
  std::vector<uint8_t> small(1000);
  EXPECT_EQ(DecompressUpstream({packed.data(), *c}, small), std::nullopt);
  EXPECT_EQ(DecompressUpstream({data.data(), 100}, unpacked), std::nullopt);
  // Output that does not fit the compressed buffer is refused too.
  std::vector<uint8_t> tiny(20);
  EXPECT_EQ(CompressUpstream(data, tiny), std::nullopt);
}

}  // namespace
}  // namespace varpo
