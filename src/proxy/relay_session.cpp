// The mail, news and UIP session: relays bytes between the local client and the real server
// through a tunnel, bzip2 going up and PPM-decoded blocks coming down.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "proxy/engine.h"
#include "proxy/session_bodies.h"
#include "proxy/session_error.h"
#include "proxy/tunnel_client.h"

namespace varpo {

namespace {

// Log texts for one service kind: the session start, the prefix before a failure's text, and the
// session end; their spacing differs per kind and is kept as it stands.
struct RelayTexts {
  const char* start;
  const char* prefix;
  const char* closing;
};

RelayTexts TextsFor(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kImap: return {"Start IMAP Thread", "IMAP: ", "Closing IMAP Thread"};
    case ServiceKind::kSmtp: return {"Start SMTP Thread ", "SMTP: ", "Closing SMTP Thread "};
    case ServiceKind::kPop3: return {"Start POP3 Thread", "POP3: ", "Closing POP3 Thread"};
    case ServiceKind::kUip: return {"Start  UIP Thread", "UIP:  ", "Closing  UIP Thread"};
    // Every other kind gets the NNTP texts.
    default: return {"Start NNTP Thread", "NNTP: ", "Closing NNTP Thread"};
  }
}

struct Destination {
  std::string host;
  // The port as configured text; RunRelaySession turns it into a number with PortNumber.
  std::string port;
  std::string tunnel_address;
};

Destination DestinationFor(const Engine& engine, const Settings& s, ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kImap: return {s.ImapServer, s.ImapPort, engine.ServerAddress()};
    // Only SMTP tunnels go to the advanced server address.
    case ServiceKind::kSmtp: return {s.SmtpServer, s.SmtpPort, engine.AdvancedServerAddress()};
    case ServiceKind::kPop3: return {s.Pop3Server, s.Pop3Port, engine.ServerAddress()};
    case ServiceKind::kUip: return {s.UipServer, s.UipPort, engine.ServerAddress()};
    default: return {s.NntpServer, s.NntpPort, engine.ServerAddress()};
  }
}

// Relays one session in a single thread; block_ serves both directions, and its first four bytes
// are kept for the length word, so upstream reads land at offset 4.
class Relay {
 public:
  Relay(Engine& engine, ServiceKind kind, int client, int tunnel)
      : engine_(engine), kind_(kind), client_(client), tunnel_(tunnel) {}

  // Leaves only by an exception, such as the idle time-out or a closed side, which RunRelaySession
  // logs.
  [[noreturn]] void Run() {
    const int timeout_ms = static_cast<int>(engine_.options().relay_idle_timeout.count());
    for (;;) {
      pollfd fds[2] = {{client_, POLLIN, 0}, {tunnel_, POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) throw SessionError("Activity Timeout");
      if (rc < 0 || fds[0].revents != 0) Upstream();
      if (rc < 0 || fds[1].revents != 0) Downstream();
    }
  }

 private:
  void Upstream() {
    uint8_t* payload = block_.data() + 4;
    ssize_t n;
    do {
      n = ::recv(client_, payload, kRelayReadSize, 0);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means the client closed; a stopped service is treated the same way.
    if (n == 0 || engine_.ServicesStopped()) throw SessionError("Closed tcp/ip stream from local");
    if (n < 0) throw SessionError("Error on tcp/ip stream from local");
    const auto read = static_cast<uint32_t>(n);
    engine_.UpdateStats(kind_, [&](ServiceStats& s) {
      s.TotalBytes += read;
      s.OptimisedBytes += read;
    });
    // A raw block's word is its size plus kRawBlockOffset, while a compressed block's word is its
    // bare size: the same rule Downstream reads by.
    uint32_t length_word = read + kRawBlockOffset;
    size_t payload_size = read;
    // Only reads over kCompressMinimum are tried, and the block stays raw when CompressUpstream
    // yields nothing. For example, 300 bytes compressed to 40 send word 40 and 44 bytes; otherwise
    // word 300 + kRawBlockOffset and 304 bytes.
    if (read > kCompressMinimum) {
      if (auto c = CompressUpstream({payload, read}, compressed_)) {
        // The compressed bytes are copied over the payload, so one send serves both cases.
        std::copy_n(compressed_.begin(), *c, payload);
        const auto wire = static_cast<uint32_t>(*c);
        engine_.UpdateStats(kind_, [&](ServiceStats& s) { s.ReducedBytes += wire; });
        engine_.AddTotals(read, wire);
        engine_.AppendSample(SampleKind::kRelayCompressed, read, wire);
        length_word = wire;
        payload_size = wire;
      }
    }
    PutLengthWord(block_.data(), length_word);
    SendAll(engine_.Io(), tunnel_, block_.data(), static_cast<long>(4 + payload_size));
  }

  void Downstream() {
    const IoContext io = engine_.Io();
    ReceiveExact(io, tunnel_, block_.data(), 4);
    const uint32_t length_word = GetLengthWord(block_.data());
    const bool raw = length_word > kRawBlockOffset;
    const uint32_t wire = raw ? length_word - kRawBlockOffset : length_word;
    // Checked before the payload read, so the word cannot make ReceiveExact write past block_.
    if (wire > block_.size()) throw SessionError("Downstream block larger than the block buffer");
    ReceiveExact(io, tunnel_, block_.data(), wire);
    if (raw) {
      engine_.UpdateStats(kind_, [&](ServiceStats& s) { s.TotalBytes += wire; });
      SendAll(io, client_, block_.data(), wire);
      return;
    }
    // Decodes in place with block_.size() passed as the capacity; the returned length is what the
    // client receives.
    const auto decoded = static_cast<uint32_t>(engine_.DecodeBlock(block_.data(), wire, block_.size()));
    engine_.UpdateStats(kind_, [&](ServiceStats& s) {
      s.OptimisedBytes += decoded;
      s.ReducedBytes += wire;
    });
    engine_.AppendSample(SampleKind::kRelayDecoded, wire, decoded);
    SendAll(io, client_, block_.data(), decoded);
  }

  Engine& engine_;
  const ServiceKind kind_;
  const int client_;
  const int tunnel_;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kRelayBlockBuffer);
  std::vector<uint8_t> compressed_ = std::vector<uint8_t>(kCompressedLimit);
};

}  // namespace

void RunRelaySession(Engine& engine, SessionContext& context, ServiceKind kind) {
  const RelayTexts texts = TextsFor(kind);
  engine.LogActivity(texts.start);
  // Declared outside the try so the tunnel closes after the Tracked guard inside it is destroyed,
  // the order Track requires.
  Socket tunnel;
  try {
    const double now = DateTimeFromTimePoint(std::chrono::system_clock::now());
    engine.UpdateStats(kind, [&](ServiceStats& s) { s.LastAction = now; });
    const Settings settings = engine.settings().Copy();
    const Destination destination = DestinationFor(engine, settings, kind);
    TunnelHeaderFields header;
    header.install_stamp = engine.InstallStamp();
    header.account_name = settings.UserName;
    header.account_password = settings.Password;
    header.mode = kRelayMode;
    header.target_port = PortNumber(destination.port);
    std::optional<std::string> address = engine.ResolveHost(destination.host);
    // The host is resolved before the tunnel opens; a name that does not resolve ends the session
    // here and is logged with the prefix.
    if (!address) throw SessionError("Can't detect DNS from HostName");
    header.target_address = *address;
    tunnel = OpenTunnel(engine, destination.tunnel_address, header, true);
    auto tracked = context.Track(tunnel.fd());
    Relay(engine, kind, context.ClientFd(), tunnel.fd()).Run();
  } catch (const std::exception& e) {
    // Each failure is logged as the service prefix plus the exception text, e.g. "IMAP: Activity
    // Timeout".
    engine.LogActivity(std::string(texts.prefix) + e.what());
  }
  engine.LogActivity(texts.closing);
}

}  // namespace varpo
