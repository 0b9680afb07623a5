#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varpo {

// The next byte from the browser, or nothing when the receive failed or the peer closed.
using ByteSource = std::function<std::optional<char>()>;

// A browser's request head, rebuilt for the web server.
struct HttpRequestHead {
  std::string text;          // request line with the path only, header lines, blank line
  std::string request_line;  // the rebuilt request line without its line end, for the log
  std::string host;          // from "Host:" without the port; empty when there was none
  uint16_t port = 0;         // 0 when the head had no "Host:" line
  uint64_t content_length = 0;
};

// Upper bounds on what a browser may send in one head.
inline constexpr size_t kMaxHttpMethod = 16;
inline constexpr size_t kMaxHttpTarget = 60000;
inline constexpr size_t kMaxHttpVersion = 16;  // bytes before the version's line feed
inline constexpr size_t kMaxHttpHost = 511;
inline constexpr size_t kMaxHttpHead = 256 * 1024;

// Reads one request head byte by byte, never past its last line feed. Throws SessionError on a
// failed receive, a method, target or version over its limit, a "Host:" port of 0, a host over
// 511 characters or a head over kMaxHttpHead bytes. A head without "Host:" is returned with
// port 0.
HttpRequestHead ReadHttpRequestHead(const ByteSource& next);

// Removes leading "./", "../", "/.." and "/." from a request target.
std::string NormaliseTarget(std::string target);
// The path of a request target: after the first "://" (if any), from the first "/" on; "/" when
// there is none.
std::string PathOf(const std::string& target);

}  // namespace varpo
