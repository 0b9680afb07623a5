/*
 * Parses a browser's request head one byte at a time from a ByteSource and rebuilds it for the web
 * server. The request line keeps only the path of its target, and header lines are copied with
 * CRLF ends. Host and Content-Length are picked out along the way. Every failure, from a failed
 * receive to a field over its limit, throws SessionError with the same text.
 */
#include "proxy/http_request_head.h"

#include "config/settings.h"
#include "proxy/session_error.h"

namespace varpo {

namespace {

constexpr char kBadHead[] = "Wrong Header receiving number";

char Next(const ByteSource& next) {
  std::optional<char> c = next();
  if (!c) throw SessionError(kBadHead);
  return *c;
}

// Reads up to the delimiter, which must come within max_length + 1 bytes and is not stored.
std::string ReadUntil(const ByteSource& next, char delimiter, size_t max_length) {
  std::string text;
  for (;;) {
    char c = Next(next);
    if (c == delimiter) return text;
    if (text.size() == max_length) throw SessionError(kBadHead);
    text.push_back(c);
  }
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Leading decimal digits; saturates instead of wrapping.
uint64_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + uint64_t(c - '0');
  }
  return value;
}

void TakeHost(const std::string& line, HttpRequestHead& head) {
  // Skips the six characters of "Host: "; "example.org:8080" gives host "example.org" and port
  // 8080, and a value without a colon gets port 80.
  std::string value = line.size() > 6 ? line.substr(6) : std::string();
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    head.port = PortNumber(value.substr(colon + 1));
    if (head.port == 0) throw SessionError(kBadHead);
    value.resize(colon);
  } else {
    head.port = 80;
  }
  if (value.size() > kMaxHttpHost) throw SessionError(kBadHead);
  head.host = value;
}

}  // namespace

std::string NormaliseTarget(std::string target) {
  // Example: "./../x" loses its dot to become "/../x", then the loop strips "/.." and returns
  // "/x".
  if (StartsWith(target, "./")) target.erase(0, 1);
  if (StartsWith(target, "../")) target.erase(0, 2);
  for (;;) {
    if (StartsWith(target, "/..")) {
      target.erase(0, 3);
    } else if (StartsWith(target, "/.")) {
      target.erase(0, 2);
    } else {
      return target;
    }
  }
}

std::string PathOf(const std::string& target) {
  std::string rest = target;
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  size_t slash = rest.find('/');
  return slash == std::string::npos ? std::string("/") : rest.substr(slash);
}

HttpRequestHead ReadHttpRequestHead(const ByteSource& next) {
  HttpRequestHead head;
  std::string method = ReadUntil(next, ' ', kMaxHttpMethod);
  if (method.empty()) throw SessionError(kBadHead);
  std::string target = NormaliseTarget(ReadUntil(next, ' ', kMaxHttpTarget));
  // The version keeps any carriage return before its line feed, so "HTTP/1.1\r" becomes
  // "HTTP/1.1\r\n"; request_line then strips both.
  std::string version = ReadUntil(next, '\n', kMaxHttpVersion) + "\n";
  head.text = method + " " + PathOf(target) + " " + version;
  head.request_line = head.text.substr(0, head.text.find_last_not_of("\r\n") + 1);

  std::string line;
  for (;;) {
    char c = Next(next);
    if (c != '\r') {
      line.push_back(c);
      // The cap counts the head built so far plus the current line, so all header text together is
      // limited, not each line.
      if (head.text.size() + line.size() > kMaxHttpHead) throw SessionError(kBadHead);
      continue;
    }
    if (line.empty()) {  // a head without header lines ends at its blank line
      Next(next);
      head.text += "\r\n";
      return head;
    }
    if (StartsWith(line, "Host:")) TakeHost(line, head);
    if (StartsWith(line, "Content-Length:"))
      head.content_length = LeadingNumber(line.size() > 16 ? line.substr(16) : std::string());
    // The byte after a header's carriage return is consumed unchecked; the byte after it either
    // ends the head with a second carriage return or starts the next line, so nothing past the
    // final line feed is read.
    Next(next);  // the line feed
    char second = Next(next);
    if (second == '\r') {
      Next(next);  // the blank line's line feed
      head.text += line + "\r\n\r\n";
      return head;
    }
    head.text += line + "\r\n";
    line.assign(1, second);
  }
}

}  // namespace varpo
