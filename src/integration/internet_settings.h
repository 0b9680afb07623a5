#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop_proxy.h"
#include "platform/registry_store.h"

namespace varpo {

// Per-connection flag bits.
inline constexpr uint32_t kProxyTypeDirect = 1;
inline constexpr uint32_t kProxyTypeProxy = 2;
inline constexpr uint32_t kProxyTypeAutoProxyUrl = 4;
inline constexpr uint32_t kProxyTypeAutoDetect = 8;

// The key holding one text value per connection (the LAN under kLanValueName), each the JSON of
// that connection's options.
inline constexpr const char* kConnectionsKey =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections\\";
inline constexpr const char* kLanValueName = "DefaultConnectionSettings";

// An option list: the options present are written, the others are left as they are.
struct ConnectionOptions {
  std::optional<std::string> autoconfig_url;
  std::optional<uint32_t> autodiscovery_flags;
  std::optional<uint32_t> flags;
  std::optional<std::string> proxy_bypass;
  std::optional<std::string> proxy_server;
  // LAN only: the desktop's proxy settings as a query found them; setting a list that carries
  // them puts the desktop back exactly.
  std::optional<DesktopProxySnapshot> desktop;

  bool operator==(const ConnectionOptions&) const = default;
};

// The internet-settings layer: options per connection name (none = LAN) kept in the registry
// store, with the query, set, settings-changed and refresh operations. Where the desktop has a
// system proxy (desktop not null and available), the LAN options also reach it: a set of the LAN
// is applied to the desktop at the next settings-changed or refresh notice. Main thread only.
class InternetSettings {
 public:
  InternetSettings(RegistryStore& store, DesktopProxy* desktop);

  // All five options of a connection; options never set read as a direct connection with empty
  // texts. For the LAN, also the desktop's current proxy settings. Raises RegistryError.
  ConnectionOptions QueryOptions(const std::optional<std::string>& connection);
  // Stores the options present in options. Raises RegistryError.
  void SetOptions(const std::optional<std::string>& connection, const ConnectionOptions& options);
  // Both notices apply a pending LAN change to the desktop (once).
  void NotifySettingsChanged() { ApplyPendingToDesktop(); }
  void Refresh() { ApplyPendingToDesktop(); }

 private:
  ConnectionOptions StoredOptions(const std::optional<std::string>& connection);
  void ApplyPendingToDesktop();

  RegistryStore& store_;
  DesktopProxy* desktop_;
  std::optional<ConnectionOptions> pending_desktop_;  // LAN options not yet on the desktop
};

// The desktop settings that put LAN options in force: an automatic configuration URL, a manual
// proxy from "http=host:port;https=host:port" (or one "host:port" for both), or none.
DesktopProxySnapshot DesktopSettingsFor(const ConnectionOptions& lan);

}  // namespace varpo
