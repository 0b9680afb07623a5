/*
 * Exercises DesktopProxy against gsettings: capturing the managed proxy keys, setting single keys,
 * restoring a capture, refusing keys outside the proxy set, and quoting text as GVariant string
 * literals. The fixture points gsettings at a keyfile backend in a temporary folder, and skips
 * when the program or schema is absent.
 */
#include "platform/desktop_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/temp_dir.h"

namespace varpo {
namespace {

// A private keyfile backend, so no desktop session is needed and the user's settings are safe.
class DesktopProxyTest : public ::testing::Test {
 protected:
  // Both variables must be set before Available() is asked, so every gsettings call in the test
  // reads and writes the keyfile under the temporary folder.
  void SetUp() override {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    if (!proxy_.Available()) GTEST_SKIP() << "gsettings or the GNOME proxy schema is missing";
  }
  TempDir dir_;
  DesktopProxy proxy_;
};

TEST_F(DesktopProxyTest, CapturedSettingsComeBackExactly) {
  auto before = proxy_.Capture();
  ASSERT_TRUE(before);
  // Nine managed keys are captured, so adding or dropping a managed key changes this count.
  EXPECT_EQ(before->size(), 9u);
  ASSERT_TRUE(proxy_.Set({"org.gnome.system.proxy", "mode", "'manual'"}));
  ASSERT_TRUE(proxy_.Set({"org.gnome.system.proxy.http", "host", "'127.0.0.1'"}));
  // QuoteString escapes the embedded single quote, so the whole URL stays one string literal.
  ASSERT_TRUE(proxy_.Set({"org.gnome.system.proxy", "autoconfig-url",
                          DesktopProxy::QuoteString("http://x/it's.pac")}));
  auto changed = proxy_.Capture();
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *before);
  EXPECT_TRUE(proxy_.Restore(*before));
  // Restore must bring back every captured key; the two optional lists are compared whole.
  EXPECT_EQ(proxy_.Capture(), before);
}

TEST_F(DesktopProxyTest, RefusesKeysItDoesNotManage) {
  EXPECT_FALSE(proxy_.Set({"org.gnome.system.proxy.http", "authentication-password", "'x'"}));
  EXPECT_FALSE(proxy_.Set({"org.gnome.desktop.interface", "clock-format", "'12h'"}));
  // One unmanaged entry makes the whole call return false, even when a managed entry comes first.
  EXPECT_FALSE(proxy_.Restore(
      {{"org.gnome.system.proxy", "mode", "'none'"}, {"org.gnome.system.lockdown", "x", "true"}}));
}

TEST(DesktopProxyQuoteTest, QuotesForGVariant) {
  // Worked example: a'b\c gets a backslash before the quote and before the backslash, then single
  // quotes around the result.
  EXPECT_EQ(DesktopProxy::QuoteString("a'b\\c"), "'a\\'b\\\\c'");
}

TEST(DesktopProxyMissingTest, MissingProgramMeansUnavailable) {
  // A program name that cannot be found makes the proxy unavailable, and Capture then returns no
  // list.
  DesktopProxy proxy("varpo-no-such-gsettings");
  EXPECT_FALSE(proxy.Available());
  EXPECT_FALSE(proxy.Capture());
}

}  // namespace
}  // namespace varpo
