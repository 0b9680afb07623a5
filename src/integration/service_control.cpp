/*
 * Starts and stops the acceleration services. A start checks the account, derives the server
 * addresses, fills in default ports and opens the listeners; outside manual mode it also switches
 * the proxies of the chosen connections. Connection names come from the platform's connection-list
 * file, or otherwise from the registry's connection values. The user's ticks are kept in
 * connections_, so StopService undoes the same entries. A started_ flag makes a repeated start do
 * nothing until a stop.
 */
#include "integration/service_control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "config/server_id.h"
#include "config/settings_files.h"
#include "platform/connection_list.h"
#include "platform/file_io.h"

namespace varpo {

namespace {

constexpr const char* kUnknownAddress = "Unknow";
constexpr std::array<const char*, 3> kNotConnections = {
    "DefaultConnectionSettings", "SavedLegacySettings", "Microsoft Internet Referral Service"};

// The service buttons in their order, with the port default of each.
struct ServiceButton {
  ListenerId id;
  std::string Settings::*port;
  const char* default_port;
  std::string Settings::*server;  // null: always toggled
};
constexpr std::array<ServiceButton, kListenerCount> kButtons = {{
    {ListenerId::kPop3, &Settings::Pop3Port, "110", &Settings::Pop3Server},
    {ListenerId::kImap, &Settings::ImapPort, "143", &Settings::ImapServer},
    {ListenerId::kSmtp, &Settings::SmtpPort, "25", &Settings::SmtpServer},
    {ListenerId::kHttp, &Settings::HttpPort, "8080", nullptr},
    {ListenerId::kHttps, &Settings::HttpsPort, "443", nullptr},
    {ListenerId::kNntp, &Settings::NntpPort, "119", &Settings::NntpServer},
    {ListenerId::kUip, &Settings::UipPort, "1000", &Settings::UipServer},
}};

// The order in which empty or zero ports get their defaults.
constexpr std::array<ListenerId, kListenerCount> kPortDefaultOrder = {
    ListenerId::kHttp,  ListenerId::kPop3, ListenerId::kImap, ListenerId::kNntp,
    ListenerId::kHttps, ListenerId::kSmtp, ListenerId::kUip};

// Every id in kPortDefaultOrder and kButtons appears in the table, so the search finds an entry
// for each of them.
const ServiceButton& Button(ListenerId id) {
  return *std::find_if(kButtons.begin(), kButtons.end(),
                       [id](const ServiceButton& b) { return b.id == id; });
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> addresses;
  std::array<char, 256> name{};
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
  // gethostname truncates it.
  if (::gethostname(name.data(), name.size() - 1) != 0) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.data(), nullptr, &hints, &list) != 0) return addresses;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.push_back(text);
  }
  ::freeaddrinfo(list);
  return addresses;
}

ServicePlatform SystemServicePlatform(const std::filesystem::path& folder) {
  return {WriteNetworkManagerConnections, folder / "ras_list.dat", LocalIPv4Addresses};
}

bool ManualModeFromArguments(const std::vector<std::string>& args) {
  // The argument is taken by value so it can be lowercased in place; "MANUAL" and "--Manual" both
  // count.
  return std::any_of(args.begin(), args.end(), [](std::string arg) {
    std::transform(arg.begin(), arg.end(), arg.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return arg == "manual" || arg == "--manual";
  });
}

std::vector<std::string> AccountProblems(const Settings& settings) {
  std::vector<std::string> problems;
  if (settings.UserName.size() != 6)
    problems.push_back("the user name must have exactly 6 characters");
  if (settings.Password.size() != 6)
    problems.push_back("the password must have exactly 6 characters");
  for (size_t i = 0; i < settings.IdData.size(); ++i)
    if (!ParseIdNumber(settings.IdData[i]))
      problems.push_back("ID number " + std::to_string(i + 1) + " must be a whole number");
  return problems;
}

ServiceControl::ServiceControl(Engine& engine, RegistryStore& store, BrowserProxy& browser,
                               Prompts& prompts, ServicePlatform platform, bool manual_mode)
    : engine_(engine),
      store_(store),
      browser_(browser),
      prompts_(prompts),
      platform_(std::move(platform)),
      manual_mode_(manual_mode) {}

void ServiceControl::StartService() {
  if (started_) return;
  Settings settings = engine_.settings().Copy();
  // If there is any account problem, the user is walked through the welcome and configuration
  // dialogs and the service stays stopped, so the next start checks again.
  if (!AccountProblems(settings).empty()) {
    prompts_.ShowWelcome();
    prompts_.ShowConfiguration();
    return;
  }
  // Addresses are cleared first. When the ID data yields no server address, the engine is left
  // with none and the start ends without opening listeners.
  engine_.SetServerAddresses("", "");
  auto server = DeriveServerAddress(settings.IdData);
  if (!server) return;
  engine_.SetServerAddresses(*server, DeriveServerAddress(settings.IdAdvanced).value_or(""));

  if (!manual_mode_) SelectAndSwitchConnections();

  engine_.settings().Edit([](Settings& s) {
    // Each empty or zero port gets its default, in kPortDefaultOrder; an HTTP port that PortNumber
    // reads as 0 becomes "8080".
    for (ListenerId id : kPortDefaultOrder) {
      const ServiceButton& b = Button(id);
      if (PortNumber(s.*b.port) == 0) s.*b.port = b.default_port;
    }
  });
  settings = engine_.settings().Copy();
  for (const ServiceButton& b : kButtons)
    engine_.SetListenerPort(b.id, PortNumber(settings.*b.port));

  engine_.SetServicesStopped(false);
  // A listener the user already opened by hand stays open rather than being flipped off.
  for (const ServiceButton& b : kButtons)
    if (!engine_.ListenerActive(b.id)) ToggleService(b.id);
  started_ = true;
}

void ServiceControl::StopService() {
  for (const ServiceButton& b : kButtons)
    if (engine_.ListenerActive(b.id)) engine_.SetListenerActive(b.id, false);
  engine_.SetServicesStopped(true);
  started_ = false;
  // Manual mode never switched any proxy, so there is nothing to restore.
  if (manual_mode_) return;
  try {
    browser_.RestoreBrowserTitle();
  } catch (const RegistryError&) {
  }
  // Only the entries ticked at the last start are undone: the LAN entry through its saved proxy,
  // the others by a reset.
  for (const ChooserEntry& entry : connections_) {
    if (!entry.ticked) continue;
    if (entry.text == kLanEntry)
      browser_.RestoreLanProxy();
    else
      browser_.ResetConnectionProxy(entry.text);
  }
}

void ServiceControl::ToggleService(ListenerId id) {
  const ServiceButton& b = Button(id);
  // A service with a server setting is left alone while that server is empty; HTTP and HTTPS have
  // none, so they always flip.
  if (b.server && (engine_.settings().Copy().*b.server).empty()) return;
  engine_.SetListenerActive(id, !engine_.ListenerActive(id));
}

std::vector<std::string> ServiceControl::ConnectionNames() {
  std::vector<std::string> names;
  try {
    if (platform_.write_connection_list &&
        platform_.write_connection_list(platform_.connection_list_file)) {
      // The list file is read up to 1 << 20 bytes (1 MiB) and removed afterwards, whether or not
      // it parsed. Any exception on this path falls through to the registry.
      FileContent file = ReadFileBounded(platform_.connection_list_file, 1 << 20);
      if (file.ok) names = ParseConnectionList(file.bytes);
      std::error_code ec;
      std::filesystem::remove(platform_.connection_list_file, ec);
    }
  } catch (const std::exception&) {
  }
  if (!names.empty()) return names;
  try {
    // The registry fallback lists every value name under the connections key except those in
    // kNotConnections.
    if (auto key = store_.OpenKey(RegistryRoot::kCurrentUser, kConnectionsKey, false))
      for (const std::string& name : key->ValueNames())
        if (std::find(kNotConnections.begin(), kNotConnections.end(), name) ==
            kNotConnections.end())
          names.push_back(name);
  } catch (const RegistryError&) {
  }
  return names;
}

void ServiceControl::SelectAndSwitchConnections() {
  connections_.clear();
  addresses_.clear();
  if (platform_.local_addresses)
    for (const std::string& a : platform_.local_addresses()) addresses_.push_back({a, true});
  // A lone loopback address means no other address was found, so the chooser shows
  // kUnknownAddress, unticked.
  if (addresses_.size() == 1 && addresses_[0].text == "127.0.0.1")
    addresses_ = {{kUnknownAddress, false}};

  for (std::string& name : ConnectionNames()) connections_.push_back({std::move(name), true});
  // The LAN entry goes last and starts unticked; every named connection starts ticked.
  connections_.push_back({kLanEntry, false});

  // Once the user saves the values, later starts skip the chooser and use the list just built,
  // with its default ticks.
  if (!save_values_) {
    ChooserAnswer answer = prompts_.ChooseConnections({connections_, addresses_, save_values_});
    // Ticks are copied only as far as both lists reach; entries beyond the answer keep their
    // default.
    for (size_t i = 0; i < connections_.size() && i < answer.ticks.size(); ++i)
      connections_[i].ticked = answer.ticks[i];
    save_values_ = answer.save_values;
  }
  try {
    browser_.MarkBrowserTitle();
  } catch (const RegistryError&) {
  }
  Settings settings = engine_.settings().Copy();
  for (const ChooserEntry& entry : connections_) {
    if (!entry.ticked) continue;
    if (entry.text == kLanEntry)
      browser_.SwitchLanProxy(settings);
    else
      browser_.SwitchConnectionProxy(entry.text, settings);
  }
}

}  // namespace varpo
