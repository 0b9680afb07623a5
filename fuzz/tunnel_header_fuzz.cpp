// Arbitrary bytes as the server reads them from a new tunnel: the header parser and the upstream
// bzip2 unpacking must never read or write outside their buffers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxy/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varpo::TunnelHeader header{};
  std::copy_n(data, std::min(size, header.size()), header.begin());
  if (auto fields = varpo::ParseTunnelHeader(header)) {
    if (varpo::BuildTunnelHeader(*fields)[0] != 0x21) __builtin_trap();
  }
  if (size > header.size()) {
    std::vector<uint8_t> out(varpo::kRelayReadSize);
    (void)varpo::DecompressUpstream({data + header.size(), size - header.size()}, out);
  }
  return 0;
}
