// A real browser (headless Chromium) loads a page with a style sheet, a script, an image and a
// framed document from a local HTTP server through the HTTP listener and the acceleration server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../server/server_harness.h"
#include "child_process.h"
#include "proxy/engine.h"

namespace varpo {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream iterator then starts at its end.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `command -v` exits non-zero when no chromium is on PATH, so the test is skipped rather than
// failed on such machines.
TEST(ChromiumE2eTest, PageWithAllItsResourcesLoadsThroughTheAccelerator) {
  if (testing::RunCommand({"sh", "-c", "command -v chromium"}).exit_code != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  testing::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "www";
  fs::create_directories(root);
  // copy_file throws when a source is missing, so both of bash's documentation files must be
  // installed. The manual's title is what the frame check compares against later.
  fs::copy_file("/usr/share/doc/bash/bashref.html", root / "manual.html");
  fs::copy_file("/usr/share/doc/bash/examples/shellmath/image.png", root / "image.png");
  std::ofstream(root / "style.css") << "body { background: #eef; font-family: sans-serif; }\n";
  std::ofstream(root / "app.js") << "document.addEventListener('DOMContentLoaded', () => {\n"
                                    "  document.body.dataset.script = 'ran';\n});\n";
  // Each resource records its success as a data attribute on body. The script sets data-script,
  // the image's onload sets data-image, and the frame's onload copies the framed page's title into
  // data-frame. --dump-dom then shows these attributes.
  std::ofstream(root / "index.html")
      << "<!doctype html><html><head><title>varpo</title>"
         "<link rel=stylesheet href=style.css><script src=app.js></script></head><body>"
         "<img src=image.png onload=\"document.body.dataset.image='loaded'\">"
         "<iframe src=manual.html "
         "onload=\"document.body.dataset.frame=this.contentDocument.title\"></iframe>"
         "</body></html>\n";

  const uint16_t web_port = FreePort();
  const fs::path web_log = fs::path(dir.path()) / "web.log";
  testing::ChildProcess web({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.2",
                             "--directory", root.string(), std::to_string(web_port)},
                            web_log.string());

  server::testing::ServerHarness harness;
  ASSERT_TRUE(harness.Start(true, "pass01", EngineOptions{}));
  Engine& engine = *harness.engine;
  engine.SetListenerPort(ListenerId::kHttp, 0);
  engine.SetListenerActive(ListenerId::kHttp, true);
  // The web server is only waited for after the harness has started, so its start-up overlaps with
  // the harness's.
  ASSERT_TRUE(testing::WaitForPort(web_port, std::chrono::seconds(20), "127.0.0.2"));

  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(engine.listener(ListenerId::kHttp).BoundPort());
  // The profile lives in the temporary directory and goes away with it. The virtual time budget
  // gives the onload handlers time to run before the DOM is printed.
  auto page = testing::RunCommand(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + dir.path() + "/profile", "--proxy-server=" + proxy,
       "--proxy-bypass-list=<-loopback>",  // loopback through it too
       "--virtual-time-budget=10000", "--dump-dom",
       "http://127.0.0.2:" + std::to_string(web_port) + "/index.html"});
  EXPECT_EQ(page.exit_code, 0);
  EXPECT_NE(page.output.find("data-script=\"ran\""), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("data-image=\"loaded\""), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("data-frame=\"Bash Reference Manual\""), std::string::npos)
      << page.output;

  // Every resource was asked of the web server, and the answers crossed the tunnel compressed.
  const std::string requests = ReadFile(web_log);
  // The request lines follow http.server's access log form, so each of the five paths must appear
  // with status 200.
  for (const char* path : {"/index.html", "/style.css", "/app.js", "/image.png", "/manual.html"})
    EXPECT_NE(requests.find("\"GET " + std::string(path) + " HTTP/1.1\" 200"), std::string::npos)
        << path << "\n"
        << requests;
  engine.SetListenerActive(ListenerId::kHttp, false);
  ServiceStats http = engine.Stats()[ServiceKind::kHttp];
  // At least one hit for each of the five resources.
  EXPECT_GE(http.Hits, 5u);
  EXPECT_GT(http.ReducedBytes, 0u);
  // For example, 400,000 optimised bytes pass only if fewer than 100,000 reduced bytes crossed,
  // which is better than 4:1.
  EXPECT_GT(http.OptimisedBytes, 4 * http.ReducedBytes);  // the manual compresses well
}

}  // namespace
}  // namespace varpo
