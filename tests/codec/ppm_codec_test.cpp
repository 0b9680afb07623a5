#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/ppm_decoder.h"
#include "codec/ppm_encoder.h"
#include "codec/ppm_model.h"
#include "codec/range_encoder.h"

namespace varpo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// Word salad with markup: text-like statistics, deterministic.
Bytes Text(size_t size) {
  static const char* const kWords[] = {"the",
                                       "shell",
                                       "command",
                                       "<p>",
                                       "variable",
                                       "expansion",
                                       "of",
                                       "a",
                                       "</p>\n",
                                       "is",
                                       "and",
                                       "to",
                                       "<code>",
                                       "</code>",
                                       "quoted",
                                       "word",
                                       "in",
                                       "list",
                                       "<a href=\"#Shell\">",
                                       "</a>",
                                       "pipeline",
                                       "when",
                                       "each",
                                       "set"};
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % std::size(kWords)];
    text += rng() % 9 == 0 ? ".\n" : " ";
  }
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes AllByteValues(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return data;
}

// Decodes with a buffer of exactly `capacity` bytes.
Bytes Decode(PpmDecoder& decoder, const Bytes& block, size_t capacity) {
  Bytes buffer(std::max(block.size(), capacity));
  std::copy(block.begin(), block.end(), buffer.begin());
  buffer.resize(decoder.DecodeBlock(buffer.data(), block.size(), capacity));
  return buffer;
}

// The encoder's model and coder without its size limit, to build over-long blocks.
Bytes EncodeUnbounded(const Bytes& data, int order) {
  PpmModel model;
  Bytes block{static_cast<uint8_t>(order)};
  RangeEncoder coder(&block);
  model.StartBlock(order);
  uint8_t symbol = 0;
  for (uint8_t b : data) {
    coder.SetTarget(b);
    model.CodeSymbol(coder, &symbol);
  }
  coder.SetTarget(RangeEncoder::kEndOfBlock);
  model.CodeSymbol(coder, &symbol);
  coder.Finish();
  return block;
}

class PpmCodecTest : public ::testing::Test {
 protected:
  PpmEncoder encoder_;
  PpmDecoder decoder_;
};

TEST_F(PpmCodecTest, RoundTripsEveryKindOfInputAtEveryOrder) {
  struct Input {
    const char* name;
    Bytes data;
  };
  const Input inputs[] = {
      {"text", Text(40000)},
      {"zeros", Bytes(PpmEncoder::kMaxInput, 0)},
      {"all byte values", AllByteValues(6000)},
      {"random", RandomBytes(12000, 1)},
      {"one byte", Bytes{0x41}},
  };
  for (int order : {1, 2, 6, 16}) {
    for (const Input& input : inputs) {
      SCOPED_TRACE(std::string(input.name) + " order " + std::to_string(order));
      const Bytes block = encoder_.EncodeBlock(input.data, order);
      ASSERT_FALSE(block.empty());
      EXPECT_EQ(block[0], order);
      EXPECT_EQ(Decode(decoder_, block, PpmDecoder::kStoreSize), input.data);
      EXPECT_EQ(decoder_.last_restarts(), encoder_.last_restarts());
    }
  }
  // Redundant input really is compressed.
  EXPECT_LT(encoder_.EncodeBlock(Text(40000), 6).size(), 40000u / 3);
  EXPECT_LT(encoder_.EncodeBlock(Bytes(PpmEncoder::kMaxInput, 0), 16).size(), 100u);
}

TEST_F(PpmCodecTest, ArenaExhaustionRestartsBothSidesAtTheSameSymbol) {
  // Random bytes at order 16 create up to 16 contexts per symbol and fill 4 MiB long before
  // the end of the block.
  const Bytes data = RandomBytes(PpmEncoder::kMaxInput, 2);
  const Bytes block = encoder_.EncodeBlock(data, 16);
  ASSERT_FALSE(block.empty());
  EXPECT_GE(encoder_.last_restarts(), 2u);
  EXPECT_EQ(Decode(decoder_, block, PpmDecoder::kStoreSize), data);
  EXPECT_EQ(decoder_.last_restarts(), encoder_.last_restarts());
  // The restart happens mid-block: half the data is decoded with a model that never restarted.
  const Bytes half(data.begin(), data.begin() + data.size() / 8);
  EXPECT_EQ(Decode(decoder_, encoder_.EncodeBlock(half, 16), PpmDecoder::kStoreSize), half);
  EXPECT_EQ(decoder_.last_restarts(), 0u);
}

TEST_F(PpmCodecTest, DecodedSizeIsLimitedByCapacityAndStore) {
  struct Case {
    size_t size;
    size_t capacity;
    size_t expected;
  };
  const Case cases[] = {
      {70000, 70000, 70000},                          // exactly the caller's buffer
      {70001, 70000, 0},                              // one byte too many for it
      {72000, 72000, 72000}, {92000, 100000, 92000},  // the store is full
      {92001, 100000, 0},                             // does not fit the store: refused
      {95000, 100000, 0},    {95001, 100000, 0},      // over the format's limit
  };
  const Bytes source = Text(95001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(c.size));
    const Bytes block = EncodeUnbounded(data, 4);
    Bytes buffer(std::max(block.size(), c.capacity), 0xAB);
    std::copy(block.begin(), block.end(), buffer.begin());
    const Bytes before = buffer;
    const size_t decoded = decoder_.DecodeBlock(buffer.data(), block.size(), c.capacity);
    ASSERT_EQ(decoded, c.expected);
    if (decoded == 0) {
      EXPECT_EQ(buffer, before);  // nothing written on refusal
    } else {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    }
  }
  // The encoder refuses what no decoder could deliver.
  EXPECT_TRUE(encoder_.EncodeBlock(Bytes(92001, 'a'), 4).empty());
  EXPECT_TRUE(encoder_.EncodeBlock(Bytes(70001, 'a'), 4, 70000).empty());
  EXPECT_FALSE(encoder_.EncodeBlock(Bytes(70000, 'a'), 4, 70000).empty());
}

TEST_F(PpmCodecTest, RefusesBlocksWithoutAValidStart) {
  struct Case {
    const char* name;
    Bytes block;
  };
  const Bytes valid = encoder_.EncodeBlock(Text(100), 3);
  Bytes order0 = valid, order17 = valid;
  order0[0] = 0;
  order17[0] = 17;
  const Case cases[] = {
      {"empty", {}},
      {"order 0", order0},
      {"order 17", order17},
      {"order 255", {255, 1, 2, 3}},
      {"empty result", encoder_.EncodeBlock({}, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.block;
    buffer.resize(64, 0xAB);
    const Bytes before = buffer;
    EXPECT_EQ(decoder_.DecodeBlock(buffer.data(), c.block.size(), buffer.size()), 0u);
    EXPECT_EQ(buffer, before);
  }
  EXPECT_TRUE(encoder_.EncodeBlock(Text(100), 0).empty());
  EXPECT_TRUE(encoder_.EncodeBlock(Text(100), 17).empty());
}

TEST_F(PpmCodecTest, BlocksAreIndependentAndPaddedWith0xFF) {
  const Bytes first = Text(5000);
  const Bytes second = RandomBytes(3000, 3);
  const Bytes block = encoder_.EncodeBlock(second, 5);
  // The same block decodes the same after any other block.
  EXPECT_EQ(Decode(decoder_, block, 92000), second);
  EXPECT_EQ(Decode(decoder_, encoder_.EncodeBlock(first, 5), 92000), first);
  EXPECT_EQ(Decode(decoder_, block, 92000), second);
  // The encoder drops trailing 0xFF bytes because the decoder reads 0xFF past the end.
  Bytes padded = block;
  padded.insert(padded.end(), 8, 0xFF);
  EXPECT_EQ(Decode(decoder_, padded, 92000), second);
}

TEST_F(PpmCodecTest, ArbitraryBytesDecodeToSomethingStable) {
  // Whatever a damaged or forged block decodes to is itself a valid symbol sequence: encoding
  // it again and decoding gives it back. Decoding is deterministic.
  std::mt19937 rng(11);
  int decoded_blocks = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes block = RandomBytes(1 + rng() % 300, static_cast<uint32_t>(i));
    block[0] = static_cast<uint8_t>(i % 3 == 0 ? rng() : 1 + rng() % 16);
    const size_t capacity = 1 + rng() % 20000;
    const Bytes out = Decode(decoder_, block, capacity);
    ASSERT_LE(out.size(), capacity);
    EXPECT_EQ(Decode(decoder_, block, capacity), out);
    if (!out.empty()) {
      ++decoded_blocks;
      EXPECT_EQ(Decode(decoder_, encoder_.EncodeBlock(out, block[0]), capacity), out);
    }
  }
  EXPECT_GT(decoded_blocks, 50);
  // Cut-off valid blocks decode to something, reading 0xFF past the end.
  const Bytes block = encoder_.EncodeBlock(Text(20000), 6);
  for (size_t cut = 1; cut < block.size(); cut += block.size() / 17) {
    const Bytes out = Decode(decoder_, Bytes(block.begin(), block.begin() + cut), 92000);
    EXPECT_LE(out.size(), 92000u);
  }
}

}  // namespace
}  // namespace varpo
