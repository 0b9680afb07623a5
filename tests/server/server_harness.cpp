/*
 * Builds an in-process test setup. A temporary folder holds an account file with demo01, a
 * TunnelServer listens on a free port and logs to an anonymous temporary file, and an Engine
 * reaches that server through 127.0.0.1. The constructor stores and loads the account, and Start
 * must run before the engine or server exist. The destructor drops the engine before stopping the
 * server.
 */
#include "server_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace varpo::server::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varpo-srv-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so the pattern must be writable.
  path = ::mkdtemp(pattern.data());
}

TempFolder::~TempFolder() { std::filesystem::remove_all(path); }

ServerHarness::ServerHarness() {
  // Both calls return an empty optional on success, so accounts_ready is true only when both
  // succeed.
  accounts_ready = !AddAccount(dir.path / "accounts", "demo01", "pass01") &&
                   !AccountStore::Load(dir.path / "accounts", &accounts);
}

ServerHarness::~ServerHarness() {
  engine.reset();  // its sessions end before the server goes
  if (server) server->Stop();
}

bool ServerHarness::Start(bool allow_private, const std::string& password,
                          EngineOptions engine_options, bool compress) {
  if (!accounts_ready) return false;
  ServerOptions options;
  // Port 0 lets the server pick a free port, which Start reads back for the engine.
  options.port = 0;
  options.allow_private = allow_private;
  options.compress = compress;
  server = std::make_unique<TunnelServer>(options, accounts, log);
  // A non-empty result from Start is an error.
  if (server->Start()) return false;
  engine_options.tunnel_port = server->port();
  engine = std::make_unique<Engine>(engine_options);
  engine->SetServicesStopped(false);
  engine->SetServerAddresses("127.0.0.1", "127.0.0.1");
  engine->settings().Edit([&](Settings& s) {
    s.UserName = "demo01";
    s.Password = password;
  });
  return true;
}

std::string ServerHarness::ReadLog() {
  // pread leaves the stream's position alone while the server's sessions still write.
  const int fd = ::fileno(log_file.get());
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Each pread starts at the number of bytes already collected, so the loop stops at the file's
  // current end.
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

bool ServerHarness::WaitForLog(std::string_view text) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ServerHarness::StopAndReadLog() {
  server->Stop();
  return ReadLog();
}

}  // namespace varpo::server::testing
