/*
 * Tests the Settings defaults, the PortNumber parser, and SettingsHolder keeping its DnsCache and
 * FastHttp accessors in step with Edit and Replace.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

namespace varpo {
namespace {

TEST(SettingsTest, DefaultsBeforeAnythingIsLoaded) {
  Settings s;
  EXPECT_EQ(s.HttpPort, "8080");
  EXPECT_EQ(s.Pop3Port, "110");
  EXPECT_EQ(s.ImapPort, "143");
  EXPECT_EQ(s.NntpPort, "119");
  EXPECT_EQ(s.HttpsPort, "443");
  EXPECT_EQ(s.SmtpPort, "25");
  EXPECT_EQ(s.UipPort, "1000");
  EXPECT_TRUE(s.FastHttp);
  EXPECT_FALSE(s.DnsCache || s.OptimiseHttps || s.LowTransferMode);
  for (const auto& text : {s.UserName, s.Password, s.Pop3Server, s.ImapServer, s.SmtpServer,
                           s.NntpServer, s.UipServer, s.IdData[0], s.IdAdvanced[4]})
    EXPECT_TRUE(text.empty());
  EXPECT_TRUE(s.DirectList.empty());
  EXPECT_EQ(s.ConnectionType, 0);
  EXPECT_EQ(s.Lang, Language::kEnglish);
}

// PortNumber reads leading decimal digits and ignores what follows. It gives 0 when there are
// none, a leading space included. Values wrap to 16 bits, so 65536 gives 0 and 70000 − 65536 gives
// 4464.
TEST(SettingsTest, PortNumberTakesLeadingDigitsIn16Bits) {
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {{"110", 110}, {"2110x", 2110},  {"abc", 0},   {"", 0},        {"0", 0},
               {" 25", 0},   {"65535", 65535}, {"65536", 0}, {"70000", 4464}};
  for (const Case& c : cases) EXPECT_EQ(PortNumber(c.text), c.port) << c.text;
}

// The flag accessors must change after Edit and after Replace, not only on a fresh holder.
TEST(SettingsTest, HolderMirrorsTheUnlockedFlags) {
  SettingsHolder holder;
  EXPECT_FALSE(holder.DnsCache());
  EXPECT_TRUE(holder.FastHttp());
  holder.Edit([](Settings& s) {
    s.DnsCache = true;
    s.FastHttp = false;
    s.UserName = "abcdef";
  });
  EXPECT_TRUE(holder.DnsCache());
  EXPECT_FALSE(holder.FastHttp());
  EXPECT_EQ(holder.Copy().UserName, "abcdef");
  holder.Replace(Settings{});
  EXPECT_FALSE(holder.DnsCache());
  EXPECT_TRUE(holder.FastHttp());
}

}  // namespace
}  // namespace varpo
