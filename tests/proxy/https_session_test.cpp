/*
 * Tests the HTTPS path. ReadTunnelRequest reads a CONNECT-style head from a socket into its target
 * and the "Host:" line's host, TunnelPort takes the port from the target, and every bad head
 * raises the same SessionError message. The session tests run the engine's HTTPS listener against
 * a greeting echo server. The session answers with kEstablished, connects to the Host line's host
 * at the target's port, and copies both ways until idle time-out, stop flag or close.
 */
#include <gtest/gtest.h>

#include <thread>

#include "proxy/engine.h"
#include "proxy/https_request.h"
#include "proxy/session_error.h"
#include "test_support.h"

namespace varpo {
namespace {

using testing::ConnectLocal;
using testing::ReadBytes;
using testing::ReadUntilClosed;
using testing::SendText;

// 39 bytes long, which is the count the tests read before the server's greeting.
constexpr char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";

TEST(TunnelRequestTest, HeadsAsTheBrowserSendsThem) {
  struct Case {
    std::string head;
    bool ok;
    std::string target, host;
  } cases[] = {
      {"CONNECT a.test:8443 HTTP/1.1\r\nHost: a.test:8443\r\n\r\n", true, "a.test:8443", "a.test"},
      {"CONNECT a.test HTTP/1.1\r\nHost: b.test\r\nUser-Agent: x\r\n\r\n", true, "a.test",
       "b.test"},
      {"ANYTHING t:1 HTTP/1.0\r\nhost: lower.case\r\n\r\n", true, "t:1", ""},
      {"CONNECT t:1 HTTP/1.1\r\n\r\n", true, "t:1", ""},
      {"CONNECT t:1 HTTP/1.1\r\nHost:\r\n\r\n", true, "t:1", ""},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a:0\r\n\r\n", false, "", ""},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a:x\r\n\r\n", false, "", ""},
      {std::string(16, 'M') + " t:1 HTTP/1.1\r\n\r\n", true, "t:1", ""},
      {std::string(17, 'M') + " t:1 HTTP/1.1\r\n\r\n", false, "", ""},
      {" t:1 HTTP/1.1\r\n\r\n", false, "", ""},
      {"CONNECT t:1 HTTP/1.1-with-a-long-tail\r\n\r\n", false, "", ""},
      {"CONNECT t:1 HTTP/1.1\r\nHost: a", false, "", ""},  // peer closes mid-head
  };
  Engine engine(testing::FastOptions());
  engine.SetServicesStopped(false);
  // The method is not checked and may have up to 16 characters, and "Host:" is case-sensitive and
  // may be missing or empty. A Host port of 0 or of non-digits, an empty method, a long version or
  // a cut-short head is refused.
  for (const Case& c : cases) {
    // Each row gets a fresh connected pair. Shutting down the browser's sending side makes a
    // cut-short head end in end of file rather than a wait.
    auto [browser, session] = testing::ConnectedPair();
    SendText(browser.fd(), c.head);
    ::shutdown(browser.fd(), SHUT_WR);
    try {
      TunnelRequest r = ReadTunnelRequest(engine, session.fd());
      EXPECT_TRUE(c.ok) << c.head;
      EXPECT_EQ(r.target, c.target) << c.head;
      EXPECT_EQ(r.host, c.host) << c.head;
    } catch (const SessionError& e) {
      EXPECT_FALSE(c.ok) << c.head;
      // Every refusal carries this same message.
      EXPECT_STREQ(e.what(), "Wrong Header receiving number");
    }
  }
}

TEST(TunnelRequestTest, PortOfTheTarget) {
  struct Case {
    const char* target;
    uint16_t port;
  } cases[] = {{"a.test:8443", 8443}, {"a.test", 443},    {"a.test:0", 0},
               {"a.test:", 0},        {"a.test:99x", 99}, {"a:1:2", 1}};
  // Without a colon the port is 443. After the first colon, digits are read up to the first
  // non-digit, so "99x" gives 99, "1:2" gives 1 and nothing gives 0.
  for (const Case& c : cases) EXPECT_EQ(TunnelPort(c.target), c.port) << c.target;
}

// A web server that greets first and then echoes, one connection at a time.
class GreetingEchoServer {
 public:
  // error_ is declared before socket_, so it exists when the listener is made. thread_ is declared
  // last, so it starts after socket_ exists and, being destroyed first, requests stop and joins
  // before the socket closes.
  GreetingEchoServer() : socket_(ListenLoopback(0, &error_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Only a zero result goes on to accept; otherwise the loop rechecks the stop token, so a
        // stop is noticed within one 50 ms wait.
        if (WaitReadable(socket_.fd(), milliseconds(50)) != 0) continue;
        Socket c(::accept(socket_.fd(), nullptr, nullptr));
        SendText(c.fd(), "GREETING");
        char buffer[4096];
        ssize_t n;
        // Echoes until the peer closes or a receive fails, then goes back to accept the next
        // connection.
        while ((n = ::recv(c.fd(), buffer, sizeof buffer, 0)) > 0)
          ::send(c.fd(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    });
  }
  uint16_t port() const { return LocalPort(socket_.fd()); }

 private:
  std::string error_;
  Socket socket_;
  std::jthread thread_;
};

struct HttpsSessionFixture : ::testing::Test {
  HttpsSessionFixture() : engine(Options()) {
    engine.SetServicesStopped(false);
    engine.SetListenerPort(ListenerId::kHttps, 0);
    engine.SetListenerActive(ListenerId::kHttps, true);
  }
  EngineOptions Options() {
    EngineOptions o = testing::FastOptions();
    // A 1 s idle time-out lets the idle test end quickly, while the traffic test runs longer than
    // that.
    o.https_idle_timeout = milliseconds(1000);
    o.lookup = lookup.AsLookup();
    return o;
  }
  Socket Request(const std::string& head) {
    Socket s = ConnectLocal(engine.listener(ListenerId::kHttps).BoundPort());
    SendText(s.fd(), head);
    return s;
  }
  std::string Head(const std::string& target, const std::string& host) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n";
  }
  // Every session writes exactly its start and closing lines.
  void ExpectOnlyStartAndClosingLogged() {
    engine.SetListenerActive(ListenerId::kHttps, false);  // waits for the session to end
    auto lines = engine.ActivityLines();
    // Exactly two lines, so nothing else was logged.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" Start Secure HTTP Thread"));
    EXPECT_TRUE(lines[1].ends_with(" Closing Secure HTTP Thread"));
  }

  testing::FakeLookup lookup{{{"web.test", "127.0.0.1"}}};
  GreetingEchoServer web;
  Engine engine;
};

TEST_F(HttpsSessionFixture, AnswersThenCopiesBothWaysToTheHostOfTheHostLine) {
  // The target names a host that does not resolve; the "Host:" line's host is used with the
  // target's port.
  Socket browser = Request(Head("elsewhere.test:" + std::to_string(web.port()), "web.test"));
  // 39 bytes is exactly kEstablished.
  EXPECT_EQ(ReadBytes(browser.fd(), 39), kEstablished);
  EXPECT_EQ(ReadBytes(browser.fd(), 8), "GREETING");
  for (int i = 0; i < 4; ++i) {  // traffic keeps the tunnel open past the idle time-out
    // Four rounds 300 ms apart span 1200 ms, past the 1000 ms idle time-out.
    std::this_thread::sleep_for(milliseconds(300));
    std::string payload = "ping" + std::to_string(i);
    SendText(browser.fd(), payload);
    EXPECT_EQ(ReadBytes(browser.fd(), payload.size()), payload);
  }
  // Closing the browser ends the session, which then logs its closing line.
  browser.Close();
  ExpectOnlyStartAndClosingLogged();
}

TEST_F(HttpsSessionFixture, FailuresCloseWithoutAnswer) {
  const std::string port = std::to_string(web.port());
  const std::string heads[] = {
      Head("web.test:0", "web.test"),                // port 0
      Head("web.test:" + port, "nowhere.test"),      // unresolvable
      Head("web.test:1", "web.test"),                // nobody listens
      "CONNECT web.test:" + port + " HTTP/1.1\r\n",  // browser goes silent mid-head
      "",                                            // browser says nothing at all
  };
  for (const std::string& head : heads) {
    Socket browser = Request(head);
    // No answer is sent unless the target connection succeeds, so each failure closes with no
    // bytes.
    EXPECT_EQ(ReadUntilClosed(browser.fd()), "") << head;
  }
  engine.SetListenerActive(ListenerId::kHttps, false);
  // Even failed sessions log their start and closing lines, so five heads give ten lines.
  EXPECT_EQ(engine.ActivityLines().size(), 2 * std::size(heads));
}

TEST_F(HttpsSessionFixture, IdleTunnelEndsAfterTheTimeout) {
  Socket browser = Request(Head("web.test:" + std::to_string(web.port()), "web.test"));
  // After 1 s without traffic the session closes, and the browser has received only the answer and
  // the greeting.
  EXPECT_EQ(ReadUntilClosed(browser.fd()), std::string(kEstablished) + "GREETING");
  ExpectOnlyStartAndClosingLogged();
}

TEST_F(HttpsSessionFixture, StopFlagEndsTheSessionAtItsNextTransfer) {
  Socket browser = Request(Head("web.test:" + std::to_string(web.port()), "web.test"));
  // 47 = 39 for the answer plus 8 for "GREETING".
  EXPECT_EQ(ReadBytes(browser.fd(), 47), std::string(kEstablished) + "GREETING");
  // The flag is checked at the next transfer, so the session ends when "data" arrives.
  engine.SetServicesStopped(true);
  SendText(browser.fd(), "data");
  EXPECT_EQ(ReadUntilClosed(browser.fd()), "");  // nothing was forwarded or echoed
  ExpectOnlyStartAndClosingLogged();
}

}  // namespace
}  // namespace varpo
