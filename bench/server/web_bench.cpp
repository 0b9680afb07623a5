// Web pages fetched over loopback through the HTTP listener and the acceleration server's web
// mode, against a direct fetch from the same origin; and the bytes the tunnel carried per byte
// delivered. Real pages: HTML documentation from Debian packages.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "../proxy/loopback_origin.h"
#include "../proxy/ratio_reporter.h"
#include "proxy/engine.h"
#include "server_harness.h"

namespace varpo {
namespace {

struct Page {
  std::string path;
  std::string response;
};

std::vector<Page> LoadPages() {
  std::vector<Page> pages;
  for (const char* file :
       {"/usr/share/doc/bash/bashref.html", "/usr/share/doc/python3/python-policy.html",
        "/usr/share/doc/libjs-underscore/index.html",
        "/usr/share/doc/libxslt1-dev/html/html/libxslt-xsltInternals.html",
        "/usr/share/doc/libxslt1-dev/html/html/libxslt-transform.html"}) {
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    if (body.empty()) continue;
    pages.push_back({"/" + std::to_string(pages.size()) + ".html",
                     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                     "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body});
  }
  return pages;
}

const std::vector<Page>& Pages() {
  static const std::vector<Page> pages = LoadPages();  // read-only after first use
  return pages;
}

size_t PageBytes() {
  size_t total = 0;
  for (const Page& p : Pages()) total += p.response.size();
  return total;
}

// An origin on 127.0.0.2 that answers one request per connection with the page it names.
struct Origin : bench::LoopbackOrigin {
  Origin()
      : LoopbackOrigin("127.0.0.2", [](int fd) {
          std::string head;
          char buffer[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
          }
          for (const Page& p : Pages())
            if (head.find(" " + p.path + " ") != std::string::npos)
              bench::SendRepeated(fd, p.response, p.response.size());
        }) {}
};

// Fetches every page through the proxy at address:port, or straight from the origin when
// address is the origin's; the bytes received.
size_t FetchAll(const std::string& address, uint16_t port, const std::string& host) {
  const std::string prefix = address == "127.0.0.2" ? "" : "http://" + host;
  size_t total = 0;
  std::vector<char> buffer(1 << 16);
  for (const Page& p : Pages()) {
    Socket s = ConnectTcp(address, port, milliseconds(5000));
    const std::string request =
        "GET " + prefix + p.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    ssize_t n;
    while ((n = ::recv(s.fd(), buffer.data(), buffer.size(), 0)) > 0)
      total += static_cast<size_t>(n);
  }
  return total;
}

void BM_WebDirect(benchmark::State& state) {
  Origin origin;
  const std::string host = "127.0.0.2:" + std::to_string(origin.port());
  for (auto _ : state)
    if (FetchAll("127.0.0.2", origin.port(), host) != PageBytes())
      state.SkipWithError("short transfer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PageBytes()));
}

void BM_WebAccelerated(benchmark::State& state) {
  Origin origin;
  server::testing::ServerHarness harness;
  if (!harness.Start(true, "pass01", EngineOptions{})) {
    state.SkipWithError("server cannot listen");
    return;
  }
  Engine& engine = *harness.engine;
  engine.SetListenerPort(ListenerId::kHttp, 0);
  engine.SetListenerActive(ListenerId::kHttp, true);
  const uint16_t port = engine.listener(ListenerId::kHttp).BoundPort();
  const std::string host = "127.0.0.2:" + std::to_string(origin.port());
  for (auto _ : state)
    if (FetchAll("127.0.0.1", port, host) != PageBytes()) state.SkipWithError("short transfer");
  engine.SetListenerActive(ListenerId::kHttp, false);
  harness.server->Stop();
  // TotalBytes holds the request heads, the raw downstream bytes and the decoded ones.
  const ServiceStats http = engine.Stats()[ServiceKind::kHttp];
  const double delivered = double(state.iterations()) * double(PageBytes());
  const double raw_down = delivered - http.OptimisedBytes;
  state.counters["tunnel_bytes_per_delivered"] = (raw_down + http.ReducedBytes) / delivered;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PageBytes()));
}

BENCHMARK(BM_WebDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebAccelerated)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varpo

int main(int argc, char** argv) {
  if (varpo::Pages().empty()) {
    std::fprintf(stderr, "web_bench: needs HTML documentation in /usr/share/doc (bash-doc)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  varpo::bench::RatioReporter reporter(
      std::vector<std::pair<std::string, std::string>>{{"BM_WebAccelerated", "BM_WebDirect"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
