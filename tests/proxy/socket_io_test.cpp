/*
 * Tests the blocking transfer helpers SendAll and ReceiveExact over loopback TCP pairs, and the
 * readiness waits. Each failure is checked through the text of the SessionError it throws. The
 * checks cover zero-length calls, timeouts, peer close and reset, a local shutdown, the shared
 * stop flag, and large transfers that must be finished from partial sends and receives.
 */
#include "proxy/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "proxy/session_error.h"
#include "test_support.h"

namespace varpo {
namespace {

using testing::ConnectedPair;

// Returns the text of a thrown SessionError, or "" if the transfer finished; any other exception
// passes through to the test.
std::string ErrorText(const std::function<void()>& transfer) {
  try {
    transfer();
  } catch (const SessionError& e) {
    return e.what();
  }
  return "";
}

struct IoFixture : ::testing::Test {
  std::atomic<bool> stopped{false};
  // 200 ms keeps the timeout cases short.
  IoContext io{milliseconds(200), stopped};
};

// Zero or negative lengths return before the descriptor is used, so -1 is never passed to the
// system.
TEST_F(IoFixture, ZeroLengthReturnsAtOnceWithoutTouchingTheSocket) {
  char byte = 0;
  EXPECT_NO_THROW(SendAll(io, -1, &byte, 0));
  EXPECT_NO_THROW(ReceiveExact(io, -1, &byte, 0));
  EXPECT_NO_THROW(SendAll(io, -1, &byte, -5));
}

TEST_F(IoFixture, FailuresRaiseTheirTexts) {
  struct Case {
    const char* name;
    std::function<std::string(IoContext&)> run;
    const char* text;
  } cases[] = {
      {"silent peer",
       [](IoContext& io) {
         auto [a, b] = ConnectedPair();
         char buf[4];
         return ErrorText([&] { ReceiveExact(io, a.fd(), buf, 4); });
       },
       "Read Timeout from stream"},
      {"peer closed",
       [](IoContext& io) {
         auto [a, b] = ConnectedPair();
         // An orderly close makes recv return 0, which is reported as a closed stream.
         b.Close();
         char buf[4];
         return ErrorText([&] { ReceiveExact(io, a.fd(), buf, 4); });
       },
       "Closed tcp/ip stream over receiving"},
      {"peer reset",
       [](IoContext& io) {
         auto [a, b] = ConnectedPair();
         // Linger on with a zero timeout makes close send a reset instead of a normal close, so
         // the receive sees an error rather than end of stream.
         linger hard{1, 0};
         ::setsockopt(b.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         b.Close();
         char buf[4];
         return ErrorText([&] { ReceiveExact(io, a.fd(), buf, 4); });
       },
       "Error on tcp/ip stream over receiving"},
      {"own side shut down",
       [](IoContext& io) {
         auto [a, b] = ConnectedPair();
         ::shutdown(a.fd(), SHUT_WR);
         return ErrorText([&] { SendAll(io, a.fd(), "x", 1); });
       },
       "Error on tcp/ip stream over send"},
      {"peer never reads",
       [](IoContext& io) {
         auto [a, b] = ConnectedPair();
         // 64 MiB is far more than the socket buffers hold while b never reads, so the send stalls
         // until the 200 ms timeout.
         std::vector<char> big(64 << 20);
         return ErrorText([&] { SendAll(io, a.fd(), big.data(), static_cast<long>(big.size())); });
       },
       "Write Timeout Socket"},
  };
  for (auto& c : cases) EXPECT_EQ(c.run(io), c.text) << c.name;
}

TEST_F(IoFixture, StopFlagLetsOneTransferHappenThenCountsAsClosed) {
  auto [a, b] = ConnectedPair();
  // With the flag set before the calls, each transfer still moves its data (b reads "abc", and
  // "xyz" is received) but then reports a closed stream.
  stopped = true;
  EXPECT_EQ(ErrorText([&] { SendAll(io, a.fd(), "abc", 3); }), "Closed tcp/ip stream over send");
  EXPECT_EQ(testing::ReadBytes(b.fd(), 3), "abc");

  testing::SendText(b.fd(), "xyz");
  char buf[3];
  EXPECT_EQ(ErrorText([&] { ReceiveExact(io, a.fd(), buf, 3); }),
            "Closed tcp/ip stream over receiving");
}

TEST_F(IoFixture, LargeTransfersArriveWholeAndInOrder) {
  auto [a, b] = ConnectedPair();
  int small = 4096;
  ::setsockopt(a.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);  // forces partial sends
  // 3 MiB filled by iota, whose byte values wrap every 256, so lost or reordered pieces change the
  // comparison.
  std::vector<unsigned char> data(3 << 20);
  std::iota(data.begin(), data.end(), 0);
  IoContext slow{milliseconds(5000), stopped};
  std::jthread sender([&] { SendAll(slow, a.fd(), data.data(), static_cast<long>(data.size())); });
  std::vector<unsigned char> received(data.size());
  // Small pieces so that receives, too, come back partial.
  for (size_t at = 0; at < received.size(); at += 1000)
    ReceiveExact(slow, b.fd(), received.data() + at,
                 static_cast<long>(std::min<size_t>(1000, received.size() - at)));
  sender.join();
  EXPECT_EQ(received, data);
}

TEST(WaitTest, ReadinessAndTimeouts) {
  auto [a, b] = ConnectedPair();
  // These tests take -1 as not ready before the timeout and 0 as ready: a fresh pair has nothing
  // to read but can be written at once.
  EXPECT_EQ(PollReadable(a.fd()), -1);
  EXPECT_EQ(WaitReadable(a.fd(), milliseconds(50)), -1);
  EXPECT_EQ(WaitWritable(a.fd(), milliseconds(50)), 0);
  testing::SendText(b.fd(), "x");
  EXPECT_EQ(WaitReadable(a.fd(), milliseconds(1000)), 0);
  EXPECT_EQ(PollReadable(a.fd()), 0);
}

}  // namespace
}  // namespace varpo
