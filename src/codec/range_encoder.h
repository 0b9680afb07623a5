#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varpo {

// Encoding side of the 32-bit range coder with 7 extra bits, the inverse of RangeDecoder: the
// same normalisation points and the same interval arithmetic, so both keep identical `Range`
// values. The coded value is kept as a 31-bit window; carries are added into the bytes already
// written. Match() compares the model's candidate symbol with the symbol to encode; the target
// kEndOfBlock matches nothing, which codes the end escape.
class RangeEncoder {
 public:
  static constexpr bool kDecodes = false;
  static constexpr int kEndOfBlock = 256;

  // Appends to `out`, which already holds the order byte and must outlive the encoder.
  explicit RangeEncoder(std::vector<uint8_t>* out) : out_(out), first_(out->size()) {}

  void SetTarget(int symbol) { target_ = symbol; }

  void Normalize() {
    while (range_ <= kBottom) {
      out_->push_back(static_cast<uint8_t>(low_ >> 23));
      low_ = (low_ << 8) & kWindow;
      range_ <<= 8;
    }
  }
  void BeginFreq(uint32_t total) {
    scale_ = total != 0 ? total : 1;
    help_ = range_ / scale_;
  }
  void BeginShift(int bits) {
    scale_ = 1u << bits;
    help_ = range_ >> bits;
  }
  bool Match(uint32_t /*high*/, int symbol) const { return symbol == target_; }
  bool ShiftMatch(uint32_t high, int symbol) const { return Match(high, symbol); }
  void Code(uint32_t low, uint32_t high) {
    const uint32_t step = help_ * low;
    low_ += step;
    if (high < scale_) {
      range_ = help_ * (high - low);
    } else {
      range_ -= step;
    }
    if (low_ > kWindow) {
      Carry();
      low_ &= kWindow;
    }
  }

  // Writes the fewest bytes that pin the coded value inside the final interval; the decoder
  // reads 0xFF past the end, so trailing 0xFF bytes are dropped.
  void Finish();

 private:
  static constexpr uint32_t kBottom = 1u << 23;
  static constexpr uint32_t kWindow = 0x7FFFFFFF;

  void Carry();

  std::vector<uint8_t>* out_;
  size_t first_;  // first byte of the coded stream; the order byte before it is never touched
  uint32_t low_ = 0;
  uint32_t range_ = 0x80000000;
  uint32_t help_ = 1;
  uint32_t scale_ = 1;
  int target_ = kEndOfBlock;
};

}  // namespace varpo
