/*
 * Tests the HTTP proxy path. ReadHttpRequestHead parses a browser's request head, cutting an
 * absolute target to a path and taking host, port and body length from the head. The engine's HTTP
 * listener forwards each request through a tunnel to a fake acceleration server. The fixture wires
 * the engine to a fake name lookup and a fake tunnel server on loopback, then checks tunnel
 * headers, relayed bytes, decoded responses, statistics, samples and activity lines.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "codec/ppm_encoder.h"
#include "proxy/engine.h"
#include "proxy/http_request_head.h"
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

// Reads a head from text; also reports how many bytes were left unread.
std::optional<HttpRequestHead> HeadOf(const std::string& text, size_t* left = nullptr) {
  // at counts the bytes handed out, so text.size() - at is what the parser left unread.
  size_t at = 0;
  ByteSource source = [&]() -> std::optional<char> {
    if (at == text.size()) return std::nullopt;
    return text[at++];
  };
  // Any SessionError means the head was refused, and the caller sees it only as an empty result.
  try {
    HttpRequestHead head = ReadHttpRequestHead(source);
    if (left) *left = text.size() - at;
    return head;
  } catch (const SessionError&) {
    return std::nullopt;
  }
}

TEST(HttpRequestHeadTest, RequestLinesAndHeads) {
  struct Case {
    std::string input;
    bool ok;
    std::string text, host;
    uint16_t port;
    uint64_t content_length;
  } cases[] = {
      {"GET http://www.example.org/a/b.html?x=1 HTTP/1.1\r\nHost: www.example.org\r\n\r\n", true,
       "GET /a/b.html?x=1 HTTP/1.1\r\nHost: www.example.org\r\n\r\n", "www.example.org", 80, 0},
      {"GET http://www.example.org HTTP/1.0\r\nHost: www.example.org:8080\r\n\r\n", true,
       "GET / HTTP/1.0\r\nHost: www.example.org:8080\r\n\r\n", "www.example.org", 8080, 0},
      {"GET /dir/page.html HTTP/1.1\r\nHost: h\r\n\r\n", true,
       "GET /dir/page.html HTTP/1.1\r\nHost: h\r\n\r\n", "h", 80, 0},
      {"GET ./../x HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "h",
       80, 0},
      {"GET /./a HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "h", 80,
       0},
      {"ABCDEFGHIJKLMNOP / X\r\nHost: h\r\n\r\n", true, "ABCDEFGHIJKLMNOP / X\r\nHost: h\r\n\r\n",
       "h", 80, 0},
      {"ABCDEFGHIJKLMNOPQ / X\r\nHost: h\r\n\r\n", false, "", "", 0, 0},
      {"GET / HTTP/1.1\r\nhost: h\r\n\r\n", true, "GET / HTTP/1.1\r\nhost: h\r\n\r\n", "", 0, 0},
      {"GET / HTTP/1.1\r\nHost: h:0\r\n\r\n", false, "", "", 0, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", true,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "h", 80, 5},
      {"GET / HTTP/1.1\r\n\r\n", true, "GET / HTTP/1.1\r\n\r\n", "", 0, 0},
      {"GET / HTTP/1.1234567890123\r\nHost: h\r\n\r\n", false, "", "", 0, 0},
      {" / HTTP/1.1\r\nHost: h\r\n\r\n", false, "", "", 0, 0},
      {"GET " + std::string(60001, 'a') + " HTTP/1.1\r\n\r\n", false, "", "", 0, 0},
      {"GET / HTTP/1.1\r\nHost: " + std::string(512, 'h') + "\r\n\r\n", false, "", "", 0, 0},
      {"GET / HTTP/1.1\r\nHost: h\r\n", false, "", "", 0, 0},  // cut short
  };
  // The scheme and host are stripped from an absolute target, and Host gives the port, 80 by
  // default. Dot segments are removed, and a method may have 16 characters but not 17. Only
  // "Host:" is recognised, so "host:" leaves host empty and port 0. Port 0, a long version, an
  // empty method, a 60001-byte target, a 512-byte host or a missing blank line refuse the head.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    std::optional<HttpRequestHead> head = HeadOf(c.input);
    ASSERT_EQ(head.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(head->text, c.text);
    // request_line is the head's first line without its line end.
    EXPECT_EQ(head->request_line, c.text.substr(0, c.text.find('\r')));
    EXPECT_EQ(head->host, c.host);
    EXPECT_EQ(head->port, c.port);
    EXPECT_EQ(head->content_length, c.content_length);
  }
}

TEST(HttpRequestHeadTest, NothingBeyondTheHeadIsRead) {
  size_t left = 0;
  ASSERT_TRUE(HeadOf("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next", &left));
  // "GET /next" is 9 bytes, so the reader stopped right after the blank line that ends the head.
  EXPECT_EQ(left, 9u);
}

TEST(HttpRequestHeadTest, PathOfTargets) {
  EXPECT_EQ(PathOf("http://h/a/b"), "/a/b");
  EXPECT_EQ(PathOf("http://h"), "/");
  // Only the first "://" splits off scheme and host, so "h/x" and "y" are both dropped, leaving
  // "/z".
  EXPECT_EQ(PathOf("h/x://y/z"), "/z");  // the first "://" counts
  EXPECT_EQ(PathOf("/p"), "/p");
  // ".." at the root stays at the root, so "/../.././x" becomes "/x".
  EXPECT_EQ(NormaliseTarget("/../.././x"), "/x");
}

using testing::FakeTunnelServer;

// TCP_NODELAY of the socket in this process whose peer port is the given one.
std::optional<bool> NoDelayOfSocketTo(uint16_t peer_port) {
  // Each entry of /proc/self/fd names a descriptor of this process. Entries that are not IPv4
  // sockets connected to the given peer port are skipped. The last match sets the result, which
  // stays empty when nothing matches.
  DIR* dir = ::opendir("/proc/self/fd");
  std::optional<bool> result;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != peer_port) continue;
    int on = 0;
    len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) result = on != 0;
  }
  ::closedir(dir);
  return result;
}

struct HttpFixture : ::testing::Test {
  HttpFixture() : engine(Options()) {
    // Clearing the stop flag lets sessions run; the HTTPS tests show that setting it ends them.
    engine.SetServicesStopped(false);
    engine.SetServerAddresses("127.0.0.1", "127.0.0.1");
    // The user name becomes the tunnel header's account name, as the first test checks.
    engine.settings().Edit([](Settings& s) {
      s.UserName = "abcdef";
      s.Password = "secret";
    });
  }
  EngineOptions Options() {
    EngineOptions o = testing::FastOptions();
    // Both time-outs are 3 s, so a stalled exchange ends a test within that time.
    o.io_timeout = o.http_silence_timeout = milliseconds(3000);
    o.tunnel_port = tunnel.port();
    o.lookup = lookup.AsLookup();
    return o;
  }
  Socket Connect() {
    // Port 0 lets the system pick a free port, and BoundPort reports it for the browser to connect
    // to.
    engine.SetListenerPort(ListenerId::kHttp, 0);
    engine.SetListenerActive(ListenerId::kHttp, true);
    return ConnectLocal(engine.listener(ListenerId::kHttp).BoundPort());
  }
  Strings Messages() {
    // Deactivating the listener first lets the sessions finish before the log is read. The first
    // nine characters of each line are dropped so that only the message text is compared.
    engine.SetListenerActive(ListenerId::kHttp, false);
    Strings out;
    for (const std::string& line : engine.ActivityLines()) out.push_back(line.substr(9));
    return out;
  }

  // a.test and b.test resolve to different loopback addresses, so the tunnel header shows which
  // host was asked for.
  testing::FakeLookup lookup{{{"a.test", "127.0.0.7"}, {"b.test", "127.0.0.8"}}};
  FakeTunnelServer tunnel;
  // Declared after lookup and tunnel because Options() reads both while the engine is built;
  // members are built in declaration order.
  Engine engine;
};

const std::string kGetA = "GET http://a.test/one HTTP/1.1\r\nHost: a.test\r\n\r\n";

TEST_F(HttpFixture, SameHostReusesTheTunnelAnotherHostOpensANewOne) {
  Socket browser = Connect();
  SendText(browser.fd(), kGetA);
  TunnelHeaderFields header = tunnel.Accept();
  EXPECT_EQ(header.mode, "1I");
  // The header carries the resolved address rather than the name, along with the account name from
  // the settings.
  EXPECT_EQ(header.target_address, "127.0.0.7");
  EXPECT_EQ(header.target_port, 80);
  EXPECT_EQ(header.account_name, "abcdef");
  // The tunnel receives the request with the absolute target cut to a path.
  EXPECT_EQ(tunnel.ReadRaw(), "GET /one HTTP/1.1\r\nHost: a.test\r\n\r\n");
  tunnel.SendRaw("first");
  EXPECT_EQ(ReadBytes(browser.fd(), 5), "first");

  // The next request while the tunnel is quiet: same host, same tunnel, no new header.
  SendText(browser.fd(), "GET http://a.test/two HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(tunnel.ReadRaw(), "GET /two HTTP/1.1\r\nHost: a.test\r\n\r\n");
  // No new tunnel connection is waiting, so the open one was reused.
  EXPECT_FALSE(tunnel.Pending());
  tunnel.Send(kEndOfResponse);  // ends the first response; the second is still due
  tunnel.SendRaw("second");
  EXPECT_EQ(ReadBytes(browser.fd(), 6), "second");

  // Another host: a new tunnel with a new header.
  SendText(browser.fd(), "GET http://b.test:81/ HTTP/1.1\r\nHost: b.test:81\r\n\r\n");
  header = tunnel.Accept();
  EXPECT_EQ(header.target_address, "127.0.0.8");
  EXPECT_EQ(header.target_port, 81);
  EXPECT_EQ(tunnel.ReadRaw(), "GET / HTTP/1.1\r\nHost: b.test:81\r\n\r\n");
  tunnel.SendRaw("third");
  tunnel.Send(kEndOfResponse);
  // Once the last pending response ends, the browser connection closes, so reading to the end
  // yields only "third".
  EXPECT_EQ(ReadUntilClosed(browser.fd()), "third");
  EXPECT_EQ(Messages(),
            (Strings{"Start HTTP Thread", "HTTP: GET /one HTTP/1.1", "HTTP: GET /two HTTP/1.1",
                     "HTTP: GET / HTTP/1.1", "Closing HTTP Thread"}));
  ServiceStats http = engine.Stats()[ServiceKind::kHttp];
  EXPECT_EQ(http.Hits, 3u);
  // Original bytes count only response payloads: 5 + 6 + 5 = 16.
  EXPECT_EQ(engine.TotalOriginal(), 16u);
}

TEST_F(HttpFixture, CompressedResponseReachesTheBrowserDecoded) {
  std::string page;
  while (page.size() < 20000) page += "<p>The quick brown fox jumps over the lazy dog.</p>\n";
  PpmEncoder encoder;
  const std::vector<uint8_t> bytes(page.begin(), page.end());
  std::vector<uint8_t> block = encoder.EncodeBlock(bytes, 6, kWebBlockBuffer);
  ASSERT_FALSE(block.empty());
  Socket browser = Connect();
  SendText(browser.fd(), kGetA);
  tunnel.Accept();
  tunnel.ReadRaw();
  // The block goes out with its length as the chunk value, and the session decodes it before
  // writing to the browser.
  tunnel.Send(static_cast<uint32_t>(block.size()), std::string(block.begin(), block.end()));
  tunnel.Send(kEndOfResponse);
  EXPECT_EQ(ReadUntilClosed(browser.fd()), page);
  Messages();
  ServiceStats http = engine.Stats()[ServiceKind::kHttp];
  EXPECT_EQ(http.OptimisedBytes, page.size());
  EXPECT_EQ(http.ReducedBytes, block.size());
  // TotalBytes counts the rewritten request, which is 13 bytes shorter than kGetA, plus the
  // decoded page.
  EXPECT_EQ(http.TotalBytes, kGetA.size() - 13 + page.size());  // "http://a.test" dropped
  EXPECT_EQ(engine.TotalOriginal(), page.size());
  EXPECT_EQ(engine.TotalOptimised(), block.size());
  auto samples = engine.DrainSamples();
  ASSERT_EQ(samples.size(), 1u);
  // One sample records the block size in a and the page size in b.
  EXPECT_EQ(samples[0].kind, 3u);
  EXPECT_EQ(samples[0].a, block.size());
  EXPECT_EQ(samples[0].b, page.size());
}

TEST_F(HttpFixture, BodyRelayNeverSwallowsAPipelinedRequest) {
  Socket browser = Connect();
  SendText(
      browser.fd(),
      "POST http://a.test/f HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhello" + kGetA);
  tunnel.Accept();
  // The body is relayed as exactly 5 bytes, and the GET that follows arrives as its own request,
  // so it was not swallowed as body.
  EXPECT_EQ(tunnel.ReadRaw(), "POST /f HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(tunnel.ReadRaw(), "hello");
  EXPECT_EQ(tunnel.ReadRaw(), "GET /one HTTP/1.1\r\nHost: a.test\r\n\r\n");
  // The trailing line end the rule exists for is relayed.
  SendText(browser.fd(),
           "POST http://a.test/g HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(tunnel.ReadRaw(), "POST /g HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\n");
  // Three body bytes follow, then a line end the Content-Length does not count.
  SendText(browser.fd(), "abc\r\n");
  std::string body = tunnel.ReadRaw();
  // The body and the extra line end may arrive in one read or in two.
  if (body == "abc") body += tunnel.ReadRaw();
  EXPECT_EQ(body, "abc\r\n");
  // There is one end marker per request: two from the first send and one from the second. No
  // payload was sent, so the browser reads nothing before the close.
  for (int i = 0; i < 3; ++i) tunnel.Send(kEndOfResponse);
  EXPECT_EQ(ReadUntilClosed(browser.fd()), "");
}

TEST_F(HttpFixture, FastHttpSwitchesNagleOffOnTheTunnelOnly) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast);
    engine.settings().Edit([&](Settings& s) { s.FastHttp = fast; });
    Socket browser = Connect();
    SendText(browser.fd(), kGetA);
    tunnel.Accept();
    tunnel.ReadRaw();
    // The engine's socket to the tunnel has the tunnel port as its peer, and its TCP_NODELAY
    // follows FastHttp.
    EXPECT_EQ(NoDelayOfSocketTo(tunnel.port()), fast);
    // The engine's socket to the browser has the browser's local port as its peer, and no delay is
    // always on.
    EXPECT_EQ(NoDelayOfSocketTo(LocalPort(browser.fd())), true);
    tunnel.Send(kEndOfResponse);
    ReadUntilClosed(browser.fd());
  }
}

TEST_F(HttpFixture, FailuresEndTheSessionWithoutAnError) {
  // No "Host:" line: no tunnel.
  Socket browser = Connect();
  // Only "Host:" counts, so no host is known and no tunnel is opened.
  SendText(browser.fd(), "GET / HTTP/1.1\r\nhost: a.test\r\n\r\n");
  EXPECT_EQ(ReadUntilClosed(browser.fd()), "");
  EXPECT_FALSE(tunnel.Pending());
  // No acceleration server: a kind-0 sample.
  engine.SetServerAddresses("", "");
  browser = Connect();
  SendText(browser.fd(), kGetA);
  EXPECT_EQ(ReadUntilClosed(browser.fd()), "");
  // Both sessions log their request line before failing.
  EXPECT_EQ(Messages(),
            (Strings{"Start HTTP Thread", "HTTP: GET / HTTP/1.1", "Closing HTTP Thread",
                     "Start HTTP Thread", "HTTP: GET /one HTTP/1.1", "Closing HTTP Thread"}));
  auto samples = engine.DrainSamples();
  ASSERT_EQ(samples.size(), 1u);
  // The failed tunnel attempt leaves one sample of kind 0.
  EXPECT_EQ(samples[0].kind, 0u);
}

}  // namespace
}  // namespace varpo
