// A real TLS client (curl) reaches a real TLS server (openssl s_server) through the HTTPS
// listener.

#include <gtest/gtest.h>

#include "child_process.h"
#include "proxy/engine.h"

namespace varpo {
namespace {

using testing::RunCommand;

TEST(HttpsTunnelE2eTest, CurlFetchesAPageThroughTheListener) {
  testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // -nodes leaves the key without a passphrase, so s_server can load it without asking. The CN
  // localhost matches the host in the URL below.
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=localhost"})
                .exit_code,
            0);
  const uint16_t tls_port = FreePort();
  // -www makes s_server answer a GET with a status page that lists its ciphers. The output check
  // below looks for that page.
  testing::ChildProcess tls_server({"openssl", "s_server", "-accept", std::to_string(tls_port),
                                    "-cert", cert, "-key", key, "-www", "-quiet"});
  ASSERT_TRUE(testing::WaitForPort(tls_port, std::chrono::seconds(20)));

  Engine engine;
  engine.SetServicesStopped(false);
  engine.SetListenerPort(ListenerId::kHttps, 0);
  engine.SetListenerActive(ListenerId::kHttps, true);
  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(engine.listener(ListenerId::kHttps).BoundPort());
  const std::string url = "https://localhost:" + std::to_string(tls_port) + "/";

  // -k accepts the self-signed certificate, and --proxytunnel makes curl send CONNECT to the
  // listener. -w appends a newline, the CONNECT reply code and the final HTTP status, so "\n200
  // 200" means both steps succeeded.
  auto result = RunCommand({"curl", "-sS", "--max-time", "30", "-k", "--proxytunnel", "-x", proxy,
                            "-w", "\n%{http_connect} %{http_code}", url});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.output.find("Ciphers supported in s_server binary"), std::string::npos)
      << result.output;
  EXPECT_TRUE(result.output.ends_with("\n200 200")) << result.output;

  engine.SetListenerActive(ListenerId::kHttps, false);
  auto lines = engine.ActivityLines();
  // Exactly two activity lines are expected after switching off; the last one reports the HTTPS
  // thread closing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("Closing Secure HTTP Thread"));
}

}  // namespace
}  // namespace varpo
