#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/ppm_decoder.h"
#include "config/settings.h"
#include "proxy/activity_log.h"
#include "proxy/engine_options.h"
#include "proxy/listener.h"
#include "proxy/name_resolver.h"
#include "proxy/service_kind.h"
#include "proxy/service_stats.h"
#include "proxy/socket_io.h"
#include "proxy/traffic_samples.h"

namespace varpo {

// The proxy engine's shared runtime state and its seven listeners. One engine per process (each
// test makes its own). The five locks guard disjoint state and are never held together:
// DecoderLock (DecoderLock()), LogLock (log, samples), DnsLock (inside NameResolver),
// SettingsLock (inside SettingsHolder), StatsLock (ServiceStats).
// Thread-safe, except that listener control (SetListenerActive, SetListenerPort) and
// SetServerAddresses belong to the one controlling thread.
class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineOptions& options() const { return options_; }
  SettingsHolder& settings() { return settings_; }
  const SettingsHolder& settings() const { return settings_; }

  // ServicesStopped: set while the services are stopped; every transfer ends at its next send
  // or receive while it is set.
  bool ServicesStopped() const { return stopped_.load(std::memory_order_relaxed); }
  void SetServicesStopped(bool stopped) { stopped_.store(stopped, std::memory_order_relaxed); }
  // The socket routines' context with the standard time-out.
  IoContext Io() const { return {options_.io_timeout, stopped_}; }

  void SetServerAddresses(std::string server, std::string advanced);
  std::string ServerAddress() const;
  std::string AdvancedServerAddress() const;

  uint32_t InstallStamp() const { return install_stamp_.load(std::memory_order_relaxed); }
  void SetInstallStamp(uint32_t stamp) { install_stamp_.store(stamp, std::memory_order_relaxed); }

  // Byte totals before and after compression; additions are atomic and wrap modulo 2^32.
  void AddTotals(uint32_t original, uint32_t optimised);
  uint32_t TotalOriginal() const { return total_original_.load(); }
  uint32_t TotalOptimised() const { return total_optimised_.load(); }
  void SetTotals(uint32_t original, uint32_t optimised);

  // Under LogLock.
  void LogActivity(std::string_view message);
  std::vector<std::string> ActivityLines() const;
  bool AppendSample(SampleKind kind, uint32_t a = 0, uint32_t b = 0);
  std::vector<TrafficSample> DrainSamples();
  // Runs fn under LogLock, e.g. to save the totals while nothing can plot or clear them.
  template <typename Fn>
  auto WithLogLock(Fn&& fn) {
    std::lock_guard lock(log_lock_);
    return fn();
  }
  // Empties the log and zeroes the totals (under LogLock), then the statistics (under StatsLock).
  void ClearStatistic();

  // Under StatsLock.
  template <typename Fn>
  void UpdateStats(ServiceKind kind, Fn&& update) {
    std::lock_guard lock(stats_lock_);
    update(stats_[kind]);
  }
  ServiceStatsTable Stats() const;
  void ClearStats();

  // The dotted IPv4 address of a host; reads the DnsCache setting at each call.
  std::optional<std::string> ResolveHost(const std::string& name);
  NameResolver& resolver() { return resolver_; }

  // Decodes a compressed downstream block in place under DecoderLock (the engine's one decoder)
  // and adds the decoded size to TotalOriginal and the wire size to TotalOptimised. Returns the
  // decoded size, 0 when the decoder refuses the block.
  size_t DecodeBlock(uint8_t* buffer, size_t length, size_t capacity);

  Listener& listener(ListenerId id) { return *listeners_[static_cast<size_t>(id)]; }
  void SetListenerPort(ListenerId id, uint16_t port) { listener(id).SetPort(port); }
  // Switches a listener on or off. A port that cannot be opened leaves it off and logs why.
  void SetListenerActive(ListenerId id, bool on);
  bool ListenerActive(ListenerId id) { return listener(id).Active(); }

 private:
  void CountNewThread(ServiceKind kind);

  const EngineOptions options_;
  SettingsHolder settings_;
  std::atomic<bool> stopped_{true};
  std::atomic<uint32_t> install_stamp_{0};
  std::atomic<uint32_t> total_original_{0};
  std::atomic<uint32_t> total_optimised_{0};

  mutable std::mutex address_mutex_;
  std::string server_address_;
  std::string advanced_server_address_;

  mutable std::mutex log_lock_;
  ActivityLog log_;
  TrafficSamples samples_;

  mutable std::mutex stats_lock_;
  ServiceStatsTable stats_;

  NameResolver resolver_;
  std::mutex decoder_lock_;  // DecoderLock
  std::unique_ptr<PpmDecoder> decoder_;

  // Last member: listeners are switched off (and their threads joined) before the state above
  // is destroyed.
  std::array<std::unique_ptr<Listener>, kListenerCount> listeners_;
};

}  // namespace varpo
