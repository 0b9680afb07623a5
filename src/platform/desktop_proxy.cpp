/*
 * Drives the gsettings program to read and write the GNOME proxy keys listed in kManagedKeys.
 * Available probes the schema once and caches the answer. Capture lists the schema and keeps only
 * the managed keys. Set writes one managed key. Restore replays a captured snapshot through Set,
 * so a snapshot from Capture can be written back later.
 */
#include "platform/desktop_proxy.h"

#include <array>

#include "platform/file_io.h"
#include "platform/process.h"

namespace varpo {

namespace {

struct ManagedKey {
  const char* schema;
  const char* key;
};

// The keys that make up a complete snapshot. Capture requires every one of them to appear in the
// listing, so adding an entry here also changes what Capture accepts.
constexpr std::array<ManagedKey, 9> kManagedKeys = {{
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy", "use-same-proxy"},
    {"org.gnome.system.proxy.http", "enabled"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
}};

}  // namespace

DesktopProxy::DesktopProxy(std::string gsettings_program, std::chrono::milliseconds timeout)
    : program_(std::move(gsettings_program)), timeout_(timeout) {}

bool DesktopProxy::Managed(std::string_view schema, std::string_view key) {
  for (const ManagedKey& m : kManagedKeys)
    if (schema == m.schema && key == m.key) return true;
  return false;
}

std::string DesktopProxy::QuoteString(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // For example, it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "'";
}

bool DesktopProxy::Available() {
  // A failed probe is cached too, so a gsettings that appears later is only noticed by a new
  // DesktopProxy.
  if (!available_) {
    std::string error;
    auto result = RunProgram(program_, {"list-keys", kSchema}, timeout_, &error);
    available_ = result && result->exit_code == 0;
  }
  return *available_;
}

std::optional<DesktopProxySnapshot> DesktopProxy::Capture() {
  if (!Available()) return std::nullopt;
  std::string error;
  // The size check below requires the http and https child keys to appear in this same listing.
  auto result = RunProgram(program_, {"list-recursively", kSchema}, timeout_, &error);
  if (!result || result->exit_code != 0) return std::nullopt;
  DesktopProxySnapshot snapshot;
  // Lines are "schema key value"; the value may hold spaces.
  for (const std::string& line : SplitLines(result->output)) {
    size_t first = line.find(' ');
    // For example, "org.gnome.system.proxy ignore-hosts ['localhost', '::1']" splits into the
    // schema, the key and the value "['localhost', '::1']".
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    DesktopSetting s{line.substr(0, first), line.substr(first + 1, second - first - 1),
                     line.substr(second + 1)};
    if (Managed(s.schema, s.key)) snapshot.push_back(std::move(s));
  }
  // A missing managed key, or a key listed twice, fails the whole capture, so Restore is never
  // handed a partial snapshot.
  if (snapshot.size() != kManagedKeys.size()) return std::nullopt;
  return snapshot;
}

bool DesktopProxy::Set(const DesktopSetting& setting) {
  if (!Managed(setting.schema, setting.key) || !Available()) return false;
  std::string error;
  auto result =
      RunProgram(program_, {"set", setting.schema, setting.key, setting.value}, timeout_, &error);
  return result && result->exit_code == 0;
}

bool DesktopProxy::Restore(const DesktopProxySnapshot& snapshot) {
  bool all = true;
  // Set runs before the &&, so every setting is tried even after one has failed.
  for (const DesktopSetting& s : snapshot) all = Set(s) && all;
  return all;
}

}  // namespace varpo
