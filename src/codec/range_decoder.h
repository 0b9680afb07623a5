#pragma once

#include <cstddef>
#include <cstdint>

namespace varpo {

// Decoding side of the 32-bit range coder with 7 extra bits. Reads past the end of the input
// as 0xFF. Also the "coder" the model's symbol step is written against: BeginFreq/BeginShift
// open a query, Match (after BeginFreq) or ShiftMatch (after BeginShift) tells whether the
// cumulative frequency `high` covers the coded value, and Code consumes the interval [low, high).
class RangeDecoder {
 public:
  static constexpr bool kDecodes = true;
  // `data` is the coded stream (the block without its order byte); it must outlive the decoder.
  RangeDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {
    buffer_ = NextByte();
    low_ = buffer_ >> 1;
  }

  void Normalize() {
    while (range_ <= kBottom) {
      low_ = (low_ << 8) | ((buffer_ << 7) & 0xFF);
      buffer_ = NextByte();
      low_ |= buffer_ >> 1;
      range_ <<= 8;
    }
  }
  void BeginFreq(uint32_t total) {
    scale_ = total != 0 ? total : 1;  // a total of 0 cannot arise from a sound model
    help_ = range_ / scale_;
    Query();
  }
  // Opens a binary query; only ShiftMatch may follow, before Code.
  void BeginShift(int bits) {
    scale_ = 1u << bits;
    help_ = range_ >> bits;  // at least 2^9 after Normalize, never 0
  }
  bool Match(uint32_t high, int /*symbol*/) const { return value_ < high; }
  // Match after BeginShift, without the division: value < high <=> low < high * help, and
  // high * help < scale * help <= range cannot overflow.
  bool ShiftMatch(uint32_t high, int /*symbol*/) const {
    return high >= scale_ || low_ < high * help_;
  }
  void Code(uint32_t low, uint32_t high) {
    low_ -= help_ * low;
    if (high < scale_) {
      range_ = help_ * (high - low);
    } else {
      range_ -= help_ * low;
    }
  }

 private:
  static constexpr uint32_t kBottom = 1u << 23;

  uint32_t NextByte() { return pos_ < size_ ? data_[pos_++] : 0xFF; }
  void Query() {
    if (help_ == 0) help_ = 1;
    value_ = low_ / help_;
    if (value_ >= scale_) value_ = scale_ - 1;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t buffer_ = 0;
  uint32_t low_ = 0;
  uint32_t range_ = 0x80;
  uint32_t help_ = 1;
  uint32_t scale_ = 1;
  uint32_t value_ = 0;
};

}  // namespace varpo
