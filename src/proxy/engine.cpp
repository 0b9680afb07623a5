/*
 * Builds the engine's seven listeners from a table and provides the shared-state accessors, each
 * under its own lock. The constructor gives each listener a session body: the entry without a
 * service kind runs HTTPS sessions, HTTP runs HTTP sessions, and every other kind runs a relay
 * session and counts its new session threads in that kind's statistics. Totals are atomics; the
 * log and the samples share log_lock_, the statistics use stats_lock_, and decoding goes one block
 * at a time under decoder_lock_.
 */
#include "proxy/engine.h"

#include <chrono>

#include "platform/clock.h"
#include "proxy/session_bodies.h"

namespace varpo {

namespace {
// One row per listener; an empty kind marks the HTTPS listener.
struct ListenerEntry {
  ListenerId id;
  const char* name;  // the listener's component name
  uint16_t default_port;
  std::optional<ServiceKind> kind;
};

// In the order of ListenerId.
constexpr ListenerEntry kListeners[kListenerCount] = {
    {ListenerId::kPop3, "POP3Server", 110, ServiceKind::kPop3},
    {ListenerId::kImap, "IMAPServer", 143, ServiceKind::kImap},
    {ListenerId::kSmtp, "SMTP", 25, ServiceKind::kSmtp},
    {ListenerId::kHttp, "ServerSocket1", 8080, ServiceKind::kHttp},
    {ListenerId::kHttps, "HTTPS", 443, std::nullopt},
    {ListenerId::kNntp, "NNTPServer", 119, ServiceKind::kNntp},
    {ListenerId::kUip, "UIP", 1000, ServiceKind::kUip},
};
}  // namespace

// resolver_ can use options_.lookup because options_ is declared, and so initialised, before
// resolver_.
Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      resolver_(options_.lookup),
      decoder_(std::make_unique<PpmDecoder>()) {
  // Each listener is stored at its id's index, so every ListenerId must appear exactly once in
  // kListeners, or a slot stays empty.
  for (const ListenerEntry& entry : kListeners) {
    Listener::Body body;
    std::function<void()> on_new_thread;
    if (!entry.kind) {
      // The bodies capture this, so listeners must stop before the engine's state goes, which the
      // destructor ensures.
      body = [this](SessionContext& context) { RunHttpsSession(*this, context); };
    } else if (*entry.kind == ServiceKind::kHttp) {
      body = [this](SessionContext& context) { RunHttpSession(*this, context); };
    } else {
      ServiceKind kind = *entry.kind;
      body = [this, kind](SessionContext& context) { RunRelaySession(*this, context, kind); };
      // Relay services count the session threads their listener had to create.
      on_new_thread = [this, kind] { CountNewThread(kind); };
    }
    listeners_[static_cast<size_t>(entry.id)] = std::make_unique<Listener>(
        entry.name, entry.default_port, std::move(body), std::move(on_new_thread));
  }
}

Engine::~Engine() {
  // Deactivating here runs while every other member is still alive, before any is destroyed.
  for (auto& listener : listeners_) listener->Deactivate();
}

void Engine::SetServerAddresses(std::string server, std::string advanced) {
  std::lock_guard lock(address_mutex_);
  server_address_ = std::move(server);
  advanced_server_address_ = std::move(advanced);
}

std::string Engine::ServerAddress() const {
  std::lock_guard lock(address_mutex_);
  return server_address_;
}

std::string Engine::AdvancedServerAddress() const {
  std::lock_guard lock(address_mutex_);
  return advanced_server_address_;
}

void Engine::AddTotals(uint32_t original, uint32_t optimised) {
  // fetch_add on a 32-bit value wraps: 4294967295 plus 2 gives 1.
  total_original_.fetch_add(original);
  total_optimised_.fetch_add(optimised);
}

void Engine::SetTotals(uint32_t original, uint32_t optimised) {
  total_original_.store(original);
  total_optimised_.store(optimised);
}

void Engine::LogActivity(std::string_view message) {
  // The time text is formatted before the lock is taken, which keeps the locked section short.
  std::string time_text = LongTimeText(std::chrono::system_clock::now());
  std::lock_guard lock(log_lock_);
  log_.Append(time_text, message);
}

std::vector<std::string> Engine::ActivityLines() const {
  std::lock_guard lock(log_lock_);
  // Returns a copy, so the caller can use the lines after the lock is released.
  return log_.Lines();
}

bool Engine::AppendSample(SampleKind kind, uint32_t a, uint32_t b) {
  std::lock_guard lock(log_lock_);
  return samples_.Append(kind, a, b);
}

std::vector<TrafficSample> Engine::DrainSamples() {
  std::lock_guard lock(log_lock_);
  return samples_.Drain();
}

void Engine::ClearStatistic() {
  {
    // The log lock is released before ClearStats takes the stats lock, so the two are never held
    // together.
    std::lock_guard lock(log_lock_);
    log_.Clear();
    SetTotals(0, 0);
  }
  ClearStats();
}

ServiceStatsTable Engine::Stats() const {
  std::lock_guard lock(stats_lock_);
  // Returns a copy of the table taken under the lock.
  return stats_;
}

void Engine::ClearStats() {
  std::lock_guard lock(stats_lock_);
  stats_.Clear();
}

std::optional<std::string> Engine::ResolveHost(const std::string& name) {
  // The DnsCache setting is read at each call, so a change applies to the next lookup.
  return resolver_.Resolve(name, settings_.DnsCache());
}

size_t Engine::DecodeBlock(uint8_t* buffer, size_t length, size_t capacity) {
  std::lock_guard lock(decoder_lock_);
  size_t decoded = decoder_->DecodeBlock(buffer, length, capacity);
  // A 1000-byte block that decodes to 4000 bytes adds 4000 to the original total and 1000 to the
  // optimised total; a refused block adds 0 and 1000.
  AddTotals(static_cast<uint32_t>(decoded), static_cast<uint32_t>(length));
  return decoded;
}

void Engine::SetListenerActive(ListenerId id, bool on) {
  Listener& l = listener(id);
  // Switching off needs no error handling; only activation can fail.
  if (!on) {
    l.Deactivate();
    return;
  }
  // Activate returns an error text only on failure, and the listener then stays off.
  if (auto error = l.Activate())
    LogActivity(l.name() + ": cannot listen on 127.0.0.1:" + std::to_string(l.port()) + ": " +
                *error);
}

void Engine::CountNewThread(ServiceKind kind) {
  // Each session thread the listener creates adds one hit for its service kind.
  UpdateStats(kind, [](ServiceStats& s) { ++s.Hits; });
}

}  // namespace varpo
