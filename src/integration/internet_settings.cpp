/*
 * Stores each connection's proxy options as JSON text under one registry key and mirrors the LAN's
 * options onto the desktop proxy. Writes read the stored options, lay the present fields over them
 * and store the merged result. A LAN write is also held as pending until the next settings-changed
 * or refresh notice pushes it to the desktop, either as the snapshot it carried or as settings
 * built by DesktopSettingsFor.
 */
#include "integration/internet_settings.h"

#include <nlohmann/json.hpp>

#include "config/settings.h"

namespace varpo {

namespace {

using Json = nlohmann::json;

std::string ValueName(const std::optional<std::string>& connection) {
  return connection ? *connection : kLanValueName;
}

// Reads the stored options; parts that are missing or of the wrong type keep their defaults.
ConnectionOptions Parse(const std::string& text) {
  // Defaults are empty texts, autodiscovery 0, a direct connection and no desktop snapshot. Since
  // all five options start present, Format can dereference every one of them.
  ConnectionOptions o{"", 0, kProxyTypeDirect, "", "", std::nullopt};
  // With exceptions off, text that is not JSON, such as the empty text of a missing value, parses
  // to a non-object and yields the defaults.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return o;
  auto text_of = [&](const char* name, std::optional<std::string>& out) {
    if (j.contains(name) && j[name].is_string()) out = j[name].get<std::string>();
  };
  auto number_of = [&](const char* name, std::optional<uint32_t>& out) {
    // Only a non-negative integer that fits in 32 bits is taken; a negative number, a fraction or
    // 4294967296 leaves the default.
    if (j.contains(name) && j[name].is_number_unsigned() && j[name].get<uint64_t>() <= UINT32_MAX)
      out = j[name].get<uint32_t>();
  };
  text_of("autoconfig_url", o.autoconfig_url);
  number_of("autodiscovery_flags", o.autodiscovery_flags);
  number_of("flags", o.flags);
  text_of("proxy_bypass", o.proxy_bypass);
  text_of("proxy_server", o.proxy_server);
  return o;
}

std::string Format(const ConnectionOptions& o) {
  return Json{{"autoconfig_url", *o.autoconfig_url},
              {"autodiscovery_flags", *o.autodiscovery_flags},
              {"flags", *o.flags},
              {"proxy_bypass", *o.proxy_bypass},
              {"proxy_server", *o.proxy_server}}
      .dump();
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

std::optional<HostPort> SplitHostPort(const std::string& text) {
  // The last colon splits host from port, so "proxy:8080" gives host "proxy" and whatever
  // PortNumber makes of "8080". No colon, or a leading colon, gives nothing.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return HostPort{text.substr(0, colon), PortNumber(text.substr(colon + 1))};
}

}  // namespace

InternetSettings::InternetSettings(RegistryStore& store, DesktopProxy* desktop)
    : store_(store), desktop_(desktop) {}

ConnectionOptions InternetSettings::StoredOptions(const std::optional<std::string>& connection) {
  std::string stored;
  if (auto key = store_.OpenKey(RegistryRoot::kCurrentUser, kConnectionsKey, false))
    stored = key->ReadText(ValueName(connection));
  return Parse(stored);
}

ConnectionOptions InternetSettings::QueryOptions(const std::optional<std::string>& connection) {
  ConnectionOptions options = StoredOptions(connection);
  // Only a LAN query carries the desktop's current settings, and only when a desktop proxy is
  // available to capture them.
  if (!connection && desktop_ && desktop_->Available()) options.desktop = desktop_->Capture();
  return options;
}

void InternetSettings::SetOptions(const std::optional<std::string>& connection,
                                  const ConnectionOptions& options) {
  ConnectionOptions merged = StoredOptions(connection);
  if (options.autoconfig_url) merged.autoconfig_url = options.autoconfig_url;
  if (options.autodiscovery_flags) merged.autodiscovery_flags = options.autodiscovery_flags;
  if (options.flags) merged.flags = options.flags;
  if (options.proxy_bypass) merged.proxy_bypass = options.proxy_bypass;
  if (options.proxy_server) merged.proxy_server = options.proxy_server;
  store_.OpenKey(RegistryRoot::kCurrentUser, kConnectionsKey, true)
      ->WriteText(ValueName(connection), Format(merged));
  if (!connection) {
    // The pending LAN copy takes the caller's snapshot, if any; without one, the desktop settings
    // are later derived from the merged options.
    merged.desktop = options.desktop;
    pending_desktop_ = std::move(merged);
  }
}

void InternetSettings::ApplyPendingToDesktop() {
  if (!pending_desktop_) return;
  ConnectionOptions lan = std::move(*pending_desktop_);
  // It is cleared before the availability check, so a pending change reaches the desktop at most
  // once and is dropped when no desktop proxy is available.
  pending_desktop_.reset();
  if (!desktop_ || !desktop_->Available()) return;
  desktop_->Restore(lan.desktop ? *lan.desktop : DesktopSettingsFor(lan));
}

DesktopProxySnapshot DesktopSettingsFor(const ConnectionOptions& lan) {
  constexpr const char* kProxy = "org.gnome.system.proxy";
  constexpr const char* kHttp = "org.gnome.system.proxy.http";
  constexpr const char* kHttps = "org.gnome.system.proxy.https";
  uint32_t flags = lan.flags.value_or(kProxyTypeDirect);
  const std::string url = lan.autoconfig_url.value_or("");
  if ((flags & kProxyTypeAutoProxyUrl) && !url.empty())
    return {{kProxy, "mode", "'auto'"}, {kProxy, "autoconfig-url", DesktopProxy::QuoteString(url)}};
  if (!(flags & kProxyTypeProxy)) return {{kProxy, "mode", "'none'"}};

  std::optional<HostPort> http, https;
  const std::string server = lan.proxy_server.value_or("");
  size_t start = 0;
  // Entries are split on ';'. "http=a:80;https=b:443" sets http to a/80 and https to b/443, while
  // a bare "c:3128" sets both. Other keys are ignored, later entries replace earlier ones, and an
  // empty entry between two semicolons has no '=' and so clears both.
  while (start < server.size()) {
    size_t end = server.find(';', start);
    if (end == std::string::npos) end = server.size();
    std::string entry = server.substr(start, end - start);
    start = end + 1;
    size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      http = https = SplitHostPort(entry);
    } else if (entry.compare(0, equals, "http") == 0) {
      http = SplitHostPort(entry.substr(equals + 1));
    } else if (entry.compare(0, equals, "https") == 0) {
      https = SplitHostPort(entry.substr(equals + 1));
    }
  }
  // A scheme with no usable entry is written as an empty host with port 0.
  HostPort none;
  return {{kProxy, "mode", "'manual'"},
          {kHttp, "host", DesktopProxy::QuoteString(http.value_or(none).host)},
          {kHttp, "port", std::to_string(http.value_or(none).port)},
          {kHttps, "host", DesktopProxy::QuoteString(https.value_or(none).host)},
          {kHttps, "port", std::to_string(https.value_or(none).port)}};
}

}  // namespace varpo
