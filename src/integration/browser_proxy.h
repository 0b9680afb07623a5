#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "integration/internet_settings.h"
#include "platform/registry_store.h"

namespace varpo {

inline constexpr const char* kLanEntry = "TCP/IP Local Area Network - LAN";
inline constexpr const char* kTitleKey = "\\Software\\Microsoft\\Internet Explorer\\Main\\";
inline constexpr const char* kTitleValue = "Window Title";
inline constexpr const char* kMarkedTitle = "Optimized by VARPO";
inline constexpr size_t kMaxProxyString = 127;
inline constexpr size_t kMaxBypassString = 15999;

// "http=127.0.0.1:<HttpPort>;" or, with OptimiseHttps, "http=127.0.0.1:<HttpPort>;https=
// 127.0.0.1:<HttpsPort>", the port texts as they stand; nothing when longer than 127 characters.
std::optional<std::string> BuildProxyString(const Settings& settings);
// Every entry followed by ";"; nothing when longer than 15,999 characters.
std::optional<std::string> BuildBypassString(const std::vector<std::string>& direct_list);

// Points the LAN and named connections at the local listeners and puts them back, and marks the
// browser title while the service runs. Failures are logged through log and otherwise dropped;
// a string that would be too long is refused (the connection is left unswitched). Main thread
// only.
class BrowserProxy {
 public:
  using Log = std::function<void(std::string_view)>;
  BrowserProxy(RegistryStore& store, InternetSettings& internet, Log log);

  // Saves the LAN options (and the desktop's proxy settings) in SavedLanOptions, then sets the
  // LAN to the proxy string with flags direct|proxy. A LAN whose options cannot be saved is not
  // switched, so that it can always be put back.
  void SwitchLanProxy(const Settings& settings);
  void SwitchConnectionProxy(const std::string& name, const Settings& settings);
  // Writes SavedLanOptions back exactly; nothing when none were saved.
  void RestoreLanProxy();
  void ResetConnectionProxy(const std::string& name);

  void CaptureBrowserTitle();
  // These two raise RegistryError; StartService and StopService drop it.
  void MarkBrowserTitle();
  void RestoreBrowserTitle();

  const std::optional<ConnectionOptions>& SavedLanOptions() const { return saved_lan_; }
  const std::string& SavedWindowTitle() const { return saved_title_; }

 private:
  void WriteTitle(const std::string& title);

  RegistryStore& store_;
  InternetSettings& internet_;
  Log log_;
  std::optional<ConnectionOptions> saved_lan_;
  std::string saved_title_;
};

}  // namespace varpo
