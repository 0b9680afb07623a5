// Encode then decode: the decoded block equals the input, at the order the first byte picks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ppm_decoder.h"
#include "codec/ppm_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static varpo::PpmEncoder encoder;
  static varpo::PpmDecoder decoder;
  // Payloads larger than kMaxInput are skipped. The first byte picks an order from 1 to 16, so a
  // first byte of 19 gives order 4.
  if (size < 1 || size - 1 > varpo::PpmEncoder::kMaxInput) return 0;
  const int order = 1 + data[0] % 16;
  const std::vector<uint8_t> input(data + 1, data + size);
  std::vector<uint8_t> block = encoder.EncodeBlock(input, order);
  // The encoder must return a nonempty block whose first byte is the order.
  if (block.empty() || block[0] != order) std::abort();
  const size_t length = block.size();
  // Decoding writes over the block in place, so the buffer grows to at least the input size while
  // length keeps the encoded size.
  block.resize(std::max(length, input.size()));
  const size_t decoded = decoder.DecodeBlock(block.data(), length, input.size());
  if (decoded != input.size()) std::abort();
  if (decoded != 0 && std::memcmp(block.data(), input.data(), decoded) != 0) std::abort();
  // Encoder and decoder must report the same number of restarts for this block.
  if (decoder.last_restarts() != encoder.last_restarts()) std::abort();
  return 0;
}
