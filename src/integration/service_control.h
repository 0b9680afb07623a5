#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "integration/browser_proxy.h"
#include "integration/prompts.h"
#include "platform/registry_store.h"
#include "proxy/engine.h"

namespace varpo {

// The operating-system steps of the start sequence; tests replace them.
struct ServicePlatform {
  // Writes the connection list file; false when there is no connection manager.
  std::function<bool(const std::filesystem::path& file)> write_connection_list;
  std::filesystem::path connection_list_file;  // "ras_list.dat"
  // The local IPv4 addresses in dotted form.
  std::function<std::vector<std::string>()> local_addresses;
};

// The connection list from NetworkManager, the host's addresses, file in folder.
ServicePlatform SystemServicePlatform(const std::filesystem::path& folder);

// The host name's IPv4 addresses, in the resolver's order.
std::vector<std::string> LocalIPv4Addresses();

// True when an argument, lower-cased, is "manual" (the "--manual" spelling counts too).
bool ManualModeFromArguments(const std::vector<std::string>& args);

// Why the account cannot start the service; empty when it can.
std::vector<std::string> AccountProblems(const Settings& settings);

// The service start and stop sequences with their state (ServiceStarted, ManualMode, the
// connection chooser's entries, ticks and "Save this values" box, kept for the process's life)
// and the service buttons' toggle action. Main thread only.
class ServiceControl {
 public:
  ServiceControl(Engine& engine, RegistryStore& store, BrowserProxy& browser, Prompts& prompts,
                 ServicePlatform platform, bool manual_mode);

  // From stopped to running: account check (failing: welcome and configuration prompts, then
  // return), server addresses, unless ManualMode the chooser and the browser switching, port
  // defaults, listener ports, listeners. Does nothing while ServiceStarted.
  void StartService();
  // Closes the open listeners, sets ServicesStopped, and unless ManualMode restores the browser
  // title and every connection that is ticked in the chooser.
  void StopService();
  // A service button: opens or closes its listener; the relay services only when their server
  // setting is not empty.
  void ToggleService(ListenerId id);

  bool ServiceStarted() const { return started_; }
  bool ManualMode() const { return manual_mode_; }
  const std::vector<ChooserEntry>& Connections() const { return connections_; }
  const std::vector<ChooserEntry>& Addresses() const { return addresses_; }
  bool SaveValues() const { return save_values_; }
  void SetSaveValues(bool save) { save_values_ = save; }

 private:
  void SelectAndSwitchConnections();
  std::vector<std::string> ConnectionNames();

  Engine& engine_;
  RegistryStore& store_;
  BrowserProxy& browser_;
  Prompts& prompts_;
  ServicePlatform platform_;
  const bool manual_mode_;
  bool started_ = false;
  std::vector<ChooserEntry> connections_;
  std::vector<ChooserEntry> addresses_;
  bool save_values_ = false;
};

}  // namespace varpo
