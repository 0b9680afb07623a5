// Guards the compressed format against silent change: encoded blocks of fixed inputs must keep
// the checksums recorded from the encoder before it was optimised for speed. Any change to a
// constant, comparison, update order or allocator decision alters some of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "codec/ppm_decoder.h"
#include "codec/ppm_encoder.h"

namespace varpo {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Crc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// xorshift32: fixed sequence on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

enum class Input { kText, kRandom, kZeros, kAllBytes, kSkewed };

Bytes Generate(Input input, size_t size) {
  Bytes data;
  data.reserve(size);
  Rng rng(2463534242u);
  switch (input) {
    case Input::kText: {
      static constexpr std::array<std::string_view, 16> kWords = {
          "the ",    "shell ", "<p>",    "variable ", "expansion ",
          "of ",     "a ",     "</p>\n", "<code>",    "</code> ",
          "quoted ", "word ",  "in ",    "list ",     "<a href=\"#Shell\">",
          "</a>. "};
      while (data.size() < size) {
        for (char c : kWords[rng.Next() % kWords.size()]) data.push_back(static_cast<uint8_t>(c));
      }
      data.resize(size);
      break;
    }
    case Input::kRandom:
      while (data.size() < size) data.push_back(static_cast<uint8_t>(rng.Next() >> 7));
      break;
    case Input::kZeros:
      data.assign(size, 0);
      break;
    case Input::kAllBytes:
      for (size_t i = 0; i < size; ++i) data.push_back(static_cast<uint8_t>(i * 7 + i / 256));
      break;
    case Input::kSkewed:
      // Few symbols, one dominant: many halvings, frequencies dropping to zero.
      while (data.size() < size) data.push_back("aaaaaab\n"[rng.Next() % 8]);
      break;
  }
  return data;
}

constexpr const char* kInputNames[] = {"kText", "kRandom", "kZeros", "kAllBytes", "kSkewed"};

struct Case {
  Input input;
  uint32_t size;
  int order;
  uint32_t encoded_size;
  uint32_t crc;
  uint32_t restarts;
};

// Recorded from the encoder before optimisation; they must never change.
constexpr Case kCases[] = {
#include "ppm_exactness_cases.inc"
};

TEST(PpmExactnessTest, EncodedBlocksKeepTheirRecordedChecksums) {
  PpmEncoder encoder;
  PpmDecoder decoder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input " << static_cast<int>(c.input) << " size " << c.size
                                    << " order " << c.order);
    const Bytes data = Generate(c.input, c.size);
    const Bytes block = encoder.EncodeBlock(data, c.order);
    const uint32_t crc = Crc32(block);
    if (block.size() != c.encoded_size || crc != c.crc || encoder.last_restarts() != c.restarts) {
      ADD_FAILURE() << "now: {Input::" << kInputNames[static_cast<int>(c.input)] << ", " << c.size
                    << ", " << c.order << ", " << block.size() << ", 0x" << std::hex << crc
                    << std::dec << ", " << encoder.last_restarts() << "},";
    }

    Bytes buffer(std::max(block.size(), data.size()));
    std::copy(block.begin(), block.end(), buffer.begin());
    const size_t decoded = decoder.DecodeBlock(buffer.data(), block.size(), buffer.size());
    ASSERT_EQ(decoded, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
  }
}

}  // namespace
}  // namespace varpo
