/*
 * Runs the client without a window. After parsing the command line, it either edits and saves the
 * settings from KEY=VALUE pairs or runs the service until SIGINT or SIGTERM. Both paths open the
 * per-run files through OpenClientFiles, whose settings object points into its own SecretBox. The
 * headless run loads the program values and settings into the Engine. ServiceControl then starts
 * the service, with HeadlessPrompts answering its questions. While it runs, the activity log is
 * polled onto standard output. On a signal, the service is stopped before the settings and byte
 * totals are saved. Exit codes are 0, 1 for failure, 2 for usage and 3 for an unconfigured
 * account.
 */
#include "integration/headless_client.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "config/program_values.h"
#include "config/server_id.h"
#include "config/settings_files.h"
#include "integration/browser_proxy.h"
#include "integration/internet_settings.h"
#include "integration/service_control.h"
#include "platform/client_paths.h"
#include "platform/desktop_proxy.h"
#include "platform/file_io.h"
#include "proxy/engine.h"

namespace varpo {

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNotConfigured = 3;
constexpr int kExitFailure = 1;
// Each wait for a signal lasts at most this long, so new activity lines appear within about this
// delay.
constexpr auto kPollInterval = std::chrono::milliseconds(200);

constexpr const char* kWelcomeText =
    "Welcome and thank you for installing VARPO product. Now you need to configure the programme "
    "to receive a username, password and server ID data from VARPO's technician. You must add "
    "these to configuration panel. Please contact our web page if you have not received this "
    "information.";

// The headless answers to the prompts: texts go to out, the chooser keeps what it proposes
// (every connection found, and the LAN only with --switch-lan).
class HeadlessPrompts : public Prompts {
 public:
  HeadlessPrompts(std::ostream& out, bool switch_lan) : out_(out), switch_lan_(switch_lan) {}
  void ShowWelcome() override { out_ << kWelcomeText << "\n"; }
  // Only records the request; RunHeadless then saves the settings and prints how to configure
  // instead of showing a dialog.
  void ShowConfiguration() override { configuration_requested_ = true; }
  ChooserAnswer ChooseConnections(const ChooserRequest& request) override {
    ChooserAnswer answer{{}, true};
    for (const ChooserEntry& e : request.connections) {
      // The LAN entry is ticked only with --switch-lan; every other connection keeps the tick the
      // chooser proposed.
      bool tick = e.text == kLanEntry ? switch_lan_ : e.ticked;
      answer.ticks.push_back(tick);
      if (tick) out_ << "Switching the proxy of: " << e.text << "\n";
    }
    return answer;
  }
  void ShowMessage(std::string_view text) override { out_ << text << "\n"; }
  // Every confirmation is answered yes, since no one is there to ask.
  bool Confirm(std::string_view) override { return true; }
  bool configuration_requested() const { return configuration_requested_; }

 private:
  std::ostream& out_;
  bool switch_lan_;
  bool configuration_requested_ = false;
};

// The --configure keys.
using Setter = std::function<bool(Settings&, const std::string&)>;

// getline drops an empty last field, so a trailing comma adds it back: "1,2,3,4," gives five
// parts, the last one empty, and the empty text gives none.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  if (!text.empty() && text.back() == ',') parts.push_back("");
  return parts;
}

Setter Text(std::string Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    s.*field = v;
    return true;
  };
}

Setter Flag(bool Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    // Accepts 1, 0, on and off; any other value refuses the pair.
    if (v != "1" && v != "0" && v != "on" && v != "off") return false;
    s.*field = v == "1" || v == "on";
    return true;
  };
}

Setter IdNumbers(std::array<std::string, 5> Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    auto parts = SplitCommas(v);
    // Exactly five parts are required; they are stored as texts without checking that they are ID
    // numbers.
    if (parts.size() != 5) return false;
    std::copy(parts.begin(), parts.end(), (s.*field).begin());
    return true;
  };
}

// The five ID numbers that lead to a server address (with 0 as the fifth number).
Setter AddressIds(std::array<std::string, 5> Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    auto id = IdNumbersForAddress(v);
    if (!id) return false;
    for (size_t i = 0; i < id->size(); ++i) (s.*field)[i] = std::to_string((*id)[i]);
    return true;
  };
}

const std::map<std::string, Setter>& ConfigureKeys() {
  // Built once on first use; its sorted order is also the order in which ClientUsage prints the
  // keys. The password has no key, so it never comes from the command line.
  static const std::map<std::string, Setter> keys = {
      {"id", IdNumbers(&Settings::IdData)},
      {"advanced-id", IdNumbers(&Settings::IdAdvanced)},
      {"server", AddressIds(&Settings::IdData)},
      {"advanced-server", AddressIds(&Settings::IdAdvanced)},
      {"user", Text(&Settings::UserName)},
      {"http-port", Text(&Settings::HttpPort)},
      {"https-port", Text(&Settings::HttpsPort)},
      {"pop3-server", Text(&Settings::Pop3Server)},
      {"pop3-port", Text(&Settings::Pop3Port)},
      {"imap-server", Text(&Settings::ImapServer)},
      {"imap-port", Text(&Settings::ImapPort)},
      {"smtp-server", Text(&Settings::SmtpServer)},
      {"smtp-port", Text(&Settings::SmtpPort)},
      {"nntp-server", Text(&Settings::NntpServer)},
      {"nntp-port", Text(&Settings::NntpPort)},
      {"uip-server", Text(&Settings::UipServer)},
      {"uip-port", Text(&Settings::UipPort)},
      {"dns-cache", Flag(&Settings::DnsCache)},
      {"fast-http", Flag(&Settings::FastHttp)},
      {"optimise-https", Flag(&Settings::OptimiseHttps)},
      {"language",
       [](Settings& s, const std::string& v) {
         // Only one of the five letters passes; LanguageFromLine maps the four other than E.
         if (v.size() != 1 || std::string("ESCBD").find(v) == std::string::npos) return false;
         s.Lang = v == "E" ? Language::kEnglish : LanguageFromLine(v);
         return true;
       }},
      {"direct",
       [](Settings& s, const std::string& v) {
         // "direct=" gives an empty list, which SaveSettings does not write, so the old
         // direct-list file stays as it is.
         s.DirectList = SplitCommas(v);
         return true;
       }},
  };
  return keys;
}

// The files and stores of one client run. Not movable: settings points at box.
struct ClientFiles {
  ClientFiles() = default;
  ClientFiles(const ClientFiles&) = delete;
  ClientFiles& operator=(const ClientFiles&) = delete;

  ClientPaths paths;
  std::optional<SecretBox> box;
  std::optional<RegistryStore> store;
  std::optional<SettingsFiles> settings;
};

// The record is returned behind a unique_ptr, so box keeps its address for the pointer that
// settings holds.
std::unique_ptr<ClientFiles> OpenClientFiles(const std::string& program,
                                             const ClientOptions& options, std::ostream& err) {
  auto owned = std::make_unique<ClientFiles>();
  ClientFiles& files = *owned;
  std::filesystem::path exe = ExecutablePath();
  // When the executable path is unknown, the program name from the command line is used to locate
  // the folders.
  if (exe.empty()) exe = program;
  files.paths = ResolveClientPaths(exe, options.config_dir, UserEnvironment::FromProcess());
  for (const auto& folder : {files.paths.config_folder, files.paths.settings_folder}) {
    // Both folders must exist before anything is opened; a failure ends the run with no files
    // open.
    if (auto error = EnsureFolder(folder)) {
      err << "varpo: " << *error << "\n";
      return nullptr;
    }
  }
  std::string error;
  files.box = SecretBox::Open(files.paths.KeyFile(), &error);
  // A missing key only warns: the run goes on with a null box, so protected passwords are not read
  // and a new password is not saved.
  if (!files.box) err << "varpo: " << error << "; the password cannot be read or saved\n";
  files.store.emplace(files.paths.config_folder);
  files.settings.emplace(files.paths.SettingsFile(), files.paths.DirectListFile(),
                         files.box ? &*files.box : nullptr);
  return owned;
}

void PrintHowToConfigure(const ClientFiles& files, const Settings& settings, std::ostream& out) {
  out << "The account is not configured:\n";
  for (const std::string& problem : AccountProblems(settings)) out << "  - " << problem << "\n";
  std::string dir = files.paths.config_folder.string();
  out << "Configure it with the data from your provider, for example:\n"
      << "  printf '%s\\n' PASSWORD | varpo --config-dir " << dir
      << " --configure --password-stdin user=NAME id=N1,N2,N3,N4,N5\n"
      << "(more keys: varpo --help), or edit " << files.paths.SettingsFile().string()
      << ": line 5 the user name, line 6 the password (6 characters, stored protected at the"
      << " next run), lines 1 to 4 and 19 the five ID numbers.\n";
}

// The current settings are loaded first, so only the named keys change.
int RunConfigure(const ClientOptions& options, const std::string& program, std::istream& in,
                 std::ostream& out, std::ostream& err) {
  auto files = OpenClientFiles(program, options, err);
  if (!files) return kExitFailure;
  Settings settings;
  for (const auto& note : files->settings->LoadSettings(settings)) err << "varpo: " << note << "\n";
  // Pairs are applied in command-line order, so a later pair for the same key wins; the first bad
  // pair returns before anything is saved.
  for (const std::string& pair : options.settings) {
    size_t equals = pair.find('=');
    auto key = ConfigureKeys().find(pair.substr(0, equals));
    if (equals == std::string::npos || key == ConfigureKeys().end() ||
        !key->second(settings, pair.substr(equals + 1))) {
      err << "varpo: cannot set '" << pair << "' (see varpo --help)\n";
      return kExitUsage;
    }
  }
  if (options.password_stdin) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    settings.Password = line;
  }
  // A save that is refused for a line break, or a password left unsaved without a key, fails the
  // run.
  if (auto problem = files->settings->SaveSettings(settings)) {
    err << "varpo: " << *problem << "\n";
    return kExitFailure;
  }
  out << "Saved " << files->paths.SettingsFile().string() << "\n";
  // The save counts as a success even when the account is still incomplete; the missing items are
  // only listed.
  for (const std::string& problem : AccountProblems(settings))
    out << "Still missing: " << problem << "\n";
  return 0;
}

int RunHeadless(const ClientOptions& options, const std::string& program, std::ostream& out,
                std::ostream& err) {
  // SIGINT and SIGTERM are taken by sigtimedwait below; blocked before any thread starts, so
  // every thread inherits the mask and no handler is needed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto files = OpenClientFiles(program, options, err);
  if (!files) return kExitFailure;
  out << "Settings file: " << files->paths.SettingsFile().string() << "\n"
      << "Registry store: " << files->store->StoreFile().string() << "\n";

  EngineOptions engine_options;
  engine_options.tunnel_port = options.server_port;
  Engine engine(engine_options);
  DesktopProxy desktop;
  InternetSettings internet(*files->store, &desktop);
  BrowserProxy browser(*files->store, internet,
                       [&engine](std::string_view line) { engine.LogActivity(line); });
  HeadlessPrompts prompts(out, options.switch_lan);
  ServiceControl service(engine, *files->store, browser, prompts,
                         SystemServicePlatform(files->paths.config_folder), options.manual);

  // Read before the service starts, so the saved title is the one in place before any marking.
  browser.CaptureBrowserTitle();
  // The first run creates the install stamp and zero totals; registry errors leave zeros.
  ProgramValues values = LoadProgramValues(*files->store, std::chrono::system_clock::now());
  engine.SetInstallStamp(values.install_stamp);
  engine.SetTotals(values.total_original, values.total_optimised);
  Settings settings;
  for (const auto& note : files->settings->LoadSettings(settings)) err << "varpo: " << note << "\n";
  // Replace also mirrors DnsCache and FastHttp into the holder's atomics.
  engine.settings().Replace(settings);

  service.StartService();
  if (!service.ServiceStarted()) {
    // Only a start that asked for the configuration dialog counts as unconfigured; any other
    // refusal is a plain failure.
    if (prompts.configuration_requested()) {
      // As after the configuration dialog: the file is saved, here so that it can be edited.
      if (auto problem = files->settings->SaveSettings(engine.settings().Copy()))
        err << "varpo: " << *problem << "\n";
      PrintHowToConfigure(*files, engine.settings().Copy(), out);
      return kExitNotConfigured;
    }
    err << "varpo: the service could not be started\n";
    return kExitFailure;
  }
  engine.LogActivity("Varpo client running ...");
  // Indexed by ListenerId, so this order must match that enum's order.
  constexpr const char* kServiceNames[kListenerCount] = {"POP3",  "IMAP", "SMTP", "HTTP",
                                                         "HTTPS", "NNTP", "UIP"};
  for (int i = 0; i < kListenerCount; ++i) {
    Listener& l = engine.listener(static_cast<ListenerId>(i));
    // Listeners that are not active are skipped.
    if (l.Active()) out << kServiceNames[i] << " listening on 127.0.0.1:" << l.BoundPort() << "\n";
  }
  out << "Acceleration server " << engine.ServerAddress() << ":" << engine.options().tunnel_port
      << (service.ManualMode() ? " (manual mode: browser settings untouched)" : "") << "\n";

  size_t printed = 0;
  auto print_new_lines = [&] {
    std::vector<std::string> lines = engine.ActivityLines();
    // If the log shrank below what was already printed, printing starts again from its first line.
    if (lines.size() < printed) printed = 0;  // the log was emptied
    for (size_t i = printed; i < lines.size(); ++i) out << lines[i] << "\n";
    printed = lines.size();
    out.flush();
  };
  for (;;) {
    print_new_lines();
    // 200 ms splits into 0 seconds and 200,000,000 nanoseconds for the timespec.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kPollInterval);
    timespec wait{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(kPollInterval - seconds).count())};
    // A timeout or an interruption returns -1 and the loop polls again; only the two blocked
    // signals end it.
    int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) break;
  }

  // The orderly close.
  service.StopService();
  // StopService runs first, so the settings and totals saved are those left after the service has
  // closed.
  int code = 0;
  if (auto problem = files->settings->SaveSettings(engine.settings().Copy())) {
    err << "varpo: " << *problem << "\n";
    code = kExitFailure;
  }
  // The totals are read and written inside engine.WithLogLock, and whatever SaveTotals returns
  // comes back as the error.
  if (auto problem = engine.WithLogLock([&] {
        return SaveTotals(*files->store, engine.TotalOriginal(), engine.TotalOptimised());
      })) {
    err << "varpo: " << *problem << "\n";
    code = kExitFailure;
  }
  engine.LogActivity("Varpo client stopped");
  // A last poll prints the stop line and anything logged during the close.
  print_new_lines();
  return code;
}

}  // namespace

ClientOptions ParseClientArguments(const std::vector<std::string>& args) {
  ClientOptions o;
  // Manual mode is read from the whole argument list; each argument is tested again at the end so
  // that a manual-mode argument is not called unknown.
  o.manual = ManualModeFromArguments(args);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--switch-lan") {
      o.switch_lan = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--configure") {
      o.configure = true;
    } else if (a == "--password-stdin") {
      o.password_stdin = true;
    } else if (a == "--config-dir" && i + 1 < args.size()) {
      o.config_dir = args[++i];
    } else if (a.rfind("--config-dir=", 0) == 0) {
      // 13 is the length of "--config-dir="; an empty value is refused after the loop.
      o.config_dir = a.substr(13);
    } else if (a == "--server-port" && i + 1 < args.size()) {
      const std::string& port = args[++i];
      o.server_port = PortNumber(port);
      // Printing the port back with to_string refuses leading zeros, signs, trailing text and
      // wrapped values: "70000" becomes 4464, which does not print back as "70000".
      if (o.server_port == 0 || std::to_string(o.server_port) != port)
        o.error = "--server-port takes a port number 1..65535";
    } else if (o.configure && a.find('=') != std::string::npos && a.front() != '-') {
      o.settings.push_back(a);
    } else if (!ManualModeFromArguments({a})) {
      // A later error replaces an earlier one, so only the last one is reported.
      o.error = "unknown argument '" + a + "'";
    }
  }
  // This replaces any earlier error.
  if (o.config_dir && o.config_dir->empty()) o.error = "--config-dir needs a folder";
  // Checked only when nothing else is wrong.
  if (o.error.empty() && o.password_stdin && !o.configure)
    o.error = "--password-stdin belongs to --configure";
  return o;
}

std::string ClientUsage() {
  std::string keys;
  // Every configure key, in map order.
  for (const auto& [name, setter] : ConfigureKeys()) keys += " " + name;
  return "Usage: varpo --headless [--manual] [--switch-lan] [--config-dir DIR] [--server-port N]\n"
         "       varpo --configure [--password-stdin] [--config-dir DIR] KEY=VALUE...\n"
         "       varpo --help | --version\n"
         "\n"
         "--headless      run without a window: start the service, write activity lines to\n"
         "                standard output, stop in order on SIGINT or SIGTERM\n"
         "--manual        (or 'manual') leave the browser and connection settings alone\n"
         "--switch-lan    also point the LAN (the desktop's system proxy) at the listeners\n"
         "--config-dir    keep every file in DIR (DIR/varpo.cfg, DIR/varpo.dir, the registry\n"
         "                store and the key file)\n"
         "--server-port   the acceleration server's tunnel port (default 15001)\n"
         "--configure     change settings and save them; the password is read from standard\n"
         "                input with --password-stdin, never from the command line\n"
         "                keys:" +
         keys +
         "\n"
         "                (id and advanced-id take five comma-separated numbers, server and\n"
         "                advanced-server a dotted address instead, direct a comma-separated\n"
         "                host list, flags 1/0, language E S C B D)\n";
}

int RunClient(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  ClientOptions options = ParseClientArguments(args);
  std::string program = args.empty() ? "varpo" : args[0];
  // Errors come before --help, --help before --version, and configuring before running headless.
  if (!options.error.empty()) {
    err << "varpo: " << options.error << "\n" << ClientUsage();
    return kExitUsage;
  }
  if (options.help) {
    out << ClientUsage();
    return 0;
  }
  if (options.version) {
    out << "varpo " << VARPO_VERSION << "\n";
    return 0;
  }
  if (options.configure) return RunConfigure(options, program, in, out, err);
  if (options.headless) return RunHeadless(options, program, out, err);
  // Without --headless or --configure there is nothing this build can run.
  err << "varpo: this build has no desktop window; run varpo --headless\n" << ClientUsage();
  return kExitUsage;
}

}  // namespace varpo
