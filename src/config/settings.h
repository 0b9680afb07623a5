#pragma once

#include <array>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace varpo {

// Interface languages; the settings file stores them as one letter.
enum class Language { kEnglish, kSlovak, kCzech, kBulgarian, kGerman };

// Everything the user configures. Ports and server names are the texts the user typed;
// readers convert ports by their leading decimal digits (see PortNumber).
struct Settings {
  std::array<std::string, 5> IdData;      // account identifier, up to 5 characters each
  std::array<std::string, 5> IdAdvanced;  // advanced-service identifier
  std::string UserName;                   // exactly 6 characters to start the service
  std::string Password;                   // exactly 6 characters to start the service

  std::string HttpPort = "8080";
  std::string HttpsPort = "443";
  std::string Pop3Server;
  std::string Pop3Port = "110";
  std::string ImapServer;
  std::string ImapPort = "143";
  std::string SmtpServer;
  std::string SmtpPort = "25";
  std::string NntpServer;
  std::string NntpPort = "119";
  std::string UipServer;
  std::string UipPort = "1000";

  bool DnsCache = false;
  bool FastHttp = true;
  bool OptimiseHttps = false;
  bool LowTransferMode = false;

  std::vector<std::string> DirectList;  // hosts the browser reaches without the proxy
  int ConnectionType = 0;               // 0..5: GPRS, WAN, ISDN, 3G, WIFI, LAN
  Language Lang = Language::kEnglish;

  bool operator==(const Settings&) const = default;
};

// The number a port text stands for: its leading decimal digits kept in 16 bits, 0 when the
// text does not start with a digit.
uint16_t PortNumber(const std::string& text);

// Owns the one live settings record. Its mutex is the engine's SettingsLock: sessions copy the
// record under it when they start; the main thread replaces or edits it. DnsCache and FastHttp
// are mirrored in atomics because sessions read them per call without taking the lock.
// Thread-safe.
class SettingsHolder {
 public:
  SettingsHolder() = default;
  explicit SettingsHolder(Settings initial);

  Settings Copy() const;
  void Replace(Settings settings);
  template <typename Fn>
  void Edit(Fn&& edit) {
    std::lock_guard lock(mutex_);
    edit(settings_);
    MirrorFlagsLocked();
  }

  bool DnsCache() const { return dns_cache_.load(std::memory_order_relaxed); }
  bool FastHttp() const { return fast_http_.load(std::memory_order_relaxed); }

 private:
  void MirrorFlagsLocked();

  mutable std::mutex mutex_;  // SettingsLock
  Settings settings_;
  std::atomic<bool> dns_cache_{false};
  std::atomic<bool> fast_http_{true};
};

}  // namespace varpo
