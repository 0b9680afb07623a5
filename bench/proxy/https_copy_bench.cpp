// Throughput of the HTTPS session's byte copying, against the same transfer over a plain
// loopback connection and through a minimal relay thread, measured in one run.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "loopback_origin.h"
#include "platform/socket.h"
#include "proxy/engine.h"
#include "ratio_reporter.h"

namespace varpo {
namespace {

// Each connection carries 32 MiB, and every benchmark reads to end of stream and checks that
// count.
constexpr size_t kTransfer = 32 << 20;

// Sends kTransfer bytes to every connection it accepts.
struct Source : bench::LoopbackOrigin {
  // Each accepted connection gets kTransfer bytes of 'x', sent from a 64 KiB string. The origin
  // serves connections one at a time, so iterations never overlap on the source side.
  Source()
      : LoopbackOrigin("127.0.0.1", [](int fd) {
          bench::SendRepeated(fd, std::string(1 << 16, 'x'), kTransfer);
        }) {}
};

// Reads until the peer closes or recv fails. The total therefore equals kTransfer only when the
// sender finished and closed, and a recv error ends the count early.
size_t Drain(int fd) {
  std::vector<char> buffer(1 << 16);
  size_t total = 0;
  ssize_t n;
  while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) total += static_cast<size_t>(n);
  return total;
}

// Baseline: the reader connects straight to the source, with nothing in between.
void BM_PlainLoopback(benchmark::State& state) {
  Source source;
  for (auto _ : state) {
    Socket s = ConnectTcp("127.0.0.1", source.port(), milliseconds(2000));
    if (Drain(s.fd()) != kTransfer) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// The same copy loop without the session around it: poll both sides, 4096 bytes per receive.
void BM_MinimalRelay4096(benchmark::State& state) {
  Source source;
  std::string error;
  Socket listener = ListenLoopback(0, &error);
  // Waiting for a client, the relay thread checks for a stop every 50 ms. It serves one client at
  // a time and opens a fresh source connection for each. The jthread is destroyed before listener
  // and source, and its destructor requests a stop and joins.
  std::jthread relay([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Socket client(::accept(listener.fd(), nullptr, nullptr));
      Socket server = ConnectTcp("127.0.0.1", source.port(), milliseconds(2000));
      char buffer[4096];
      for (;;) {
        pollfd fds[2] = {{server.fd(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
        ::poll(fds, 2, -1);
        // Events on the client side alone end the copy. If the source is readable or has hung up,
        // recv returning 0 at its end of stream also ends the copy. Leaving the scope closes both
        // sockets, so the reader's Drain sees end of stream.
        if (fds[0].revents == 0) break;
        ssize_t n = ::recv(server.fd(), buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(client.fd(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
  });
  for (auto _ : state) {
    Socket s = ConnectTcp("127.0.0.1", LocalPort(listener.fd()), milliseconds(2000));
    if (Drain(s.fd()) != kTransfer) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// Opens the HTTPS listener on a system-chosen port and, for each iteration, asks it with a CONNECT
// request to tunnel to the source.
void BM_HttpsSession(benchmark::State& state) {
  Source source;
  Engine engine;
  engine.SetServicesStopped(false);
  engine.SetListenerPort(ListenerId::kHttps, 0);
  engine.SetListenerActive(ListenerId::kHttps, true);
  const uint16_t port = engine.listener(ListenerId::kHttps).BoundPort();
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(source.port()) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    Socket s = ConnectTcp("127.0.0.1", port, milliseconds(2000));
    ::send(s.fd(), head.data(), head.size(), MSG_NOSIGNAL);
    // Drain counts everything the listener returns, so the expected total is kTransfer plus 39
    // further bytes. Only kTransfer is credited to throughput.
    if (Drain(s.fd()) != kTransfer + 39) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

BENCHMARK(BM_PlainLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinimalRelay4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varpo

// The custom main passes a RatioReporter, which prints the session's throughput against each
// baseline after the usual table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varpo::bench::RatioReporter reporter(
      std::vector<std::pair<std::string, std::string>>{{"BM_HttpsSession", "BM_PlainLoopback"},
                                                       {"BM_HttpsSession", "BM_MinimalRelay4096"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
