/*
 * Builds one compressed block: the order byte, each input byte coded through the shared PpmModel
 * by a RangeEncoder that is told the target symbol, then the end escape. The model is the same as
 * the decoder's, so the block decodes back to exactly data.
 */
#include "codec/ppm_encoder.h"

#include <algorithm>

#include "codec/range_encoder.h"

namespace varpo {

PpmEncoder::PpmEncoder() : model_(std::make_unique<PpmModel>()) {}

std::vector<uint8_t> PpmEncoder::EncodeBlock(std::span<const uint8_t> data, int order,
                                             size_t capacity) {
  if (order < PpmModel::kMinOrder || order > PpmModel::kMaxOrder) return {};
  // The check comes before any coding, so no block is produced for input the receiver would
  // refuse.
  if (data.size() > std::min(capacity, kMaxInput)) return {};

  std::vector<uint8_t> block;
  block.reserve(data.size() / 2 + 16);
  block.push_back(static_cast<uint8_t>(order));
  RangeEncoder coder(&block);
  model_->StartBlock(order);
  uint8_t coded = 0;
  for (const uint8_t byte : data) {
    coder.SetTarget(byte);
    // The root holds every symbol, so a byte never reaches the end escape.
    if (!model_->CodeSymbol(coder, &coded) || coded != byte) return {};
  }
  coder.SetTarget(RangeEncoder::kEndOfBlock);
  // CodeSymbol returns false only for the end escape. A true result means the target was coded as
  // a symbol, so the block is dropped.
  if (model_->CodeSymbol(coder, &coded)) return {};
  coder.Finish();
  return block;
}

}  // namespace varpo
