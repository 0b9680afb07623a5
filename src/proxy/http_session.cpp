// The HTTP listener's session: reads each request head from the browser, sends it (and its body)
// through a web tunnel to the acceleration server and relays the framed response, decoding
// compressed blocks. The tunnel is kept while the requests name the same host.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "proxy/engine.h"
#include "proxy/http_request_head.h"
#include "proxy/session_bodies.h"
#include "proxy/session_error.h"
#include "proxy/tunnel_client.h"

namespace varpo {

namespace {

class HttpSession {
 public:
  HttpSession(Engine& engine, SessionContext& context)
      : engine_(engine),
        context_(context),
        client_(context.ClientFd()),
        settings_(engine.settings().Copy()),
        server_address_(engine.ServerAddress()),
        install_stamp_(engine.InstallStamp()) {}

  ~HttpSession() { CloseTunnel(); }

  void Run() {
    SetNoDelay(client_);
    for (;;) {
      Request();
      if (!RelayResponse()) return;
    }
  }

 private:
  void Request() {
    const double now = DateTimeFromTimePoint(std::chrono::system_clock::now());
    engine_.UpdateStats(ServiceKind::kHttp, [&](ServiceStats& s) {
      ++s.Hits;
      s.LastAction = now;
    });
    HttpRequestHead head = ReadHttpRequestHead([this] { return ReceiveByte(); });
    engine_.LogActivity("HTTP: " + head.request_line);
    // The port is compared too: another port on the same host is another server.
    if (head.host != previous_host_ || head.port != previous_port_) need_connect_ = true;
    if (head.port == 0) throw SessionError("No Host line");
    if (need_connect_) OpenTunnel(head);
    const auto length = static_cast<uint32_t>(head.text.size());
    engine_.UpdateStats(ServiceKind::kHttp, [&](ServiceStats& s) { s.TotalBytes += length; });
    SendRaw(head.text.data(), head.text.size());
    if (head.content_length > 0) RelayBody(head.content_length);
    ++outstanding_;
  }

  std::optional<char> ReceiveByte() {
    if (WaitReadable(client_, engine_.options().io_timeout) == -1) return std::nullopt;
    char c;
    ssize_t n;
    do {
      n = ::recv(client_, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || engine_.ServicesStopped()) return std::nullopt;
    return c;
  }

  void OpenTunnel(const HttpRequestHead& head) {
    CloseTunnel();
    std::optional<std::string> address = engine_.ResolveHost(head.host);
    if (!address) throw SessionError("Can't detect DNS from HostName");
    previous_host_ = head.host;
    previous_port_ = head.port;
    TunnelHeaderFields fields;
    fields.install_stamp = install_stamp_;
    fields.target_address = *address;
    fields.account_name = settings_.UserName;
    fields.account_password = settings_.Password;
    fields.mode = kWebMode;
    fields.target_port = head.port;
    tunnel_ = varpo::OpenTunnel(engine_, server_address_, fields, engine_.settings().FastHttp());
    tracked_ = context_.Track(tunnel_.fd());
    outstanding_ = 0;
    need_connect_ = false;
  }

  void CloseTunnel() {
    tracked_.reset();  // before the descriptor is closed
    tunnel_.Close();
  }

  // Sends data as raw blocks of at most kWebPieceSize payload bytes.
  void SendRaw(const char* data, size_t size) {
    while (size > 0) {
      const size_t piece = std::min(size, kWebPieceSize);
      PutLengthWord(block_.data(), static_cast<uint32_t>(piece + kRawBlockOffset));
      std::copy_n(data, piece, block_.data() + 4);
      SendAll(engine_.Io(), tunnel_.fd(), block_.data(), static_cast<long>(4 + piece));
      data += piece;
      size -= piece;
    }
  }

  // Relays the announced body, then the two bytes of a trailing line end some browsers send,
  // but only when they are exactly that line end: a request pipelined behind the body stays
  // unread for the next head.
  void RelayBody(uint64_t content_length) {
    char buffer[kWebPieceSize];
    for (uint64_t left = content_length; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer));
      const size_t got = ReceiveSome(buffer, want);
      SendRaw(buffer, got);
      left -= got;
    }
    if (PollReadable(client_) != 0) return;
    char tail[2];
    ssize_t n = ::recv(client_, tail, 2, MSG_PEEK | MSG_DONTWAIT);
    if (n == 2 && tail[0] == '\r' && tail[1] == '\n') SendRaw(tail, ReceiveSome(tail, 2));
  }

  size_t ReceiveSome(char* buffer, size_t want) {
    if (WaitReadable(client_, engine_.options().io_timeout) == -1)
      throw SessionError("Read Timeout from stream");
    ssize_t n;
    do {
      n = ::recv(client_, buffer, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 1) throw SessionError("Closed tcp/ip stream over receiving");
    return static_cast<size_t>(n);
  }

  // Relays blocks until the last response sent for ends (false: the session is over) or the
  // browser sends its next request while the tunnel is quiet (true).
  bool RelayResponse() {
    const int silence_ms = static_cast<int>(engine_.options().http_silence_timeout.count());
    for (;;) {
      if (PollReadable(tunnel_.fd()) == 0) {
        if (!RelayBlock()) return false;
        continue;
      }
      if (PollReadable(client_) == 0) return true;
      pollfd fds[2] = {{client_, POLLIN, 0}, {tunnel_.fd(), POLLIN, 0}};
      int rc;
      do {
        rc = ::poll(fds, 2, silence_ms);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) return false;
    }
  }

  // One downstream block; false at the end word of the last outstanding response.
  bool RelayBlock() {
    const IoContext io = engine_.Io();
    ReceiveExact(io, tunnel_.fd(), block_.data(), 4);
    if (engine_.ServicesStopped()) return false;
    const uint32_t word = GetLengthWord(block_.data());
    if (word == kEndOfResponse) return --outstanding_ > 0;
    const bool raw = word > kRawBlockOffset;
    const uint32_t wire = raw ? word - kRawBlockOffset : word;
    if (wire > block_.size()) throw SessionError("Downstream block larger than the block buffer");
    ReceiveExact(io, tunnel_.fd(), block_.data(), wire);
    if (raw) {
      SendAll(io, client_, block_.data(), wire);
      engine_.UpdateStats(ServiceKind::kHttp, [&](ServiceStats& s) { s.TotalBytes += wire; });
      engine_.AddTotals(wire, 0);
      return true;
    }
    const auto decoded =
        static_cast<uint32_t>(engine_.DecodeBlock(block_.data(), wire, block_.size()));
    engine_.UpdateStats(ServiceKind::kHttp, [&](ServiceStats& s) {
      s.TotalBytes += decoded;
      s.OptimisedBytes += decoded;
      s.ReducedBytes += wire;
    });
    engine_.AppendSample(SampleKind::kHttpDecoded, wire, decoded);
    SendAll(io, client_, block_.data(), decoded);
    return true;
  }

  Engine& engine_;
  SessionContext& context_;
  const int client_;
  const Settings settings_;
  const std::string server_address_;
  const uint32_t install_stamp_;
  Socket tunnel_;
  std::unique_ptr<SessionContext::Tracked> tracked_;
  bool need_connect_ = true;
  std::string previous_host_;
  uint16_t previous_port_ = 0;
  // Requests sent on this tunnel whose end word has not arrived yet.
  uint32_t outstanding_ = 0;
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kWebBlockBuffer);
};

}  // namespace

void RunHttpSession(Engine& engine, SessionContext& context) {
  engine.LogActivity("Start HTTP Thread");
  try {
    HttpSession(engine, context).Run();
  } catch (const std::exception&) {
    // Every failure ends the session the same way; the text is written nowhere.
  }
  engine.LogActivity("Closing HTTP Thread");
}

}  // namespace varpo
