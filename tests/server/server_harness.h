#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/engine.h"
#include "server/account_store.h"
#include "server/tunnel_server.h"

namespace varpo::server::testing {

// A temporary folder, removed with its contents.
struct TempFolder {
  TempFolder();
  ~TempFolder();
  std::filesystem::path path;
};

// An acceleration server with the account demo01 / pass01 and its log in a temporary file, and
// a client engine whose tunnels reach it. The test configures the engine's services.
struct ServerHarness {
  ServerHarness();
  ~ServerHarness();

  // Starts the server, then an engine that logs in with password; false when the account could
  // not be stored or the server cannot listen.
  bool Start(bool allow_private, const std::string& password, EngineOptions engine_options,
             bool compress = true);
  // Everything the server has logged so far.
  std::string ReadLog();
  // Waits, up to ten seconds, until the log holds text.
  bool WaitForLog(std::string_view text);
  // Stops the server and returns everything it logged.
  std::string StopAndReadLog();

  TempFolder dir;
  AccountStore accounts;
  bool accounts_ready = false;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> log_file{std::tmpfile(), &std::fclose};
  ServerLog log{log_file.get()};
  std::unique_ptr<TunnelServer> server;
  std::unique_ptr<Engine> engine;
};

}  // namespace varpo::server::testing
