// Web pages fetched over loopback through the HTTP listener and the acceleration server's web
// mode, against a direct fetch from the same origin; and the bytes the tunnel carried per byte
// delivered. Real pages: HTML documentation from Debian packages.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../proxy/ratio_reporter.h"
#include "proxy/engine.h"
#include "server/account_store.h"
#include "server/tunnel_server.h"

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
class Origin {
 public:
  Origin() : socket_(ListenTcp("127.0.0.2", 0, &error_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (WaitReadable(socket_.fd(), milliseconds(50)) != 0) continue;
        Socket c(::accept(socket_.fd(), nullptr, nullptr));
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
        for (const Page& p : Pages())
          if (head.find(" " + p.path + " ") != std::string::npos)
            SendAll(io_, c.fd(), p.response.data(), static_cast<long>(p.response.size()));
      }
    });
  }
  uint16_t port() const { return LocalPort(socket_.fd()); }

 private:
  std::string error_;
  Socket socket_;
  std::atomic<bool> stopped_{false};
  IoContext io_{milliseconds(5000), stopped_};
  std::jthread thread_;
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
  const auto folder = std::filesystem::temp_directory_path() / "varpo-web-bench";
  std::filesystem::create_directories(folder);
  server::AddAccount(folder / "accounts", "bench1", "bench1");
  server::AccountStore accounts;
  server::AccountStore::Load(folder / "accounts", &accounts);
  std::unique_ptr<std::FILE, decltype(&std::fclose)> log_file{std::tmpfile(), &std::fclose};
  server::ServerLog log(log_file.get());
  server::ServerOptions options;
  options.port = 0;
  options.allow_private = true;
  server::TunnelServer server(options, accounts, log);
  server.Start();
  EngineOptions engine_options;
  engine_options.tunnel_port = server.port();
  Engine engine(engine_options);
  engine.SetServicesStopped(false);
  engine.SetServerAddresses("127.0.0.1", "127.0.0.1");
  engine.settings().Edit([&](Settings& s) { s.UserName = s.Password = "bench1"; });
  engine.SetListenerPort(ListenerId::kHttp, 0);
  engine.SetListenerActive(ListenerId::kHttp, true);
  const uint16_t port = engine.listener(ListenerId::kHttp).BoundPort();
  const std::string host = "127.0.0.2:" + std::to_string(origin.port());
  for (auto _ : state)
    if (FetchAll("127.0.0.1", port, host) != PageBytes()) state.SkipWithError("short transfer");
  engine.SetListenerActive(ListenerId::kHttp, false);
  server.Stop();
  // TotalBytes holds the request heads, the raw downstream bytes and the decoded ones.
  const ServiceStats http = engine.Stats()[ServiceKind::kHttp];
  const double delivered = double(state.iterations()) * double(PageBytes());
  const double raw_down = delivered - http.OptimisedBytes;
  state.counters["tunnel_bytes_per_delivered"] = (raw_down + http.ReducedBytes) / delivered;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PageBytes()));
  std::filesystem::remove_all(folder);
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
