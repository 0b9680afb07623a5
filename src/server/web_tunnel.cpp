#include "server/web_tunnel.h"

#include <http_parser.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "proxy/listener.h"
#include "proxy/session_error.h"
#include "proxy/socket_io.h"
#include "proxy/tunnel.h"
#include "server/tunnel_blocks.h"
#include "server/tunnel_server.h"

namespace varpo::server {

namespace {

// Largest downstream block: its raw or decoded form must fit the client's web buffer.

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

// Content that is already compressed gains nothing from PPM.
bool AlreadyCompressed(std::string_view type, std::string_view encoding) {
  if (!encoding.empty() && !IEquals(encoding, "identity")) return true;
  for (std::string_view prefix :
       {"image/", "video/", "audio/", "font/woff", "application/zip", "application/gzip",
        "application/x-gzip", "application/x-bzip", "application/x-xz", "application/zstd",
        "application/x-7z", "application/x-rar", "application/pdf"})
    if (IStartsWith(type, prefix) && !IStartsWith(type, "image/svg")) return true;
  return false;
}

class WebTunnel {
 public:
  WebTunnel(TunnelServer& server, SessionContext& context, Socket target,
            const std::function<Socket()>& connect, TunnelCounts& counts)
      : server_(server),
        context_(context),
        blocks_(server, context.ClientFd(), counts),
        tunnel_(context.ClientFd()),
        connect_(connect) {
    SetTarget(std::move(target));
    ResetRequestParser();
    http_parser_settings_init(&request_settings_);
    // Each request is parsed from a fresh state, whatever its keep-alive says.
    request_settings_.on_message_complete = [](http_parser* p) {
      http_parser_pause(p, 1);
      return 0;
    };
    request_settings_.on_headers_complete = [](http_parser* p) {
      auto* self = static_cast<WebTunnel*>(p->data);
      self->methods_.push_back(static_cast<http_method>(p->method));
      return 0;
    };
    ResetResponseParser();
    http_parser_settings_init(&response_settings_);
    response_settings_.on_message_begin = [](http_parser* p) {
      auto* self = static_cast<WebTunnel*>(p->data);
      self->field_.clear();
      self->value_.clear();
      self->content_type_.clear();
      self->content_encoding_.clear();
      return 0;
    };
    response_settings_.on_header_field = [](http_parser* p, const char* at, size_t n) {
      auto* self = static_cast<WebTunnel*>(p->data);
      if (!self->value_.empty()) self->TakeHeader();
      if (self->field_.size() < 64) self->field_.append(at, std::min<size_t>(n, 64));
      return 0;
    };
    response_settings_.on_header_value = [](http_parser* p, const char* at, size_t n) {
      auto* self = static_cast<WebTunnel*>(p->data);
      if (self->value_.size() < 256) self->value_.append(at, std::min<size_t>(n, 256));
      return 0;
    };
    response_settings_.on_headers_complete = [](http_parser* p) {
      auto* self = static_cast<WebTunnel*>(p->data);
      self->TakeHeader();
      // A HEAD response announces a body it does not carry.
      return !self->methods_.empty() && self->methods_.front() == HTTP_HEAD ? 1 : 0;
    };
    response_settings_.on_message_complete = [](http_parser* p) {
      auto* self = static_cast<WebTunnel*>(p->data);
      // Interim responses (100 Continue) are followed by the final one.
      if (p->status_code >= 100 && p->status_code < 200 && p->status_code != 101) return 0;
      self->response_complete_ = true;
      http_parser_pause(p, 1);
      return 0;
    };
  }

  std::string Run() {
    const int idle_ms = static_cast<int>(server_.options().idle_timeout.count());
    for (;;) {
      const bool target_open = target_.valid();
      pollfd fds[2] = {{tunnel_, POLLIN, 0}, {target_open ? target_.fd() : -1, POLLIN, 0}};
      int rc = ::poll(fds, 2, idle_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return "idle time-out";
      if (rc < 0) return "poll failed";
      if (fds[0].revents != 0 && !Upstream()) return "client closed";
      if (target_open && fds[1].revents != 0 && !Downstream()) return "destination closed";
    }
  }

 private:
  void SetTarget(Socket target) {
    tracked_.reset();  // before the old descriptor is closed
    target_ = std::move(target);
    if (target_.valid()) tracked_ = context_.Track(target_.fd());
  }
  void ResetRequestParser() {
    http_parser_init(&request_parser_, HTTP_REQUEST);
    request_parser_.data = this;
  }
  void ResetResponseParser() {
    http_parser_init(&response_parser_, HTTP_RESPONSE);
    response_parser_.data = this;
    response_complete_ = false;
  }

  void TakeHeader() {
    if (IEquals(field_, "Content-Type")) content_type_ = value_;
    if (IEquals(field_, "Content-Encoding")) content_encoding_ = value_;
    field_.clear();
    value_.clear();
  }

  // One upstream block; false when the client closed the tunnel.
  bool Upstream() {
    uint8_t word[4];
    ssize_t n;
    do {
      n = ::recv(tunnel_, word, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    std::span<const uint8_t> block = blocks_.ReceiveUpstream();
    const size_t size = block.size();
    const char* data = reinterpret_cast<const char*>(block.data());
    for (size_t offset = 0; offset < size;) {
      const size_t parsed =
          http_parser_execute(&request_parser_, &request_settings_, data + offset, size - offset);
      const http_errno error = HTTP_PARSER_ERRNO(&request_parser_);
      if (request_parser_.upgrade) throw SessionError("protocol upgrade not served");
      if (error == HPE_PAUSED) {
        ResetRequestParser();
      } else if (error != HPE_OK || parsed != size - offset) {
        throw SessionError("malformed request");
      }
      offset += parsed;
    }
    if (!target_.valid()) SetTarget(connect_());
    SendAll(blocks_.io(), target_.fd(), data, static_cast<long>(size));
    return true;
  }

  // Reads what the destination has, while more is ready, up to one block; false when the
  // destination closed while requests sent to it were still unanswered.
  bool Downstream() {
    pending_.resize(kMaxBlockInput);
    size_t used = 0;
    bool closed = false;
    do {
      ssize_t n;
      do {
        n = ::recv(target_.fd(), pending_.data() + used, kMaxBlockInput - used, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        closed = true;
        break;
      }
      used += static_cast<size_t>(n);
    } while (used < kMaxBlockInput && PollReadable(target_.fd()) == 0);
    Frame(pending_.data(), used);
    if (!closed || !target_.valid()) return true;
    SetTarget(Socket());
    // The end of a close-delimited response, or a response cut short: either way it is over.
    if (!methods_.empty()) {
      http_parser_execute(&response_parser_, &response_settings_, nullptr, 0);
      Flush();
      EndResponse();
    }
    ResetResponseParser();
    // Requests still waiting were sent to a connection that is gone.
    return methods_.empty();
  }

  // Cuts the destination's bytes at response ends; each response's bytes go out as blocks,
  // then the end word.
  void Frame(const uint8_t* data, size_t size) {
    const char* at = reinterpret_cast<const char*>(data);
    while (size > 0) {
      if (methods_.empty()) throw SessionError("destination sent bytes nobody asked for");
      const size_t parsed = http_parser_execute(&response_parser_, &response_settings_, at, size);
      const http_errno error = HTTP_PARSER_ERRNO(&response_parser_);
      if (error != HPE_OK && error != HPE_PAUSED) throw SessionError("malformed response");
      if (response_parser_.upgrade) throw SessionError("protocol upgrade not served");
      out_.insert(out_.end(), at, at + parsed);
      at += parsed;
      size -= parsed;
      if (response_complete_) {
        const bool keep_alive = http_should_keep_alive(&response_parser_) != 0;
        Flush();
        EndResponse();
        ResetResponseParser();
        if (!keep_alive) {
          // The next request needs a new connection; nothing more is read from this one.
          SetTarget(Socket());
          if (!methods_.empty()) throw SessionError("destination closed with requests pending");
          return;
        }
      }
    }
    Flush();
  }

  void EndResponse() {
    response_complete_ = false;
    if (!methods_.empty()) methods_.pop_front();
    uint8_t word[4];
    PutLengthWord(word, kEndOfResponse);
    SendAll(blocks_.io(), tunnel_, word, 4);
  }

  // Sends the gathered bytes of the current response as one block.
  void Flush() {
    if (out_.empty()) return;
    blocks_.SendDownstream(out_, kWebBlockBuffer,
                           !AlreadyCompressed(content_type_, content_encoding_));
    out_.clear();
  }

  TunnelServer& server_;
  SessionContext& context_;
  TunnelBlocks blocks_;
  const int tunnel_;
  Socket target_;
  std::unique_ptr<SessionContext::Tracked> tracked_;
  const std::function<Socket()>& connect_;
  http_parser request_parser_{};
  http_parser_settings request_settings_{};
  http_parser response_parser_{};
  http_parser_settings response_settings_{};
  std::deque<http_method> methods_;  // requests whose responses are still due, oldest first
  bool response_complete_ = false;
  std::string field_, value_, content_type_, content_encoding_;
  // Allocated at first use, so that idle tunnels stay small.
  std::vector<uint8_t> pending_, out_;
};

}  // namespace

std::string RunWebTunnel(TunnelServer& server, SessionContext& context, Socket target,
                         const std::function<Socket()>& connect, TunnelCounts& counts) {
  try {
    return WebTunnel(server, context, std::move(target), connect, counts).Run();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace varpo::server
