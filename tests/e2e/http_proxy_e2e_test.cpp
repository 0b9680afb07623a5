// curl as the browser (-x) fetches real files from a real HTTP server (python3 -m http.server on
// 127.0.0.2) through the HTTP listener and the acceleration server; every answer must equal a
// direct fetch byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../server/server_harness.h"
#include "child_process.h"
#include "platform/socket.h"
#include "proxy/engine.h"

namespace varpo {
namespace {

using testing::RunCommand;
namespace fs = std::filesystem;

// Makes up to 200 tries. Each try connects with a 200 ms limit and each failure sleeps 50 ms, so
// an unreachable server is given at least 10 s of sleeps before false is returned.
bool WaitForServer(const std::string& address, uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    try {
      ConnectTcp(address, port, milliseconds(200));
      return true;
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  return false;
}

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(HttpProxyE2eTest, CurlFetchesRealFilesThroughTheAccelerator) {
  testing::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "www";
  fs::create_directories(root);
  struct Source {
    const char* from;
    const char* name;
  } sources[] = {{"/usr/share/doc/bash/bashref.html", "bashref.html"},
                 {"/usr/share/doc/python3/python-policy.html", "policy.html"},
                 {"/usr/share/doc/bash/examples/shellmath/image.png", "image.png"}};
  std::vector<std::string> names;
  for (const Source& s : sources) {
    // Missing documentation is skipped, so the test runs with whatever is installed. It stops only
    // when none of the three sources exists.
    if (!fs::exists(s.from)) continue;
    fs::copy_file(s.from, root / s.name);
    names.push_back(s.name);
  }
  ASSERT_FALSE(names.empty()) << "no documentation pages installed";
  {
    // About 120,000 lines of roughly 43 bytes each, around 5 MB of repetitive text. That alone
    // exceeds the million optimised bytes checked at the end. The inner block closes the stream,
    // so the file is complete before the server serves it.
    std::ofstream big(root / "large.txt", std::ios::binary);
    for (int i = 0; i < 120000; ++i) big << "line " << i << " of a large log file, status=ok\n";
  }
  names.push_back("large.txt");

  const uint16_t web_port = FreePort();
  // No output file is given, so the server's output goes to /dev/null.
  testing::ChildProcess web({"python3", "-m", "http.server", "--bind", "127.0.0.2", "--directory",
                             root.string(), std::to_string(web_port)});
  ASSERT_TRUE(WaitForServer("127.0.0.2", web_port));

  server::testing::ServerHarness harness;
  ASSERT_TRUE(harness.Start(true, "pass01", EngineOptions{}));
  Engine& engine = *harness.engine;
  engine.SetListenerPort(ListenerId::kHttp, 0);
  engine.SetListenerActive(ListenerId::kHttp, true);
  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(engine.listener(ListenerId::kHttp).BoundPort());
  const std::string base = "http://127.0.0.2:" + std::to_string(web_port) + "/";

  // The direct fetch passes --noproxy "*", so proxy environment variables cannot route it through
  // a proxy. The extra arguments always come before the URL.
  auto fetch = [&](std::vector<std::string> extra, const std::string& url, bool via_proxy) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    if (via_proxy) {
      argv.insert(argv.end(), {"-x", proxy});
    } else {
      argv.insert(argv.end(), {"--noproxy", "*"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return RunCommand(argv);
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto through = fetch({}, base + name, true);
    EXPECT_EQ(through.exit_code, 0);
    // Comparing with == inside EXPECT_TRUE keeps a failure message to the file name instead of
    // printing both multi-megabyte bodies.
    EXPECT_TRUE(through.output == ReadFile(root / name)) << "differs: " << name;
  }
  // HEAD (headers only, without the Date line that changes) and a POST with a body.
  auto without_date = [](std::string text) {
    size_t at = text.find("Date: ");
    // Only the first Date line is removed, from "Date: " through its newline, so a "\r\n" ending
    // goes with it.
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
    return text;
  };
  EXPECT_EQ(without_date(fetch({"-I"}, base + names[0], true).output),
            without_date(fetch({"-I"}, base + names[0], false).output));
  // The empty Expect: header stops curl from sending "Expect: 100-continue" and waiting for an
  // interim reply, so the proxied and direct requests carry the same bytes.
  const std::vector<std::string> post = {"-d", std::string(5000, 'x'), "-H", "Expect:"};
  auto posted = fetch(post, base + names[0], true);
  EXPECT_EQ(posted.exit_code, 0);
  EXPECT_EQ(without_date(posted.output), without_date(fetch(post, base + names[0], false).output));

  engine.SetListenerActive(ListenerId::kHttp, false);
  harness.server->Stop();
  // The documentation pages crossed the tunnel compressed.
  ServiceStats http = engine.Stats()[ServiceKind::kHttp];
  // The large text file alone is about 5 MB. A reduced count under a third means better than 3:1
  // overall.
  EXPECT_GT(http.OptimisedBytes, 1000000u);
  EXPECT_LT(http.ReducedBytes, http.OptimisedBytes / 3);
}

}  // namespace
}  // namespace varpo
