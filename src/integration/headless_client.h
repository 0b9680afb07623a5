#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace varpo {

// The client's command line.
struct ClientOptions {
  bool headless = false;
  bool manual = false;      // "manual" in any case, or --manual
  bool switch_lan = false;  // headless: tick the LAN entry of the connection chooser
  bool help = false;
  bool version = false;
  bool configure = false;
  bool password_stdin = false;
  std::optional<std::filesystem::path> config_dir;
  uint16_t server_port = 15001;       // the acceleration server's tunnel port
  std::vector<std::string> settings;  // --configure KEY=VALUE pairs
  std::string error;                  // not empty when the command line is wrong
};

ClientOptions ParseClientArguments(const std::vector<std::string>& args);
std::string ClientUsage();

// The whole client: parses args (args[0] is the program path) and runs --help, --version,
// --configure or --headless. Returns the exit code.
int RunClient(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

}  // namespace varpo
