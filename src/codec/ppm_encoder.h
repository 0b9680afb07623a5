#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/ppm_decoder.h"
#include "codec/ppm_model.h"

namespace varpo {

// Encodes blocks for PpmDecoder: the order byte, then the range-coded symbols and the end
// escape. Runs the very same model as the decoder, so arena exhaustion restarts both at the same
// symbol.
//
// Owns its model (about 4.5 MiB, allocated once). Not thread-safe: a server keeps a small pool
// of encoders and gives each to one thread at a time.
class PpmEncoder {
 public:
  // The most input one block may carry: a decoder delivers at most this many bytes.
  static constexpr size_t kMaxInput = PpmDecoder::kStoreSize;

  PpmEncoder();

  // Encodes `data` as one block of the given order (1..16). `capacity` is the receiver's buffer
  // size: the decoded block is exactly data.size() bytes, so a block is only produced when
  // data.size() <= min(capacity, kMaxInput). Returns the block, or an empty vector when the
  // order or the size is refused (a block is never empty: it holds at least the order byte).
  // Empty data gives a valid block that decodes to 0 bytes, which a decoder cannot tell from a
  // refusal.
  std::vector<uint8_t> EncodeBlock(std::span<const uint8_t> data, int order,
                                   size_t capacity = kMaxInput);

  // Model restarts (arena exhausted) during the last EncodeBlock.
  uint32_t last_restarts() const { return model_->restarts(); }

 private:
  std::unique_ptr<PpmModel> model_;
};

}  // namespace varpo
