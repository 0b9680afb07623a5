/*
 * Tests the relay sessions end to end through the Engine, with FakeTunnelServer standing in for
 * the acceleration server and FakeLookup resolving the mail server names. The tests cover the
 * tunnel header a session sends, the exact log texts for each service kind, DNS and connection
 * failures, how upstream data is framed as raw or compressed blocks, how downstream blocks are
 * decoded, the statistics, totals and samples each direction records, the ways a session can end,
 * and SMTP's use of the advanced server address. Messages() switches every listener off and strips
 * the times from the log lines.
 */
#include <gtest/gtest.h>

#include <thread>

#include "codec/ppm_encoder.h"
#include "proxy/engine.h"
#include "proxy/session_error.h"
#include "proxy/tunnel.h"
#include "test_support.h"

namespace varpo {
namespace {

using testing::ConnectLocal;
using testing::ReadBytes;
using testing::ReadUntilClosed;
using testing::SendText;
using Strings = std::vector<std::string>;

using testing::FakeTunnelServer;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Services are started, both server addresses point at loopback, and every mail server name is
// mail.test, which the lookup maps to 127.0.0.9.
struct RelayFixture : ::testing::Test {
  RelayFixture() : engine(Options()) {
    engine.SetServicesStopped(false);
    engine.SetServerAddresses("127.0.0.1", "127.0.0.1");
    engine.settings().Edit([](Settings& s) {
      s.UserName = "abcdef";
      s.Password = "secret";
      s.Pop3Server = s.SmtpServer = s.ImapServer = s.NntpServer = s.UipServer = "mail.test";
    });
  }
  // Called while engine is being constructed, so lookup and tunnel must already exist; they are
  // declared before engine for that reason. The tunnel port comes from the fake server, and the
  // 3000 ms timeouts are long enough for the larger transfers below.
  EngineOptions Options() {
    EngineOptions o = testing::FastOptions();
    o.io_timeout = milliseconds(3000);
    o.relay_idle_timeout = milliseconds(3000);
    o.tunnel_port = tunnel.port();
    o.lookup = lookup.AsLookup();
    return o;
  }
  // Port 0 lets the system choose, and BoundPort reads back the real port to connect to.
  Socket Connect(ListenerId id) {
    engine.SetListenerPort(id, 0);
    engine.SetListenerActive(id, true);
    return ConnectLocal(engine.listener(id).BoundPort());
  }
  // The activity lines without their times, once every session has ended.
  Strings Messages() {
    for (int i = 0; i < kListenerCount; ++i)
      engine.SetListenerActive(static_cast<ListenerId>(i), false);
    Strings out;
    // substr(9) drops the "HH:MM:SS " prefix.
    for (const std::string& line : engine.ActivityLines()) out.push_back(line.substr(9));
    return out;
  }

  testing::FakeLookup lookup{{{"mail.test", "127.0.0.9"}}};
  FakeTunnelServer tunnel;
  Engine engine;
};

// The header carries mode "36", the address the lookup returned, POP3's port 110 and the
// configured account. If the client closes at once, the session logs its start, the close and its
// end.
TEST_F(RelayFixture, ClientClosingAtOnceWritesThreeLines) {
  Socket client = Connect(ListenerId::kPop3);
  TunnelHeaderFields header = tunnel.Accept();
  EXPECT_EQ(header.mode, "36");
  EXPECT_EQ(header.target_address, "127.0.0.9");
  EXPECT_EQ(header.target_port, 110);
  EXPECT_EQ(header.account_name, "abcdef");
  EXPECT_EQ(header.account_password, "secret");
  client.Close();
  EXPECT_EQ(Messages(), (Strings{"Start POP3 Thread", "POP3: Closed tcp/ip stream from local",
                                 "Closing POP3 Thread"}));
}

// The texts differ by kind down to the spacing: SMTP lines end in a space and UIP is padded with
// extra spaces. These strings are pinned exactly. A failed lookup ends the session before any
// tunnel is opened, so the fake server has nothing pending.
TEST_F(RelayFixture, EveryKindHasItsOwnTextsAndDnsFailureOpensNoTunnel) {
  engine.settings().Edit([](Settings& s) {
    s.Pop3Server = s.SmtpServer = s.ImapServer = s.NntpServer = s.UipServer = "nowhere.test";
  });
  for (ListenerId id : {ListenerId::kImap, ListenerId::kSmtp, ListenerId::kPop3, ListenerId::kUip,
                        ListenerId::kNntp})
    ReadUntilClosed(Connect(id).fd());
  EXPECT_EQ(
      Messages(),
      (Strings{"Start IMAP Thread", "IMAP: Can't detect DNS from HostName", "Closing IMAP Thread",
               "Start SMTP Thread ", "SMTP: Can't detect DNS from HostName", "Closing SMTP Thread ",
               "Start POP3 Thread", "POP3: Can't detect DNS from HostName", "Closing POP3 Thread",
               "Start  UIP Thread", "UIP:  Can't detect DNS from HostName", "Closing  UIP Thread",
               "Start NNTP Thread", "NNTP: Can't detect DNS from HostName",
               "Closing NNTP Thread"}));
  EXPECT_FALSE(tunnel.Pending());
}

TEST_F(RelayFixture, UnreachableServerAppendsATunnelFailureSample) {
  // An empty advanced address leaves SMTP with no server to connect to, which logs the connect
  // failure and records one sample of kind 0.
  engine.SetServerAddresses("127.0.0.1", "");  // SMTP has no server address
  ReadUntilClosed(Connect(ListenerId::kSmtp).fd());
  EXPECT_EQ(Messages(), (Strings{"Start SMTP Thread ", "SMTP: Can't connect to varpo server",
                                 "Closing SMTP Thread "}));
  auto samples = engine.DrainSamples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].kind, 0u);
}

// Blocks of up to 1024 bytes go raw with a length word of kRawBlockOffset + size: "USER x" gives
// 100000 + 6 = 100006 and 1024 bytes give 101024. 1025 bytes are compressed, and the word is then
// the compressed size, below 1025.
TEST_F(RelayFixture, UpstreamBlocksRawUpTo1024BytesThenCompressed) {
  Socket client = Connect(ListenerId::kPop3);
  tunnel.Accept();
  SendText(client.fd(), "USER x");
  auto [word, payload] = tunnel.ReadBlock();
  EXPECT_EQ(word, 100006u);
  EXPECT_EQ(payload, Bytes("USER x"));

  const std::string exactly_1024(1024, 'a');
  SendText(client.fd(), exactly_1024);
  std::tie(word, payload) = tunnel.ReadBlock();
  EXPECT_EQ(word, 100000u + 1024);

  const std::string text_1025(1025, 'b');
  SendText(client.fd(), text_1025);
  std::tie(word, payload) = tunnel.ReadBlock();
  ASSERT_LT(word, 1025u);
  std::vector<uint8_t> unpacked(kRelayReadSize);
  auto n = DecompressUpstream(payload, unpacked);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.begin() + *n), text_1025);

  client.Close();
  Messages();
  ServiceStats pop3 = engine.Stats()[ServiceKind::kPop3];
  // TotalBytes and OptimisedBytes count all 6 + 1024 + 1025 upstream bytes, but ReducedBytes, the
  // engine totals and the single sample (kind 2, original first, then compressed) cover only the
  // compressed block.
  EXPECT_EQ(pop3.TotalBytes, 6u + 1024 + 1025);
  EXPECT_EQ(pop3.OptimisedBytes, 6u + 1024 + 1025);
  EXPECT_EQ(pop3.ReducedBytes, word);
  EXPECT_EQ(pop3.Hits, 1u);
  EXPECT_GT(pop3.LastAction, 40000.0);
  EXPECT_EQ(engine.TotalOriginal(), 1025u);
  EXPECT_EQ(engine.TotalOptimised(), word);
  auto samples = engine.DrainSamples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].a, 1025u);
  EXPECT_EQ(samples[0].b, word);
  EXPECT_EQ(samples[0].kind, 2u);
}

// Downstream, word 100001 is one raw byte passed straight through, and a word below the offset is
// the size of a PPM block that the session decodes before writing to the client.
TEST_F(RelayFixture, DownstreamRawAndCompressedBlocksReachTheClient) {
  Socket client = Connect(ListenerId::kImap);
  tunnel.Accept();
  tunnel.SendBlock(100001, Bytes("*"));
  EXPECT_EQ(ReadBytes(client.fd(), 1), "*");

  std::string mail;
  while (mail.size() < 20000)
    mail += "From: someone@example.org\r\nSubject: the quick brown fox\r\n";
  PpmEncoder encoder;
  std::vector<uint8_t> block = encoder.EncodeBlock(Bytes(mail), 6);
  ASSERT_FALSE(block.empty());
  tunnel.SendBlock(static_cast<uint32_t>(block.size()), block);
  EXPECT_EQ(ReadBytes(client.fd(), mail.size()), mail);

  client.Close();
  Messages();
  ServiceStats imap = engine.Stats()[ServiceKind::kImap];
  const auto wire = static_cast<uint32_t>(block.size()), decoded = uint32_t(mail.size());
  // Compressed downstream data counts decoded size as Optimised and wire size as Reduced. Its
  // sample (kind 1) lists wire size first and decoded size second, the reverse order of the
  // upstream sample.
  EXPECT_EQ(imap.TotalBytes, 1u);  // raw downstream bytes count here only
  EXPECT_EQ(imap.OptimisedBytes, decoded);
  EXPECT_EQ(imap.ReducedBytes, wire);
  EXPECT_EQ(engine.TotalOriginal(), decoded);
  EXPECT_EQ(engine.TotalOptimised(), wire);
  auto samples = engine.DrainSamples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].a, wire);
  EXPECT_EQ(samples[0].b, decoded);
  EXPECT_EQ(samples[0].kind, 1u);
}

// Each case ends a POP3 session in a different way. A raw word of kRawBlockOffset + 70001, or a
// compressed size of 100000 (not above the offset, so it counts as compressed), exceeds the block
// buffer. Closing the tunnel ends the receive. Silence on both sides runs past the 3000 ms relay
// idle timeout, well inside the 10000 ms the read waits.
TEST_F(RelayFixture, SessionEndings) {
  struct Case {
    const char* name;
    std::function<void(FakeTunnelServer&, Socket&)> act;
    const char* message;
  } cases[] = {
      {"oversized raw block",
       [](FakeTunnelServer& t, Socket&) { t.SendBlock(kRawBlockOffset + 70001, {}); },
       "POP3: Downstream block larger than the block buffer"},
      {"oversized compressed block", [](FakeTunnelServer& t, Socket&) { t.SendBlock(100000, {}); },
       "POP3: Downstream block larger than the block buffer"},
      {"server closes the tunnel", [](FakeTunnelServer& t, Socket&) { t.CloseTunnel(); },
       "POP3: Closed tcp/ip stream over receiving"},
      {"silence on both sides", [](FakeTunnelServer&, Socket&) {}, "POP3: Activity Timeout"},
  };
  for (const Case& c : cases) {
    // Clears the log from the previous case so that Messages returns only this session's three
    // lines.
    engine.ClearStatistic();
    Socket client = Connect(ListenerId::kPop3);
    tunnel.Accept();
    c.act(tunnel, client);
    EXPECT_EQ(ReadUntilClosed(client.fd(), milliseconds(10000)), "") << c.name;
    EXPECT_EQ(Messages(), (Strings{"Start POP3 Thread", c.message, "Closing POP3 Thread"}))
        << c.name;
    // Drops any tunnel left open so that the next Accept takes the new session's tunnel.
    tunnel.CloseTunnel();
  }
}

TEST_F(RelayFixture, SmtpUsesTheAdvancedServerAddress) {
  // Listens on a second loopback address with the same port, so only the address decides which
  // server a session reaches: SMTP goes to the advanced address, while IMAP (target port 143) goes
  // to the main one.
  FakeTunnelServer advanced("127.0.0.2", tunnel.port());
  ASSERT_TRUE(advanced.ok());
  engine.SetServerAddresses("127.0.0.1", "127.0.0.2");
  Socket smtp = Connect(ListenerId::kSmtp);
  EXPECT_EQ(advanced.Accept().mode, "36");
  Socket imap = Connect(ListenerId::kImap);
  EXPECT_EQ(tunnel.Accept().target_port, 143);
  EXPECT_FALSE(advanced.Pending());
}

}  // namespace
}  // namespace varpo
