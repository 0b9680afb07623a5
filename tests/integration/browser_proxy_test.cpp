/*
 * Checks how the browser proxy strings are built and how the phone program is started. The port
 * texts are copied into the proxy string without being checked. The https part appears only with
 * OptimiseHttps, and any result over the length limit is refused. Bypass entries each end in ";"
 * and have a limit of their own. The launcher reports a missing program through the prompts and
 * starts a present one.
 */
#include "integration/browser_proxy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "integration/fake_prompts.h"
#include "integration/phone_launcher.h"
#include "platform/temp_dir.h"

namespace varpo {
namespace {

TEST(BrowserProxyTest, ProxyStringUsesThePortTextsAsTheyStand) {
  struct Case {
    std::string http, https;
    bool optimise_https;
    std::optional<std::string> expected;
  } cases[] = {
      {"8080", "443", false, "http=127.0.0.1:8080;"},
      {"8080", "443", true, "http=127.0.0.1:8080;https=127.0.0.1:443"},
      {"", "443", false, "http=127.0.0.1:;"},
      {"2110x", "", true, "http=127.0.0.1:2110x;https=127.0.0.1:"},
      {std::string(111, '9'), "", false, "http=127.0.0.1:" + std::string(111, '9') + ";"},
      {std::string(112, '9'), "", false, std::nullopt},  // 128 characters: refused
      {"1", std::string(94, '9'), true, "http=127.0.0.1:1;https=127.0.0.1:" + std::string(94, '9')},
      {"1", std::string(95, '9'), true, std::nullopt},
  };
  for (const Case& c : cases) {
    Settings s;
    s.HttpPort = c.http;
    s.HttpsPort = c.https;
    s.OptimiseHttps = c.optimise_https;
    auto text = BuildProxyString(s);
    EXPECT_EQ(text, c.expected) << c.http.size();
    if (text) {
      EXPECT_LE(text->size(), kMaxProxyString);
    }
  }
}

TEST(BrowserProxyTest, BypassStringEndsEveryEntryAndRefusesOverlongLists) {
  EXPECT_EQ(BuildBypassString({}), "");
  EXPECT_EQ(BuildBypassString({"a.com", "b.com"}), "a.com;b.com;");
  std::vector<std::string> fits(1599, "abcdefghi");  // 1599 * 10 = 15,990 characters
  fits.push_back("12345678");                        // 15,999 exactly
  EXPECT_EQ(BuildBypassString(fits)->size(), kMaxBypassString);
  // One more character makes 16,000, and the list is refused.
  fits.back() = "123456789";
  EXPECT_FALSE(BuildBypassString(fits));
}

TEST(PhoneLauncherTest, ReportsAMissingProgramAndStartsAPresentOne) {
  TempDir dir;
  FakePrompts prompts;
  PhoneLauncher launcher(dir.path(), prompts);
  // The program path is the directory joined with "ulvan"; the root directory gives "/ulvan".
  EXPECT_EQ(launcher.ProgramPath(), dir.path() / "ulvan");
  EXPECT_EQ(PhoneLauncher("/", prompts).ProgramPath(), "/ulvan");
  launcher.Launch();
  EXPECT_EQ(prompts.calls, std::vector<std::string>{kMsgUlvanNotFound});

  // The script touches "$0.started", so a launch is seen through that file. The poll allows up to
  // 500 × 10 ms = 5 s, because the script may start after Launch returns.
  std::ofstream(dir / "ulvan") << "#!/bin/sh\ntouch \"$0.started\"\n";
  std::filesystem::permissions(dir / "ulvan", std::filesystem::perms::owner_all);
  launcher.Launch();
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ulvan.started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(dir / "ulvan.started"));
  // A successful launch adds no message.
  EXPECT_EQ(prompts.calls.size(), 1u);
}

}  // namespace
}  // namespace varpo
