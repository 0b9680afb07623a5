#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../proxy/test_support.h"
#include "proxy/engine.h"
#include "server/account_store.h"
#include "server/destination_policy.h"
#include "server/tunnel_server.h"
#include "server_harness.h"

namespace varpo::server {
namespace {

using Strings = std::vector<std::string>;
using varpo::testing::ConnectLocal;
using varpo::testing::ReadBytes;
using varpo::testing::ReadUntilClosed;
using varpo::testing::SendText;

TEST(DestinationPolicyTest, RefusedRanges) {
  struct Case {
    const char* address;
    bool refused;
  } cases[] = {{"127.0.0.1", true},      {"10.1.2.3", true},        {"172.16.0.1", true},
               {"172.31.255.255", true}, {"172.32.0.1", false},     {"192.168.1.1", true},
               {"169.254.1.1", true},    {"100.64.0.1", true},      {"0.0.0.0", true},
               {"224.0.0.1", true},      {"255.255.255.255", true}, {"8.8.8.8", false},
               {"93.184.216.34", false}, {"not-an-address", true},  {"", true}};
  for (const Case& c : cases) EXPECT_EQ(IsRefusedDestination(c.address), c.refused) << c.address;
}

TEST(AccountStoreTest, AddVerifyReplaceAndRefuse) {
  testing::TempFolder dir;
  const auto file = dir.path / "accounts";
  EXPECT_EQ(AddAccount(file, "demo01", "pass01"), std::nullopt);
  EXPECT_EQ(AddAccount(file, "other1", "pass02"), std::nullopt);
  // Other users must not be able to read the account file, since it holds the password hashes.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  {
    AccountStore store;
    ASSERT_EQ(AccountStore::Load(file, &store), std::nullopt);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(store.Verify("demo01", "pass01"));
    EXPECT_TRUE(store.Verify("demo01", "pass01"));  // remembered
    EXPECT_FALSE(store.Verify("demo01", "pass02"));
    EXPECT_FALSE(store.Verify("nobody", "pass01"));
  }
  EXPECT_EQ(AddAccount(file, "demo01", "newpw1"), std::nullopt);  // replaces
  AccountStore store;
  ASSERT_EQ(AccountStore::Load(file, &store), std::nullopt);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.Verify("demo01", "pass01"));
  EXPECT_TRUE(store.Verify("demo01", "newpw1"));
  // The file holds hashes, never the passwords.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("newpw1"), std::string::npos);
  EXPECT_NE(text.find("$argon2"), std::string::npos);
}

TEST(AccountStoreTest, BadInputIsRefused) {
  testing::TempFolder dir;
  const auto file = dir.path / "accounts";
  // Each call breaks one rule: a five-character name, a seven-character password, a name with a
  // space. None of them may create the file.
  EXPECT_NE(AddAccount(file, "short", "pass01"), std::nullopt);
  EXPECT_NE(AddAccount(file, "demo01", "1234567"), std::nullopt);
  EXPECT_NE(AddAccount(file, "de mo1", "pass01"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  AccountStore store;
  EXPECT_NE(AccountStore::Load(file, &store), std::nullopt);  // missing
  // A line with only a name and no hash counts as damage, so Load fails.
  std::ofstream(file) << "demo01\n";
  EXPECT_NE(AccountStore::Load(file, &store), std::nullopt);  // damaged
}

// A mail server on 127.0.0.2: greets, then answers each command with a long listing and counts
// what it received.
class MailServer {
 public:
  // The thread polls with a 50 ms wait, so it notices the stop request the jthread makes when it
  // is destroyed.
  MailServer() : socket_(ListenTcp("127.0.0.2", 0, &error_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (WaitReadable(socket_.fd(), milliseconds(50)) != 0) continue;
        Socket c(::accept(socket_.fd(), nullptr, nullptr));
        SendText(c.fd(), "+OK ready\r\n");
        char buffer[65536];
        ssize_t n;
        // A connection is served until the peer closes. A chunk ending in a newline counts as a
        // finished command and gets the listing.
        while ((n = ::recv(c.fd(), buffer, sizeof buffer, 0)) > 0) {
          received_ += static_cast<size_t>(n);
          if (buffer[n - 1] == '\n') SendText(c.fd(), Listing());
        }
      }
    });
  }
  // The repeated lines grow the text to at least 30000 bytes, and the POP3 terminator line ends
  // it.
  static std::string Listing() {
    std::string text;
    for (int i = 0; text.size() < 30000; ++i)
      text += "Received: from relay" + std::to_string(i % 7) + ".example.org by mx.example.org\r\n";
    return text + ".\r\n";
  }
  uint16_t port() const { return LocalPort(socket_.fd()); }
  size_t received() const { return received_; }

 private:
  std::string error_;
  Socket socket_;
  std::atomic<size_t> received_{0};
  // Declared last so it is destroyed first: the thread is joined before the socket and counter it
  // uses go away.
  std::jthread thread_;
};

struct ServerFixture : ::testing::Test {
  void StartServer(bool allow_private) {
    EngineOptions e = varpo::testing::FastOptions();
    e.io_timeout = e.relay_idle_timeout = milliseconds(5000);
    ASSERT_TRUE(harness.Start(allow_private, password, e));
    engine = harness.engine.get();
    server = harness.server.get();
    engine->settings().Edit([&](Settings& s) {
      s.Pop3Server = "127.0.0.2";
      s.Pop3Port = std::to_string(mail.port());
    });
    // Port 0 lets the listener choose a free port, which Connect reads back through BoundPort.
    engine->SetListenerPort(ListenerId::kPop3, 0);
    engine->SetListenerActive(ListenerId::kPop3, true);
  }
  Socket Connect() { return ConnectLocal(engine->listener(ListenerId::kPop3).BoundPort()); }
  Strings ClientMessages() {
    engine->SetListenerActive(ListenerId::kPop3, false);
    Strings out;
    // The first nine characters of each activity line are dropped before comparing.
    for (const std::string& line : engine->ActivityLines()) out.push_back(line.substr(9));
    return out;
  }
  std::string ServerLogText() { return harness.StopAndReadLog(); }

  // Declared before harness, so the engine and server are destroyed while the mail host still
  // runs.
  MailServer mail;
  std::string password = "pass01";
  testing::ServerHarness harness;
  TunnelServer* server = nullptr;
  Engine* engine = nullptr;
};

TEST_F(ServerFixture, MailFlowsCompressedBothWays) {
  StartServer(true);
  Socket client = Connect();
  // Eleven bytes is exactly the greeting "+OK ready\r\n".
  EXPECT_EQ(ReadBytes(client.fd(), 11), "+OK ready\r\n");
  std::string upload;
  while (upload.size() < 20000) upload += "To: someone@example.org; the quick brown fox\r\n";
  SendText(client.fd(), upload);
  const std::string listing = MailServer::Listing();
  EXPECT_EQ(ReadBytes(client.fd(), listing.size()), listing);
  client.Close();
  EXPECT_EQ(ClientMessages(), (Strings{"Start POP3 Thread", "POP3: Closed tcp/ip stream from local",
                                       "Closing POP3 Thread"}));
  EXPECT_EQ(mail.received(), upload.size());
  ServiceStats pop3 = engine->Stats()[ServiceKind::kPop3];
  EXPECT_GE(pop3.TotalBytes, upload.size());      // the upload plus raw downstream blocks
  EXPECT_GT(pop3.OptimisedBytes, upload.size());  // upload plus decoded downstream
  EXPECT_LT(pop3.ReducedBytes, (upload.size() + listing.size()) / 4);
  EXPECT_GT(engine->TotalOriginal(), 4 * engine->TotalOptimised());
  bool up = false, down = false;
  for (const TrafficSample& s : engine->DrainSamples()) {
    up |= s.kind == 2 && s.b < s.a;
    down |= s.kind == 1 && s.a < s.b;
  }
  EXPECT_TRUE(up && down);
  // The session ends when the client closes its tunnel; stopping the server earlier could
  // cut it short after its last block went out, and that block would not be counted.
  EXPECT_TRUE(harness.WaitForLog(" close 127.0.0.1:"));
  const std::string text = ServerLogText();
  EXPECT_NE(text.find("open 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("account 'demo01' to 127.0.0.2:" + std::to_string(mail.port())),
            std::string::npos)
      << text;
  // The server's downstream count covers the listing plus the 11-byte greeting.
  EXPECT_NE(text.find("down " + std::to_string(listing.size() + 11) + " bytes as "),
            std::string::npos)
      << text;
}

TEST_F(ServerFixture, WrongPasswordGetsNoAnswer) {
  // Set before StartServer, because Start copies it into the engine's settings.
  password = "wrong1";
  StartServer(true);
  Socket client = Connect();
  // The server closes the tunnel without replying, so the client reads nothing and the mail host
  // receives no bytes.
  EXPECT_EQ(ReadUntilClosed(client.fd()), "");
  EXPECT_EQ(ClientMessages()[1], "POP3: Closed tcp/ip stream over receiving");
  EXPECT_NE(ServerLogText().find("unknown account 'demo01' or wrong password"), std::string::npos);
  EXPECT_EQ(mail.received(), 0u);
}

TEST_F(ServerFixture, PrivateDestinationIsRefusedByDefault) {
  // With allow_private false, the server must refuse the mail host's address 127.0.0.2.
  StartServer(false);
  Socket client = Connect();
  EXPECT_EQ(ReadUntilClosed(client.fd()), "");
  EXPECT_NE(
      ServerLogText().find("destination 127.0.0.2:" + std::to_string(mail.port()) + " not allowed"),
      std::string::npos);
}

TEST_F(ServerFixture, ServerGoingAwayEndsTheSession) {
  StartServer(true);
  Socket client = Connect();
  EXPECT_EQ(ReadBytes(client.fd(), 11), "+OK ready\r\n");
  // Stopping the server mid-session must close the tunnel, and through the engine the client's
  // connection.
  server->Stop();
  EXPECT_EQ(ReadUntilClosed(client.fd()), "");
  EXPECT_EQ(ClientMessages()[1], "POP3: Closed tcp/ip stream over receiving");
}

}  // namespace
}  // namespace varpo::server
