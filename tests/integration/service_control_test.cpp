/*
 * Drives ServiceControl over a registry store kept in a temporary directory. The tests check
 * refusals of incomplete accounts, port defaults and which listeners open, and how the connection
 * chooser is filled from a manager file or the registry. They also check switching browser proxies
 * on start and restoring them on stop, and manual mode leaving the store byte for byte. Each test
 * gets a fresh store, internet settings, browser proxy and engine from the fixture. Make builds a
 * ServiceControl whose platform hooks read the fixture's fields, so a test sets those fields
 * before calling it. Manual-mode parsing and the desktop proxy switch through gsettings are tested
 * on their own.
 */
#include "integration/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/server_id.h"
#include "integration/fake_prompts.h"
#include "platform/file_io.h"
#include "platform/temp_dir.h"

namespace varpo {
namespace {

Settings ValidAccount() {
  Settings s;
  s.UserName = "user01";
  s.Password = "pass01";
  auto id = IdNumbersForAddress("127.0.0.1", 3);
  for (size_t i = 0; i < 5; ++i) s.IdData[i] = std::to_string((*id)[i]);
  s.IdAdvanced = s.IdData;
  s.HttpPort = std::to_string(FreePort());
  s.HttpsPort = std::to_string(FreePort());
  return s;
}

// One client's worth of parts over a temporary registry store, with the connection manager
// replaced by a list the test sets.
class ServiceControlTest : public ::testing::Test {
 protected:
  // log_ is declared before browser_, so it exists when browser_'s logging callback is created.
  // internet_ has no desktop proxy, so only the store is touched.
  ServiceControlTest()
      : store_(dir_.path()),
        internet_(store_, nullptr),
        browser_(store_, internet_, [this](std::string_view line) { log_.emplace_back(line); }) {}

  ServiceControl Make(bool manual = false) {
    // While manager_connections_ is unset, the first hook returns false. Otherwise it writes that
    // text to the given file and returns the negation of WriteFileAtomically's result. The
    // addresses hook hands back local_addresses_.
    ServicePlatform platform{[this](const std::filesystem::path& file) {
                               if (!manager_connections_) return false;
                               return !WriteFileAtomically(file, *manager_connections_);
                             },
                             dir_ / "ras_list.dat", [this] { return local_addresses_; }};
    return ServiceControl(engine_, store_, browser_, prompts_, platform, manual);
  }
  RegistryKey Key(const char* path) {
    return *store_.OpenKey(RegistryRoot::kCurrentUser, path, true);
  }
  // A fresh InternetSettings without a desktop reads the options back from the store alone.
  ConnectionOptions Stored(const std::optional<std::string>& name) {
    InternetSettings plain(store_, nullptr);
    return plain.QueryOptions(name);
  }
  // The list is ordered by ListenerId value, so index 3 is the fourth listener.
  std::vector<bool> ActiveListeners() {
    std::vector<bool> active;
    for (int i = 0; i < kListenerCount; ++i)
      active.push_back(engine_.ListenerActive(static_cast<ListenerId>(i)));
    return active;
  }

  TempDir dir_;
  RegistryStore store_;
  InternetSettings internet_;
  std::vector<std::string> log_;
  BrowserProxy browser_;
  Engine engine_;
  FakePrompts prompts_;
  std::optional<std::string> manager_connections_;
  std::vector<std::string> local_addresses_{"10.0.0.5", "192.168.1.9"};
};

TEST_F(ServiceControlTest, IncompleteAccountShowsWelcomeAndConfigurationOnly) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> spoil;
  } cases[] = {
      {"user of 5", [](Settings& s) { s.UserName = "user1"; }},
      {"user of 7", [](Settings& s) { s.UserName = "user001"; }},
      {"password of 5", [](Settings& s) { s.Password = "pass1"; }},
      {"letter in ID", [](Settings& s) { s.IdData[2] = "12a"; }},
      {"empty ID", [](Settings& s) { s.IdData[4] = ""; }},
  };
  // Each case replaces the settings and builds a new ServiceControl over the same engine, after
  // clearing earlier prompts.
  for (const Case& c : cases) {
    Settings s = ValidAccount();
    c.spoil(s);
    engine_.settings().Replace(s);
    prompts_.calls.clear();
    ServiceControl service = Make();
    service.StartService();
    EXPECT_EQ(prompts_.calls, (std::vector<std::string>{"welcome", "configuration"})) << c.what;
    EXPECT_FALSE(service.ServiceStarted()) << c.what;
    EXPECT_TRUE(engine_.ServicesStopped()) << c.what;
    EXPECT_EQ(ActiveListeners(), std::vector<bool>(kListenerCount, false)) << c.what;
  }
  // The store file is never created.
  EXPECT_FALSE(std::filesystem::exists(store_.StoreFile()));  // the browser is untouched
}

TEST_F(ServiceControlTest, StartFillsPortDefaultsAndOpensConfiguredServices) {
  Settings s = ValidAccount();
  // "0", "abc" and "" are replaced with the defaults 110, 143 and 119. "2110x" stays as text, yet
  // the SMTP listener gets 2110.
  s.Pop3Port = "0";
  s.ImapPort = "abc";
  s.NntpPort = "";
  s.SmtpPort = "2110x";
  s.UipServer = "uip.example";
  s.UipPort = std::to_string(FreePort());
  s.IdAdvanced[1] = "7x";
  engine_.settings().Replace(s);
  ServiceControl service = Make(/*manual=*/true);
  service.StartService();

  ASSERT_TRUE(service.ServiceStarted());
  EXPECT_FALSE(engine_.ServicesStopped());
  EXPECT_EQ(engine_.ServerAddress(), "127.0.0.1");
  EXPECT_EQ(engine_.AdvancedServerAddress(), "");  // a bad advanced ID does not stop the start
  Settings now = engine_.settings().Copy();
  EXPECT_EQ(now.Pop3Port, "110");
  EXPECT_EQ(now.ImapPort, "143");
  EXPECT_EQ(now.NntpPort, "119");
  EXPECT_EQ(now.SmtpPort, "2110x");
  EXPECT_EQ(engine_.listener(ListenerId::kPop3).port(), 110);
  EXPECT_EQ(engine_.listener(ListenerId::kSmtp).port(), 2110);
  // HTTP, HTTPS and the one relay service with a server; SMTP has none.
  EXPECT_EQ(ActiveListeners(), (std::vector<bool>{false, false, false, true, true, false, true}));

  // Clearing the relay server between starts shows that the second start reads no settings: the
  // relay listener stays active.
  engine_.settings().Edit([](Settings& s) { s.UipServer = ""; });
  service.StartService();  // a second start does nothing
  EXPECT_TRUE(engine_.ListenerActive(ListenerId::kUip));
  service.StopService();
  EXPECT_FALSE(service.ServiceStarted());
  EXPECT_TRUE(engine_.ServicesStopped());
  EXPECT_EQ(ActiveListeners(), std::vector<bool>(kListenerCount, false));
}

TEST_F(ServiceControlTest, ChooserListsManagerConnectionsThenTheLan) {
  engine_.settings().Replace(ValidAccount());
  // The manager list is split on CR LF into three ticked entries, and the LAN comes last,
  // unticked. With only loopback local, the address list has the single "Unknow" entry. The
  // manager file is gone after the start.
  manager_connections_ = "Home DSL\r\nMobile\r\nVPN\r\n";
  local_addresses_ = {"127.0.0.1"};
  ServiceControl service = Make();
  service.StartService();
  ASSERT_EQ(prompts_.calls, std::vector<std::string>{"chooser"});
  EXPECT_EQ(prompts_.last_request.connections,
            (std::vector<ChooserEntry>{
                {"Home DSL", true}, {"Mobile", true}, {"VPN", true}, {kLanEntry, false}}));
  EXPECT_EQ(prompts_.last_request.addresses, (std::vector<ChooserEntry>{{"Unknow", false}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ras_list.dat"));
  // Only ticked connections are switched, so Mobile gains the proxy flag.
  EXPECT_EQ(Stored("Mobile").flags, kProxyTypeDirect | kProxyTypeProxy);
  EXPECT_EQ(Stored(std::nullopt).flags, kProxyTypeDirect);  // LAN left alone
  service.StopService();
}

TEST_F(ServiceControlTest, WithoutAManagerTheRegistryNamesTheConnections) {
  engine_.settings().Replace(ValidAccount());
  RegistryKey connections = Key(kConnectionsKey);
  // Only "Dial A" and "Dial B" reach the chooser; the other three names are passed over.
  for (const char* name : {"DefaultConnectionSettings", "Dial A", "SavedLegacySettings",
                           "Microsoft Internet Referral Service", "Dial B"})
    connections.WriteText(name, "");
  // "Save this values": later starts do not ask and switch every connection but the LAN.
  prompts_.answer = [](const ChooserRequest& r) {
    return ChooserAnswer{std::vector<bool>(r.connections.size(), true), true};
  };
  ServiceControl service = Make();
  service.StartService();
  EXPECT_EQ(prompts_.last_request.connections,
            (std::vector<ChooserEntry>{{"Dial A", true}, {"Dial B", true}, {kLanEntry, false}}));
  service.StopService();
  service.StartService();
  // The saved answer means the second start shows no chooser.
  EXPECT_EQ(prompts_.calls.size(), 1u);
  EXPECT_FALSE(service.Connections().back().ticked);
  service.StopService();
}

TEST_F(ServiceControlTest, StopPutsTheLanBackExactlyAndResetsDialUps) {
  // The LAN starts out with automatic configuration, its own bypass and an old proxy, so the
  // restore on stop has all of them to bring back.
  ConnectionOptions lan{"http://wpad.example/proxy.pac",
                        9,
                        kProxyTypeDirect | kProxyTypeAutoProxyUrl,
                        "<local>;intranet",
                        "old-proxy:3128",
                        std::nullopt};
  internet_.SetOptions(std::nullopt, lan);
  ConnectionOptions dial{"",          0, kProxyTypeDirect | kProxyTypeProxy, "x", "dial-proxy:80",
                         std::nullopt};
  internet_.SetOptions("Dial A", dial);
  Key(kTitleKey).WriteText(kTitleValue, "Old Title");
  browser_.CaptureBrowserTitle();

  Settings s = ValidAccount();
  s.OptimiseHttps = true;
  s.DirectList = {"a.com", "b.com"};
  engine_.settings().Replace(s);
  prompts_.answer = [](const ChooserRequest& r) {
    return ChooserAnswer{std::vector<bool>(r.connections.size(), true), false};
  };
  ServiceControl service = Make();
  service.StartService();

  std::string proxy = "http=127.0.0.1:" + s.HttpPort + ";https=127.0.0.1:" + s.HttpsPort;
  ConnectionOptions switched_lan = lan;
  switched_lan.flags = kProxyTypeDirect | kProxyTypeProxy;
  switched_lan.proxy_server = proxy;  // bypass, URL and discovery flags are not written
  EXPECT_EQ(Stored(std::nullopt), switched_lan);
  // The dial-up's own "x" and "dial-proxy:80" are replaced by the DirectList as bypass and the
  // same proxy string.
  EXPECT_EQ(Stored("Dial A"), (ConnectionOptions{"", 0, 3, "a.com;b.com;", proxy, std::nullopt}));
  EXPECT_EQ(Key(kTitleKey).ReadText(kTitleValue), kMarkedTitle);

  service.StopService();
  EXPECT_EQ(Stored(std::nullopt), lan);
  // The LAN comes back whole, but the dial-up keeps the written bypass and proxy, and only its
  // flags change to 1.
  EXPECT_EQ(Stored("Dial A"), (ConnectionOptions{"", 0, 1, "a.com;b.com;", proxy, std::nullopt}));
  EXPECT_EQ(Key(kTitleKey).ReadText(kTitleValue), "Old Title");
  // Nothing was logged through the browser proxy callback.
  EXPECT_TRUE(log_.empty());
}

TEST_F(ServiceControlTest, ManualModeTouchesNoBrowserSetting) {
  Key(kTitleKey).WriteText(kTitleValue, "Old Title");
  internet_.SetOptions("Dial A", ConnectionOptions{"", 0, 1, "", "", std::nullopt});
  // The store bytes are read with a 1 MiB bound before the start and compared after the stop.
  std::string before = ReadFileBounded(store_.StoreFile(), 1 << 20).bytes;
  engine_.settings().Replace(ValidAccount());
  ServiceControl service = Make(/*manual=*/true);
  EXPECT_TRUE(service.ManualMode());
  service.StartService();
  EXPECT_TRUE(engine_.ListenerActive(ListenerId::kHttp));
  service.StopService();
  EXPECT_TRUE(prompts_.calls.empty());
  EXPECT_EQ(ReadFileBounded(store_.StoreFile(), 1 << 20).bytes, before);
}

TEST_F(ServiceControlTest, AbsentTitleIsRestoredAsAnEmptyValue) {
  // Key() alone creates the key. The stop then writes kTitleValue as an empty text, and it is the
  // key's only value.
  Key(kTitleKey);  // the key exists, the value does not
  browser_.CaptureBrowserTitle();
  engine_.settings().Replace(ValidAccount());
  ServiceControl service = Make();
  service.StartService();
  service.StopService();
  EXPECT_EQ(Key(kTitleKey).ValueNames(), std::vector<std::string>{kTitleValue});
  EXPECT_EQ(Key(kTitleKey).ReadText(kTitleValue), "");
}

TEST(ManualModeTest, AnyArgumentSpellingManualCounts) {
  // The cases show that any argument counts, the program name included. Case is ignored and
  // leading dashes are allowed, but a path ending in manual or a longer word does not count.
  EXPECT_TRUE(ManualModeFromArguments({"varpo", "MaNuAl"}));
  EXPECT_FALSE(ManualModeFromArguments({"/opt/manual"}));
  EXPECT_TRUE(ManualModeFromArguments({"manual"}));
  EXPECT_TRUE(ManualModeFromArguments({"varpo", "--headless", "--manual"}));
  EXPECT_FALSE(ManualModeFromArguments({"varpo", "manually"}));
}

// The LAN settings reach the desktop's proxy and come back exactly, automatic configuration
// included. Uses a private keyfile backend.
TEST(DesktopSwitchTest, LanSwitchAndRestoreReachTheDesktop) {
  // The keyfile backend under a temporary XDG_CONFIG_HOME keeps every gsettings write in files
  // below dir. The variables stay set for the rest of the process.
  TempDir dir;
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  DesktopProxy desktop;
  if (!desktop.Available()) GTEST_SKIP() << "gsettings or the GNOME proxy schema is missing";
  // Starting from automatic mode with a PAC address means the restore must bring back automatic
  // configuration too.
  ASSERT_TRUE(desktop.Set({"org.gnome.system.proxy", "mode", "'auto'"}));
  ASSERT_TRUE(desktop.Set({"org.gnome.system.proxy", "autoconfig-url", "'http://wpad/p.pac'"}));
  auto before = desktop.Capture();
  ASSERT_TRUE(before);

  RegistryStore store(dir / "cfg");
  InternetSettings internet(store, &desktop);
  std::vector<std::string> log;
  BrowserProxy browser(store, internet, [&](std::string_view line) { log.emplace_back(line); });
  Settings s;
  s.HttpPort = "8081";
  // Only an HTTP port is set, so the switch leaves the HTTPS host empty.
  browser.SwitchLanProxy(s);
  auto during = desktop.Capture();
  ASSERT_TRUE(during);
  auto value = [&](const char* schema, const char* key) {
    for (const auto& d : *during)
      if (d.schema == schema && d.key == key) return d.value;
    return std::string();
  };
  EXPECT_EQ(value("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(value("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(value("org.gnome.system.proxy.http", "port"), "8081");
  EXPECT_EQ(value("org.gnome.system.proxy.https", "host"), "''");
  browser.RestoreLanProxy();
  // The whole captured state must match what it was before the switch.
  EXPECT_EQ(desktop.Capture(), before);
  EXPECT_TRUE(log.empty()) << log.front();
}

}  // namespace
}  // namespace varpo
