// DecodeBlock on arbitrary bytes: never crashes, never writes past the capacity, and is
// deterministic.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ppm_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static varpo::PpmDecoder decoder;  // one per process, as in the client
  if (size < 2) return 0;
  // The first two bytes choose the capacity: mostly small, so that most runs stop early and
  // the fuzzer stays fast; with the top bit set up to about 98000 bytes, past every limit.
  const size_t choice = size_t{data[0]} << 8 | data[1];
  const size_t capacity = 1 + ((choice & 0x8000) != 0 ? (choice & 0x7FFF) * 3 : choice & 0xFFF);
  data += 2;
  size -= 2;
  // Exactly max(size, capacity) bytes, so the sanitizer sees any overrun.
  std::vector<uint8_t> buffer(std::max(size, capacity));
  std::memcpy(buffer.data(), data, size);
  const size_t decoded = decoder.DecodeBlock(buffer.data(), size, capacity);
  if (decoded > capacity) std::abort();
  if (decoded == 0 && std::memcmp(buffer.data(), data, size) != 0) std::abort();
  std::vector<uint8_t> again(std::max(size, capacity));
  std::memcpy(again.data(), data, size);
  if (decoder.DecodeBlock(again.data(), size, capacity) != decoded) std::abort();
  if (std::memcmp(again.data(), buffer.data(), decoded) != 0) std::abort();
  return 0;
}
