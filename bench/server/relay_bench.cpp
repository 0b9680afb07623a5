// Bytes through the relay (client engine -> acceleration server -> destination) over loopback,
// with downstream compression off and on, against a direct connection; and the server's
// downstream compression speed on one core. Real text: HTML documentation from Debian.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "../proxy/loopback_origin.h"
#include "../proxy/ratio_reporter.h"
#include "codec/ppm_encoder.h"
#include "proxy/engine.h"
#include "server_harness.h"

namespace varpo {
namespace {

// Each fetch delivers 4 MiB.
constexpr size_t kTransfer = 4 << 20;
// The source reads exactly the 8 characters of this request, without the terminating null, before
// it answers.
constexpr char kRequest[] = "RETR 1\r\n";

// Tries the two files in order and returns the first non-empty one. An empty result makes main
// exit with status 1.
std::string LoadText() {
  for (const char* path : {"/usr/share/doc/bash/bashref.html", "/usr/share/doc/bash/bash.html"}) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!text.empty()) return text;
  }
  return {};
}

const std::string& Text() {
  static const std::string text = LoadText();  // read-only after first use
  return text;
}

// A destination on 127.0.0.2 that answers each request with kTransfer bytes of the text.
struct Source : bench::LoopbackOrigin {
  // MSG_WAITALL waits for the whole request; a short read drops the connection without sending
  // anything.
  Source()
      : LoopbackOrigin("127.0.0.2", [](int fd) {
          char request[sizeof kRequest - 1];
          if (::recv(fd, request, sizeof request, MSG_WAITALL) != sizeof request) return;
          bench::SendRepeated(fd, Text(), kTransfer);
        }) {}
};

// Reads until kTransfer bytes have arrived, or until end of stream or error. It stops at kTransfer
// without waiting for the close, so a short transfer returns less.
size_t Fetch(uint16_t port, const std::string& address) {
  Socket s = ConnectTcp(address, port, milliseconds(5000));
  ::send(s.fd(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
  std::vector<char> buffer(1 << 16);
  size_t total = 0;
  while (total < kTransfer) {
    ssize_t n = ::recv(s.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

void BM_Direct(benchmark::State& state) {
  Source source;
  for (auto _ : state)
    if (Fetch(source.port(), "127.0.0.2") != kTransfer) state.SkipWithError("short transfer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// Shared by both relay runs. It starts the harness with or without compression, points the
// engine's POP3 settings at the source, opens a POP3 listener on a system-chosen port and fetches
// through it.
void Relay(benchmark::State& state, bool compress) {
  Source source;
  server::testing::ServerHarness harness;
  if (!harness.Start(true, "pass01", EngineOptions{}, compress)) {
    state.SkipWithError("server cannot listen");
    return;
  }
  Engine& engine = *harness.engine;
  engine.settings().Edit([&](Settings& s) {
    s.Pop3Server = "127.0.0.2";
    s.Pop3Port = std::to_string(source.port());
  });
  engine.SetListenerPort(ListenerId::kPop3, 0);
  engine.SetListenerActive(ListenerId::kPop3, true);
  const uint16_t port = engine.listener(ListenerId::kPop3).BoundPort();
  for (auto _ : state)
    if (Fetch(port, "127.0.0.1") != kTransfer) state.SkipWithError("short transfer");
  engine.SetListenerActive(ListenerId::kPop3, false);
  harness.server->Stop();
  ServiceStats pop3 = engine.Stats()[ServiceKind::kPop3];
  // upstream is 8 request bytes per fetch. wire removes them from TotalBytes and adds
  // ReducedBytes. With 10 iterations, 80 bytes come off, and the result is divided by 10 times 4
  // MiB delivered.
  const double upstream = static_cast<double>(state.iterations() * (sizeof kRequest - 1));
  const double wire = pop3.TotalBytes - upstream + pop3.ReducedBytes;
  state.counters["tunnel_bytes_per_delivered"] = wire / double(state.iterations() * kTransfer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_RelayRaw(benchmark::State& state) { Relay(state, false); }
void BM_RelayCompressed(benchmark::State& state) { Relay(state, true); }

// One server core compressing 64 KiB downstream blocks at the default order.
void BM_ServerEncodePerCore(benchmark::State& state) {
  // Uses the first 64 KiB of the text, or all of it when the text is shorter.
  std::vector<uint8_t> block(Text().begin(), Text().begin() + std::min<size_t>(65536, Text().size()));
  PpmEncoder encoder;
  // Order 6; DoNotOptimize keeps the encoded result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(encoder.EncodeBlock(block, 6));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerEncodePerCore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varpo

int main(int argc, char** argv) {
  // Checking the text before Initialize exits with 1 without running anything. It also fills the
  // static on the main thread before any origin thread reads it.
  if (varpo::Text().empty()) {
    std::fprintf(stderr, "relay_bench: needs /usr/share/doc/bash/bashref.html (bash-doc)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  varpo::bench::RatioReporter reporter(std::vector<std::pair<std::string, std::string>>{
      {"BM_RelayRaw", "BM_Direct"}, {"BM_RelayCompressed", "BM_Direct"},
      {"BM_RelayCompressed", "BM_RelayRaw"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
