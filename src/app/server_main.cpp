// varpo-server: the acceleration server.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/server_id.h"
#include "platform/socket.h"
#include "server/account_store.h"
#include "server/tunnel_server.h"

namespace {

// Printed as-is by --help or -h. The ranges it states are the ParseInt bounds in Serve (--order
// 1..16, --encoders 1..64, port 0..65535), so changing one means changing the other.
constexpr char kUsage[] = R"(Usage:
  varpo-server --accounts FILE [--listen ADDR:PORT] [--allow-private] [--order N] [--encoders N]
               [--no-compression]
  varpo-server add-account --accounts FILE NAME
  varpo-server id ADDRESS [--fifth N]
  varpo-server --help | --version

Serves acceleration tunnels: checks each tunnel's account, reaches its destination, unpacks the
client's bzip2 blocks and sends what comes back as PPM-compressed or raw blocks.

  --listen ADDR:PORT  where to accept tunnels (default 127.0.0.1:15001; a provider sets a
                      public address)
  --accounts FILE     the accounts file (lines "NAME HASH")
  --allow-private     let clients reach loopback, private and link-local addresses (refused by
                      default, so the server cannot be used to reach into its own network)
  --order N           PPM model order of downstream blocks, 1..16 (default 6)
  --encoders N        encoders shared by all tunnels, 1..64 (default 2)
  --no-compression    send every downstream block raw

add-account reads the 6-character password from the first line of standard input and adds the
6-character NAME to FILE, or replaces its password.

id prints the five ID numbers (and, with --fifth, another fifth number) from which a client
derives ADDRESS; enter them as "ID Data" (or "ID Advanced" for the SMTP server).

Logs one line per tunnel opened, refused and closed to standard output. SIGINT or SIGTERM closes
all tunnels and ends with exit code 0.
)";

// Command-line errors end here: the message goes to standard error with the program name in front.
// Callers return 2 as the exit code, unlike the 0 of a normal stop.
int Fail(const std::string& message) {
  std::fprintf(stderr, "varpo-server: %s\n", message.c_str());
  return 2;
}

// Accepts only text that std::stoi consumes completely and that lies in [low, high]; *out is left
// unchanged on failure. "12x" stops at used = 2 and fails. stoi throws on text with no digits or a
// value beyond int, and both cases are caught as false. stoi skips leading whitespace, so " 12"
// passes.
bool ParseInt(const std::string& text, int low, int high, int* out) {
  try {
    size_t used = 0;
    int value = std::stoi(text, &used);
    if (used != text.size() || value < low || value > high) return false;
    *out = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int PrintId(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("id needs an ADDRESS");
  int fifth = 0;
  // The only accepted forms are ADDRESS alone, with fifth left at 0, or ADDRESS --fifth N with N
  // in -100000..100000.
  if (args.size() == 3 && args[1] == "--fifth") {
    if (!ParseInt(args[2], -100000, 100000, &fifth)) return Fail("--fifth takes a number");
  } else if (args.size() != 1) {
    return Fail("usage: varpo-server id ADDRESS [--fifth N]");
  }
  auto numbers = varpo::IdNumbersForAddress(args[0], fifth);
  // An empty result from IdNumbersForAddress is the only failure, and it is reported as a
  // malformed address.
  if (!numbers) return Fail("'" + args[0] + "' is not a dotted IPv4 address");
  // The numbers are printed on one line, separated by single spaces.
  for (size_t i = 0; i < numbers->size(); ++i)
    std::printf("%s%d", i ? " " : "", (*numbers)[i]);
  std::printf("\n");
  return 0;
}

int AddAccountCommand(const std::vector<std::string>& args) {
  // Only the exact form --accounts FILE NAME is accepted.
  if (args.size() != 3 || args[0] != "--accounts")
    return Fail("usage: varpo-server add-account --accounts FILE NAME");
  std::string password;
  std::getline(std::cin, password);
  // The trailing carriage return of a CRLF line is dropped, so the same typed password gives the
  // same stored one.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto error = varpo::server::AddAccount(args[1], args[2], password);
  // The local copy is overwritten with zeros whether or not AddAccount succeeded.
  std::fill(password.begin(), password.end(), '\0');
  if (error) return Fail(*error);
  std::printf("account '%s' saved in %s\n", args[2].c_str(), args[1].c_str());
  return 0;
}

// Enough descriptors for two per tunnel.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Raises the soft open-file limit to the hard limit. A failing getrlimit or setrlimit is
  // ignored, and the server keeps the limit it had.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int Serve(const std::vector<std::string>& args) {
  varpo::server::ServerOptions options;
  std::string accounts_file;
  // Options may come in any order, and a repeated option overwrites the earlier value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but comes last falls through to the unknown-option error.
    const bool has_value = i + 1 < args.size();
    if (a == "--allow-private") {
      options.allow_private = true;
    } else if (a == "--no-compression") {
      options.compress = false;
    } else if (a == "--accounts" && has_value) {
      accounts_file = args[++i];
    } else if (a == "--listen" && has_value) {
      const std::string& where = args[++i];
      size_t colon = where.rfind(':');
      int port = 0;
      if (colon == std::string::npos || !varpo::IsDottedIPv4(where.substr(0, colon)) ||
          !ParseInt(where.substr(colon + 1), 0, 65535, &port))
        return Fail("--listen takes ADDR:PORT, e.g. 0.0.0.0:15001");
      options.listen_address = where.substr(0, colon);
      options.port = static_cast<uint16_t>(port);
    } else if (a == "--order" && has_value) {
      if (!ParseInt(args[++i], 1, 16, &options.order)) return Fail("--order takes 1..16");
    } else if (a == "--encoders" && has_value) {
      int n = 0;
      if (!ParseInt(args[++i], 1, 64, &n)) return Fail("--encoders takes 1..64");
      options.encoders = static_cast<size_t>(n);
    } else {
      return Fail("unknown or incomplete option '" + a + "' (see --help)");
    }
  }
  // --accounts is the only required option.
  if (accounts_file.empty()) return Fail("--accounts FILE is required (see --help)");

  varpo::server::AccountStore accounts;
  if (auto error = varpo::server::AccountStore::Load(accounts_file, &accounts)) return Fail(*error);
  // An empty accounts file only draws a warning, and the server still starts.
  if (accounts.size() == 0)
    std::fprintf(stderr, "varpo-server: warning: %s holds no account; add one with add-account\n",
                 accounts_file.c_str());

  // Signals are taken by sigwait below, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server starts any thread, so threads created afterwards inherit the mask.
  // The signals then stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  RaiseDescriptorLimit();

  varpo::server::ServerLog log(stdout);
  varpo::server::TunnelServer server(options, accounts, log);
  if (auto error = server.Start())
    return Fail("cannot listen on " + options.listen_address + ":" +
                std::to_string(options.port) + ": " + *error);
  log.Line("listening on " + options.listen_address + ":" + std::to_string(server.port()) +
           " with " + std::to_string(accounts.size()) + " account(s)" +
           (options.allow_private ? ", private destinations allowed" : ""));
  int signal = 0;
  // The main thread waits here for SIGINT or SIGTERM. sigwait consumes the signal, so its default
  // action never runs.
  sigwait(&signals, &signal);
  log.Line(std::string("stopping on ") + strsignal(signal));
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped. The first argument selects help, version, id or add-account, and anything
  // else is parsed as server options.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::printf("varpo-server %s\n", VARPO_VERSION);
    return 0;
  }
  // Each subcommand receives only the arguments after its own name.
  if (!args.empty() && args[0] == "id") return PrintId({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "add-account")
    return AddAccountCommand({args.begin() + 1, args.end()});
  return Serve(args);
}
