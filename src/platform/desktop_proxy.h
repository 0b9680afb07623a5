#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varpo {

// One key of the desktop's proxy settings, its value in GVariant text form (as gsettings prints
// and takes it).
struct DesktopSetting {
  std::string schema;
  std::string key;
  std::string value;
  bool operator==(const DesktopSetting&) const = default;
};
using DesktopProxySnapshot = std::vector<DesktopSetting>;

// The desktop's system proxy: the GNOME schema org.gnome.system.proxy and its http and https
// children, reached through the gsettings program (no shell). Only the keys that proxy switching
// changes are captured and written; the stored proxy credentials are never read. Not
// thread-safe (the main thread uses it).
class DesktopProxy {
 public:
  static constexpr const char* kSchema = "org.gnome.system.proxy";

  explicit DesktopProxy(std::string gsettings_program = "gsettings",
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // True when gsettings runs and knows the schema; asked once, then remembered.
  bool Available();
  // The current values of the managed keys, or nothing when they cannot be read.
  std::optional<DesktopProxySnapshot> Capture();
  // Writes back every setting of a snapshot; settings of other keys are refused. True when all
  // were written.
  bool Restore(const DesktopProxySnapshot& snapshot);
  // Writes one managed key; false when refused or failed.
  bool Set(const DesktopSetting& setting);

  // True for the keys this class manages.
  static bool Managed(std::string_view schema, std::string_view key);
  // text as a GVariant string literal.
  static std::string QuoteString(std::string_view text);

 private:
  std::string program_;
  std::chrono::milliseconds timeout_;
  std::optional<bool> available_;
};

}  // namespace varpo
