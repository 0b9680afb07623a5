/*
 * Builds the proxy and bypass strings that point the browser at the local listeners, and switches
 * and restores the LAN and named connections through InternetSettings. SwitchLanProxy takes a
 * snapshot of the LAN options, which RestoreLanProxy later writes back. Named connections get no
 * snapshot and are reset to direct. CaptureBrowserTitle reads the browser title once, and
 * RestoreBrowserTitle writes it back after MarkBrowserTitle has replaced it.
 */
#include "integration/browser_proxy.h"

namespace varpo {

std::optional<std::string> BuildProxyString(const Settings& settings) {
  std::string text = "http=127.0.0.1:" + settings.HttpPort + ";";
  if (settings.OptimiseHttps) text += "https=127.0.0.1:" + settings.HttpsPort;
  if (text.size() > kMaxProxyString) return std::nullopt;
  return text;
}

std::optional<std::string> BuildBypassString(const std::vector<std::string>& direct_list) {
  std::string text;
  for (const auto& host : direct_list) {
    // Checked before appending and counting the ';'; an empty list gives the empty string.
    if (text.size() + host.size() + 1 > kMaxBypassString) return std::nullopt;
    text += host + ";";
  }
  return text;
}

BrowserProxy::BrowserProxy(RegistryStore& store, InternetSettings& internet, Log log)
    : store_(store), internet_(internet), log_(std::move(log)) {}

void BrowserProxy::SwitchLanProxy(const Settings& settings) {
  auto proxy = BuildProxyString(settings);
  if (!proxy) {
    log_("LAN proxy not switched: the proxy text would exceed 127 characters");
    return;
  }
  try {
    // Dropped first so that a failed query leaves no snapshot; RestoreLanProxy then writes nothing
    // instead of older options.
    saved_lan_.reset();
    saved_lan_ = internet_.QueryOptions(std::nullopt);
    ConnectionOptions lan;
    // The LAN gets no bypass list, unlike the named connections.
    lan.flags = kProxyTypeDirect | kProxyTypeProxy;
    lan.proxy_server = *proxy;
    internet_.SetOptions(std::nullopt, lan);
    internet_.Refresh();
  } catch (const RegistryError& e) {
    log_(std::string("LAN proxy not switched: ") + e.what());
  }
}

void BrowserProxy::SwitchConnectionProxy(const std::string& name, const Settings& settings) {
  auto bypass = BuildBypassString(settings.DirectList);
  auto proxy = BuildProxyString(settings);
  if (!bypass || !proxy) {
    log_("Proxy of " + name + " not switched: the proxy or direct-list text is too long");
    return;
  }
  try {
    ConnectionOptions options;
    options.flags = kProxyTypeDirect | kProxyTypeProxy;
    options.proxy_bypass = *bypass;
    options.proxy_server = *proxy;
    internet_.SetOptions(name, options);
    internet_.Refresh();
  } catch (const RegistryError& e) {
    log_("Proxy of " + name + " not switched: " + e.what());
  }
}

void BrowserProxy::RestoreLanProxy() {
  if (!saved_lan_) return;
  try {
    internet_.SetOptions(std::nullopt, *saved_lan_);
    // Restore and reset notify before refreshing; the switches only refresh.
    internet_.NotifySettingsChanged();
    internet_.Refresh();
  } catch (const RegistryError& e) {
    log_(std::string("LAN proxy not restored: ") + e.what());
  }
}

void BrowserProxy::ResetConnectionProxy(const std::string& name) {
  try {
    ConnectionOptions direct;
    direct.flags = kProxyTypeDirect;
    // The connection goes back to direct only; its options from before the switch are not kept.
    internet_.SetOptions(name, direct);
    internet_.NotifySettingsChanged();
    internet_.Refresh();
  } catch (const RegistryError& e) {
    log_("Proxy of " + name + " not reset: " + e.what());
  }
}

void BrowserProxy::CaptureBrowserTitle() {
  try {
    // Errors are dropped and the saved title stays as it was, which is empty if it was never read.
    if (auto key = store_.OpenKey(RegistryRoot::kCurrentUser, kTitleKey, false))
      saved_title_ = key->ReadText(kTitleValue);
  } catch (const RegistryError&) {
  }
}

void BrowserProxy::WriteTitle(const std::string& title) {
  // The key is opened without creating it, so nothing is written when it is missing; registry
  // errors reach the caller.
  if (auto key = store_.OpenKey(RegistryRoot::kCurrentUser, kTitleKey, false))
    key->WriteText(kTitleValue, title);
}

void BrowserProxy::MarkBrowserTitle() { WriteTitle(kMarkedTitle); }

void BrowserProxy::RestoreBrowserTitle() { WriteTitle(saved_title_); }

}  // namespace varpo
