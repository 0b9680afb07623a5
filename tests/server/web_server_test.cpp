// Web mode end to end inside one process: a browser socket -> the engine's HTTP listener -> the
// acceleration server -> an origin server on 127.0.0.2 with scripted responses.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <random>
#include <thread>

#include "../proxy/test_support.h"
#include "proxy/engine.h"
#include "proxy/tunnel.h"
#include "server/tunnel_server.h"
#include "server_harness.h"

namespace varpo::server {
namespace {

using varpo::testing::ConnectLocal;
using varpo::testing::ReadUntilClosed;
using varpo::testing::SendText;

// Builds repeating HTML link lines and cuts them to exactly size bytes.
std::string Text(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += "<li><a href=\"/doc/page" + std::to_string(i % 13) + ".html\">Section " +
            std::to_string(i) + "</a> of the manual</li>\n";
  text.resize(size);
  return text;
}

std::string Noise(size_t size) {
  // The fixed seed gives the same bytes on every run. Each char keeps the low byte of a generator
  // output, so the result does not compress.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string WithLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The scripted answer to each path; "/close" ends the connection after its answer.
std::map<std::string, std::string> Responses() {
  // Forty chunks of 0x3e8, which is 1000 bytes each, then the zero-length last chunk: 40000 body
  // bytes in all.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked += "3e8\r\n" + Text(1000) + "\r\n";
  chunked += "0\r\n\r\n";
  // /head advertises 50000 bytes but sends no body, which fits only a HEAD request. /none and
  // /same carry no body because of their status codes. /continue sends an interim 100 before the
  // real answer. /close has no length, so its body ends when the connection closes.
  return {
      {"/page", WithLength("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", Text(300000))},
      {"/image", WithLength("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", Noise(100000))},
      {"/chunked", chunked},
      {"/head", "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n"},
      {"/none", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"/same", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
      {"/continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/close", "HTTP/1.0 200 OK\r\n\r\n" + Text(70000)},
  };
}

// An origin server on 127.0.0.2 speaking just enough HTTP/1.1: keep-alive, bodies by
// Content-Length; a POST gets its body echoed.
class OriginServer {
 public:
  OriginServer() : socket_(ListenTcp("127.0.0.2", 0, &error_)), responses_(Responses()) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (WaitReadable(socket_.fd(), milliseconds(50)) != 0) continue;
        // Counted at accept, so connections() tells how many tunnels reached the origin.
        ++connections_;
        // Connections are served one at a time on this thread, so a second one waits until the
        // first ends.
        Serve(Socket(::accept(socket_.fd(), nullptr, nullptr)), stop);
      }
    });
  }
  uint16_t port() const { return LocalPort(socket_.fd()); }
  int connections() const { return connections_; }
  const std::string& Response(const std::string& path) { return responses_.at(path); }

 private:
  void Serve(Socket c, std::stop_token stop) {
    std::string in;
    char buffer[16384];
    while (!stop.stop_requested()) {
      // Bytes left from the previous request stay at the front of in, so pipelined requests are
      // handled in order.
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Two seconds with nothing to read ends the connection.
        if (WaitReadable(c.fd(), milliseconds(2000)) != 0) return;
        ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      const std::string head = in.substr(0, end + 4);
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      while (in.size() < end + 4 + length) {
        ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<size_t>(n));
      }
      const std::string body = in.substr(end + 4, length);
      in.erase(0, end + 4 + length);
      // The path is the text between the first and second spaces: "GET /page HTTP/1.1" gives
      // "/page".
      const std::string path =
          head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      // rfind at position 0 tests for a POST prefix. Any other method looks up its path, and at()
      // throws for an unknown one.
      std::string answer = head.rfind("POST", 0) == 0
                               ? WithLength("HTTP/1.1 200 OK\r\n", "echo:" + body)
                               : responses_.at(path);
      SendText(c.fd(), answer);
      // Returning closes the socket, which is what ends the HTTP/1.0 body of /close.
      if (path == "/close") return;
    }
  }

  std::string error_;
  Socket socket_;
  const std::map<std::string, std::string> responses_;
  std::atomic<int> connections_{0};
  // Destroyed first, so the thread is stopped and joined before responses_ and the socket go.
  std::jthread thread_;
};

struct WebFixture : ::testing::Test {
  WebFixture() {
    EngineOptions e = varpo::testing::FastOptions();
    e.io_timeout = e.http_silence_timeout = milliseconds(5000);
    EXPECT_TRUE(harness.Start(true, "pass01", e));
    server = harness.server.get();
    engine = harness.engine.get();
    engine->SetListenerPort(ListenerId::kHttp, 0);
    engine->SetListenerActive(ListenerId::kHttp, true);
  }
  std::string Host() { return "127.0.0.2:" + std::to_string(origin.port()); }
  // What a browser gets for one request through the proxy.
  std::string Fetch(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // Each Fetch opens a fresh browser connection and reads until the proxy closes it.
    Socket browser = ConnectLocal(engine->listener(ListenerId::kHttp).BoundPort());
    // An absolute-form URL, as a browser sends to a proxy, with the origin address in both the URL
    // and Host.
    std::string request =
        method + " http://" + Host() + path + " HTTP/1.1\r\nHost: " + Host() + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    SendText(browser.fd(), request + "\r\n" + body);
    return ReadUntilClosed(browser.fd());
  }

  // Declared before harness, so the origin outlives the engine and server during destruction.
  OriginServer origin;
  testing::ServerHarness harness;
  TunnelServer* server = nullptr;
  Engine* engine = nullptr;
};

TEST_F(WebFixture, EveryResponseFramingArrivesWhole) {
  for (const char* path :
       {"/page", "/image", "/chunked", "/none", "/same", "/continue", "/close"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Fetch("GET", path), origin.Response(path));
  }
  // HEAD is fetched on its own because /head never sends its advertised 50000-byte body.
  EXPECT_EQ(Fetch("HEAD", "/head"), origin.Response("/head"));
  const std::string upload = Text(20000);
  // /echo has no scripted answer; the POST branch answers it by echoing the body.
  EXPECT_EQ(Fetch("POST", "/echo", upload), WithLength("HTTP/1.1 200 OK\r\n", "echo:" + upload));
}

TEST_F(WebFixture, TextIsCompressedAndImagesGoRaw) {
  const std::string page = origin.Response("/page");
  EXPECT_EQ(Fetch("GET", "/page"), page);
  ServiceStats http = engine->Stats()[ServiceKind::kHttp];
  // OptimisedBytes near the page size with ReducedBytes under a quarter of it shows the HTML
  // crossed compressed.
  EXPECT_GT(http.OptimisedBytes, page.size() * 9 / 10);
  EXPECT_LT(http.ReducedBytes, page.size() / 4);
  const uint32_t reduced = http.ReducedBytes;
  const std::string image = origin.Response("/image");
  EXPECT_EQ(Fetch("GET", "/image"), image);
  http = engine->Stats()[ServiceKind::kHttp];
  EXPECT_EQ(http.ReducedBytes, reduced);  // no compressed block for the image
}

// The raw tunnel: several requests, pipelined, on one tunnel, each answer ended by the end word.
TEST_F(WebFixture, OneTunnelServesRequestAfterRequest) {
  Socket tunnel = ConnectLocal(server->port());
  // The tunnel header is built directly, without the engine: web mode, the demo account, and the
  // origin's address and port.
  TunnelHeaderFields fields{0, "127.0.0.2", "demo01", "pass01", kWebMode, origin.port()};
  TunnelHeader header = BuildTunnelHeader(fields);
  std::atomic<bool> stopped{false};
  IoContext io{milliseconds(5000), stopped};
  SendAll(io, tunnel.fd(), header.data(), static_cast<long>(header.size()));
  const std::vector<std::string> paths = {"/none", "/chunked", "/head", "/page", "/close"};
  std::string upstream;
  for (const std::string& path : paths) {
    std::string request =
        (path == "/head" ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Each request goes up as a raw block: a four-byte length word holding the request size plus
    // kRawBlockOffset, then the request bytes.
    std::string block(4, '\0');
    PutLengthWord(reinterpret_cast<uint8_t*>(block.data()),
                  static_cast<uint32_t>(request.size() + kRawBlockOffset));
    upstream += block + request;
  }
  // All five requests are sent at once, before any answer is read.
  SendText(tunnel.fd(), upstream);
  std::vector<uint8_t> buffer(kWebBlockBuffer);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string got;
    for (;;) {
      ReceiveExact(io, tunnel.fd(), buffer.data(), 4);
      const uint32_t word = GetLengthWord(buffer.data());
      // Each answer is a run of blocks closed by kEndOfResponse. A word above kRawBlockOffset
      // means a raw block of word minus the offset bytes; otherwise DecodeBlock expands a
      // compressed block of word bytes in the buffer.
      if (word == kEndOfResponse) break;
      const uint32_t wire = word > kRawBlockOffset ? word - kRawBlockOffset : word;
      ASSERT_LE(wire, buffer.size());
      ReceiveExact(io, tunnel.fd(), buffer.data(), wire);
      size_t size =
          word > kRawBlockOffset ? wire : engine->DecodeBlock(buffer.data(), wire, buffer.size());
      ASSERT_GT(size, 0u);
      got.append(buffer.begin(), buffer.begin() + static_cast<long>(size));
    }
    EXPECT_EQ(got, origin.Response(path));
  }
  // All five answers came over one origin connection, so the server kept it open between requests.
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(WebFixture, WebModeKeepsTheAccountCheckAndTheDestinationPolicy) {
  ServerOptions strict;
  strict.port = 0;
  // A second server with default options, which this test expects to refuse 127.0.0.2.
  TunnelServer public_only(strict, harness.accounts, harness.log);
  ASSERT_EQ(public_only.Start(), std::nullopt);
  struct Case {
    uint16_t port;
    const char* password;
  } cases[] = {{server->port(), "wrong1"}, {public_only.port(), "pass01"}};
  for (const Case& c : cases) {
    Socket tunnel = ConnectLocal(c.port);
    TunnelHeaderFields fields{0, "127.0.0.2", "demo01", c.password, kWebMode, origin.port()};
    TunnelHeader header = BuildTunnelHeader(fields);
    SendText(tunnel.fd(), std::string(header.begin(), header.end()));
    // Both tunnels are closed without a reply, and the origin is never contacted.
    EXPECT_EQ(ReadUntilClosed(tunnel.fd()), "");
  }
  EXPECT_EQ(origin.connections(), 0);
}

}  // namespace
}  // namespace varpo::server
