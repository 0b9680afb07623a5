/*
 * Tests the Listener on its own and through the Engine: reuse of idle worker threads, switching
 * off while sessions are blocked, counting POP3 hits as created threads, and the log line when the
 * port is taken. Each Listener gets a name, a port (0 lets the system pick one, read back with
 * BoundPort), a handler run once per accepted connection with its SessionContext, and a callback
 * that these tests use to count new worker threads. Activate returns std::nullopt on success, and
 * Deactivate is expected to end running handlers before the test checks what they recorded.
 */
#include "proxy/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy/engine.h"
#include "proxy/session_error.h"
#include "test_support.h"

namespace varpo {
namespace {

using testing::ConnectLocal;
using testing::ReadUntilClosed;

// Polls every 2 ms with no deadline, so a condition that never becomes true hangs the test instead
// of failing it.
void WaitFor(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(milliseconds(2));
}

// A thread is created only when no idle one is waiting: three sessions in a row share one thread,
// two overlapping sessions need a second, and a later single session reuses one of the two.
TEST(ListenerTest, WaitingThreadsServeLaterConnections) {
  std::atomic<int> created{0}, started{0};
  std::atomic<bool> stopped{false};
  IoContext io{milliseconds(5000), stopped};
  Listener listener(
      "POP3Server", 0,
      [&](SessionContext& c) {
        ++started;
        char byte;
        // Blocks the handler until the client sends its byte, so the session stays open for as
        // long as the test wants; the 5000 ms context timeout bounds the wait.
        ReceiveExact(io, c.ClientFd(), &byte, 1);
        testing::SendText(c.ClientFd(), "+OK\r\n");
      },
      [&] { ++created; });
  ASSERT_EQ(listener.Activate(), std::nullopt);
  const uint16_t port = listener.BoundPort();

  for (int i = 0; i < 3; ++i) {  // one after another: one thread
    Socket s = ConnectLocal(port);
    testing::SendText(s.fd(), "x");
    EXPECT_EQ(ReadUntilClosed(s.fd()), "+OK\r\n");
  }
  EXPECT_EQ(created, 1);

  Socket a = ConnectLocal(port), b = ConnectLocal(port);  // overlapping: a second thread
  // Three earlier sessions plus two now gives 5, and the count only reaches 5 while both new
  // handlers run at once, which forces the second thread.
  WaitFor([&] { return started == 5; });
  testing::SendText(a.fd(), "x");
  testing::SendText(b.fd(), "x");
  EXPECT_EQ(ReadUntilClosed(a.fd()), "+OK\r\n");
  EXPECT_EQ(ReadUntilClosed(b.fd()), "+OK\r\n");
  EXPECT_EQ(created, 2);

  Socket c = ConnectLocal(port);  // both threads wait now; no new one
  testing::SendText(c.fd(), "x");
  EXPECT_EQ(ReadUntilClosed(c.fd()), "+OK\r\n");
  EXPECT_EQ(created, 2);
}

TEST(ListenerTest, SwitchOffEndsRunningSessionsAndTheirOtherConnections) {
  std::string error;
  Socket upstream_listener = ListenLoopback(0, &error);
  std::atomic<bool> stopped{false};
  // The timeout is kept out of reach so that only Deactivate can end the receives below.
  IoContext io{milliseconds(60000), stopped};  // far longer than the test may take
  std::atomic<int> running{0};
  std::mutex texts_mutex;
  std::vector<std::string> texts;
  Listener listener("HTTPS", 0, [&](SessionContext& c) {
    Socket upstream = ConnectLocal(LocalPort(upstream_listener.fd()));
    // Registers the upstream socket with the session, so switching off closes it as well as the
    // client connection; the returned handle is kept for the handler's lifetime.
    auto tracked = c.Track(upstream.fd());
    char byte;
    // One session waits on its client, the next on its other connection.
    int fd = running++ == 0 ? c.ClientFd() : upstream.fd();
    try {
      ReceiveExact(io, fd, &byte, 1);
    } catch (const SessionError& e) {
      std::lock_guard lock(texts_mutex);
      texts.push_back(e.what());
    }
  });
  ASSERT_EQ(listener.Activate(), std::nullopt);
  const uint16_t port = listener.BoundPort();
  Socket a = ConnectLocal(port);
  // Both sessions must be blocked in ReceiveExact before Deactivate, otherwise fewer errors would
  // be recorded.
  WaitFor([&] { return running == 1; });
  Socket b = ConnectLocal(port);
  WaitFor([&] { return running == 2; });

  listener.Deactivate();
  EXPECT_FALSE(listener.Active());
  // Checked straight after Deactivate, so both handlers must already have caught their
  // SessionError by the time it returns.
  EXPECT_EQ(texts, (std::vector<std::string>(2, "Closed tcp/ip stream over receiving")));
  EXPECT_EQ(ReadUntilClosed(a.fd()), "");
  EXPECT_EQ(ReadUntilClosed(b.fd()), "");
  // A new connection is refused once the listener is off.
  EXPECT_THROW(ConnectLocal(port), ConnectError);
}

// Three connections one after another reuse one thread, and Hits follows created threads rather
// than connections, so it stays at 1.
TEST(EngineListenerTest, RelayListenersCountCreatedThreadsAsHits) {
  Engine engine(testing::FastOptions());
  engine.SetServicesStopped(false);
  engine.SetListenerPort(ListenerId::kPop3, 0);
  engine.SetListenerActive(ListenerId::kPop3, true);
  ASSERT_TRUE(engine.ListenerActive(ListenerId::kPop3));
  const uint16_t port = engine.listener(ListenerId::kPop3).BoundPort();
  for (int i = 0; i < 3; ++i) {
    Socket s = ConnectLocal(port);
    ReadUntilClosed(s.fd());  // no acceleration server configured: the session ends
  }
  EXPECT_EQ(engine.Stats()[ServiceKind::kPop3].Hits, 1u);
  engine.SetListenerActive(ListenerId::kPop3, false);
  EXPECT_FALSE(engine.ListenerActive(ListenerId::kPop3));
}

TEST(EngineListenerTest, PortInUseLeavesTheListenerOffAndSaysWhy) {
  std::string error;
  // Holding this listening socket keeps the port busy, so the Engine's own listen on it fails.
  Socket taken = ListenLoopback(0, &error);
  const uint16_t port = LocalPort(taken.fd());
  Engine engine;
  engine.SetListenerPort(ListenerId::kHttps, port);
  engine.SetListenerActive(ListenerId::kHttps, true);
  // The failure leaves the listener off and adds exactly one activity line that names the service,
  // the address and the system's error text.
  EXPECT_FALSE(engine.ListenerActive(ListenerId::kHttps));
  auto lines = engine.ActivityLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HTTPS: cannot listen on 127.0.0.1:" + std::to_string(port) +
                          ": Address already in use"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace varpo
