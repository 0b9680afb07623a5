#include "codec/range_encoder.h"

namespace varpo {

void RangeEncoder::Carry() {
  for (size_t i = out_->size(); i > first_; --i) {
    if (++(*out_)[i - 1] != 0) return;
  }
}

void RangeEncoder::Finish() {
  const uint64_t low = low_;
  const uint64_t end = low + range_;  // exclusive
  uint64_t code = low;
  int bytes = 4;
  // The largest value in [low, end) whose bits below the first k bytes are all ones needs only
  // k bytes, the rest being the 0xFF padding.
  for (int k = 0; k < 4; ++k) {
    const int shift = 31 - 8 * k;
    if ((end >> shift) == 0) continue;
    const uint64_t candidate = ((end >> shift) << shift) - 1;
    if (candidate >= low) {
      code = candidate;
      bytes = k;
      break;
    }
  }
  if (code > kWindow) Carry();
  code &= kWindow;
  if (bytes == 4) {
    const uint32_t bits = static_cast<uint32_t>(code << 1 | 1);  // 31 bits and one padding bit
    for (int i = 3; i >= 0; --i) out_->push_back(static_cast<uint8_t>(bits >> (8 * i)));
  } else {
    for (int i = 0; i < bytes; ++i) out_->push_back(static_cast<uint8_t>(code >> (23 - 8 * i)));
  }
  while (out_->size() > first_ && out_->back() == 0xFF) out_->pop_back();
}

}  // namespace varpo
