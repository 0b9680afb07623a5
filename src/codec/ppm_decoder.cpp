/*
 * Decodes one downstream block in place. The order byte starts the shared PpmModel, a RangeDecoder
 * feeds it until the end escape, and symbols collect in the store. They are copied over the input
 * only when the whole block fits the limit.
 */
#include "codec/ppm_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/range_decoder.h"

namespace varpo {

PpmDecoder::PpmDecoder()
    : model_(std::make_unique<PpmModel>()),
      store_(std::make_unique<std::array<uint8_t, kStoreSize>>()) {}

size_t PpmDecoder::DecodeBlock(uint8_t* buffer, size_t length, size_t capacity) {
  if (buffer == nullptr || length == 0) return 0;
  const int order = buffer[0];
  if (order < PpmModel::kMinOrder || order > PpmModel::kMaxOrder) return 0;

  // kStoreSize < kMaxSymbols, so the store limit covers the 95000 rule too.
  const size_t limit = std::min(capacity, kStoreSize);
  RangeDecoder coder(buffer + 1, length - 1);
  model_->StartBlock(order);
  size_t count = 0;
  uint8_t symbol = 0;
  // Symbols go to the store rather than straight into buffer, because writing there would
  // overwrite compressed bytes the decoder still has to read.
  while (model_->CodeSymbol(coder, &symbol)) {
    if (count == limit) return 0;  // refused whatever follows
    (*store_)[count++] = symbol;
  }
  if (count != 0) std::memcpy(buffer, store_->data(), count);
  return count;
}

}  // namespace varpo
