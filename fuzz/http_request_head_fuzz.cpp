// Arbitrary bytes from a browser: the head reader must end with a head or SessionError, never
// read past what it was given, and keep its results within their limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/http_request_head.h"
#include "proxy/session_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  varpo::ByteSource next = [&]() -> std::optional<char> {
    if (at == size) return std::nullopt;
    return static_cast<char>(data[at++]);
  };
  try {
    varpo::HttpRequestHead head = varpo::ReadHttpRequestHead(next);
    if (head.host.size() > varpo::kMaxHttpHost) std::abort();
    (void)varpo::PathOf(head.request_line);
  } catch (const varpo::SessionError&) {
  }
  return 0;
}
