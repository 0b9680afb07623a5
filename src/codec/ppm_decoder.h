#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/ppm_model.h"

namespace varpo {

// Decodes compressed downstream blocks: one order byte (1..16) followed by the range-coded
// stream, which ends with the end escape.
//
// Owns its model (about 4.5 MiB, allocated once by the constructor and reused for every block).
// Not thread-safe: the client keeps one instance and calls DecodeBlock under its decoder lock.
class PpmDecoder {
 public:
  // The largest decoded block that is delivered. The format counts up to 95000 symbols, but only
  // this many fit the store; a block decoding to more is refused like one over 95000.
  static constexpr size_t kStoreSize = 92000;
  static constexpr size_t kMaxSymbols = 95000;

  PpmDecoder();

  // Decodes the block held in buffer[0, length) and writes the decoded bytes over it from offset
  // 0. `capacity` is the size of `buffer`; the buffer must hold max(length, capacity) bytes.
  // Returns the number of decoded bytes, or 0 when the block is refused (order byte outside
  // 1..16, empty block, empty result, or more than min(capacity, kStoreSize) decoded bytes);
  // the buffer is left untouched then. Damaged input never fails otherwise: it decodes to
  // something, reading 0xFF past the end. Decoding stops as soon as the count passes the limit.
  size_t DecodeBlock(uint8_t* buffer, size_t length, size_t capacity);

  // Model restarts (arena exhausted) during the last DecodeBlock.
  uint32_t last_restarts() const { return model_->restarts(); }
  const PpmModel& model() const { return *model_; }

 private:
  std::unique_ptr<PpmModel> model_;
  std::unique_ptr<std::array<uint8_t, kStoreSize>> store_;  // `DecodeStore`
};

}  // namespace varpo
