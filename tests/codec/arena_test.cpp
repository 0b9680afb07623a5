#include "codec/arena.h"

#include <gtest/gtest.h>

#include "codec/ppm_model.h"

namespace varpo {
namespace {

constexpr uint32_t kLastBlock = 32 * 32256;  // word 1032192

TEST(ArenaTest, ResetLaysOut33FreeBlocksAndTheEndMarker) {
  Arena arena;
  const auto map = arena.BlockMap();
  ASSERT_EQ(map.size(), 33u);
  for (uint32_t i = 0; i < 33; ++i) {
    EXPECT_EQ(map[i].word, i * 32256);
    EXPECT_EQ(map[i].size, i < 32 ? 32255u : 16382u);
    EXPECT_TRUE(map[i].free);
  }
  EXPECT_EQ(arena.PrevSize(0), 0x7FFFu);
  EXPECT_EQ(arena.PrevSize(32256), 32255u);
  EXPECT_EQ(arena.PrevSize(Arena::kWords - 1), 16382u);
  EXPECT_FALSE(arena.IsFree(Arena::kWords - 1));
  // Address order, head to tail.
  const auto list = arena.FreeBlockList();
  ASSERT_EQ(list.size(), 33u);
  EXPECT_EQ(list.front().word, 0u);
  EXPECT_EQ(list.back().word, kLastBlock);
  EXPECT_EQ(arena.unit_low(), arena.unit_high());
}

TEST(ArenaTest, FirstModelStartTakesItsPlacesFromTheTail) {
  for (int order : {1, 2, 6, 16}) {
    SCOPED_TRACE(order);
    PpmModel model;
    model.StartBlock(order);
    const Arena& arena = model.arena();
    // The root is the first chunk of the last block, which became the unit area.
    const uint32_t root = (kLastBlock + 1) * 4;
    EXPECT_EQ(model.SymbolCount(root), 256u);
    EXPECT_EQ(model.FreqTotal(root), 257u);
    EXPECT_EQ(arena.unit_high(), root + 65526);
    // Root, then one context per order from the low end of the unit area.
    EXPECT_EQ(arena.unit_low(), root + 12u * (1 + order));
    // The root's 1536-byte array: 384 words of block 31, whose rest went to the tail.
    const uint32_t block31 = 31 * 32256;
    EXPECT_EQ(model.Entries(root), (block31 + 1) * 4);
    EXPECT_EQ(arena.BlockSize(block31), 384u);
    EXPECT_FALSE(arena.IsFree(block31));
    const auto list = arena.FreeBlockList();
    ASSERT_EQ(list.size(), 32u);
    EXPECT_EQ(list.back().word, block31 + 385);
    EXPECT_EQ(list.back().size, 31870u);
    // The order-`order` context is empty and `CurContext` is one order shorter.
    EXPECT_EQ(model.SymbolCount(model.top_context()), 0u);
    EXPECT_EQ(model.cur_context(), model.Suffix(model.top_context()));
    EXPECT_EQ(model.SymbolCount(model.cur_context()), order == 1 ? 256u : 1u);
  }
}

TEST(ArenaTest, StartTablesHoldTheirInitialValues) {
  PpmModel model;
  model.StartBlock(4);
  const ProbCell& first = model.BinaryCell(0, 0);
  EXPECT_EQ(first.sum, (16384 - 0x3CDD / 2) / 4);
  EXPECT_EQ(first.shift, 5);
  EXPECT_EQ(first.count, 30);
  EXPECT_EQ(model.BinaryCell(127, 31).sum, (16384 - 0x3AB0 / 129) / 4);
  EXPECT_EQ(model.EscapeCell(42, 15).sum, (10 * 42 + 20) * 16);
  EXPECT_EQ(model.EscapeCell(0, 0).shift, 4);
  EXPECT_EQ(model.EscapeCell(0, 0).count, 16);
}

TEST(ArenaTest, AllocBlockTrimsOnlyWhenTwelveWordsAreLeft) {
  struct Case {
    uint32_t bytes;
    bool reserve;
    uint32_t expected_words;
  };
  const Case cases[] = {
      {48, true, 18},                         // 12 words, reserve adds 6
      {48, false, 12},                        //
      {4 * (16382 - 12), false, 16382 - 12},  // exactly 12 left: trimmed
      {4 * (16382 - 11), false, 16382},       // 11 left: handed out whole
      {4 * 300, true, 315},                   // w + 15
      {4 * 380, true, 384},                   // capped at 384
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Arena arena;
    const uint32_t p = arena.AllocBlock(c.bytes, c.reserve);
    EXPECT_EQ(p, (kLastBlock + 1) * 4);  // the tail block is searched first
    EXPECT_EQ(arena.BlockSize(kLastBlock), c.expected_words);
    const auto list = arena.FreeBlockList();
    if (c.expected_words < 16382) {
      EXPECT_EQ(list.back().word, kLastBlock + c.expected_words + 1);
      EXPECT_EQ(list.back().size, 16382 - c.expected_words - 1);
    } else {
      EXPECT_EQ(list.back().word, 31u * 32256);
    }
  }
  EXPECT_EQ(Arena::ReserveSize(15), 21u);
  EXPECT_EQ(Arena::ReserveSize(16), 25u);
  EXPECT_EQ(Arena::ReserveSize(32), 44u);
  EXPECT_EQ(Arena::ReserveSize(64), 79u);
}

TEST(ArenaTest, FreedBlocksJoinFreeNeighboursBelowTheLimit) {
  Arena arena;
  const uint32_t guard = arena.AllocBlock(400, false);  // 100 words, stays in use
  const uint32_t a = arena.AllocBlock(400, false);      // cut from the remainder after it
  const uint32_t b = arena.AllocBlock(400, false);
  ASSERT_EQ(a, guard + 404);
  ASSERT_EQ(b, a + 404);
  arena.FreeUnits(a, 67);
  // Both neighbours are in use: a stays alone.
  EXPECT_EQ(arena.FreeBlockList().back().word, a / 4 - 1);
  EXPECT_EQ(arena.FreeBlockList().back().size, 100u);
  arena.FreeUnits(b, 67);
  // b joins a before it and the free remainder after it.
  const auto list = arena.FreeBlockList();
  ASSERT_EQ(list.size(), 33u);
  EXPECT_EQ(list.back().word, a / 4 - 1);
  EXPECT_EQ(list.back().size, 16382u - 101);
  // Freeing the guard joins the big block before it too (32255 + 101 words < 0x7FFF), but
  // the 32255-word blocks never join one another.
  arena.FreeUnits(guard, 67);
  EXPECT_EQ(arena.FreeBlockList().back().word, 31u * 32256);
  EXPECT_EQ(arena.FreeBlockList().back().size, 32255u + 101);
  EXPECT_EQ(arena.BlockMap().size(), 33u);
}

TEST(ArenaTest, UnitListsAreLastInFirstOut) {
  Arena arena;
  const uint32_t a = arena.AllocUnits(3);
  const uint32_t b = arena.AllocUnits(3);
  EXPECT_EQ(b, a - 18);  // larger chunks come from the high end
  arena.FreeUnits(a, 3);
  arena.FreeUnits(b, 3);
  EXPECT_EQ(arena.UnitListLength(3), 2);
  EXPECT_EQ(arena.AllocUnits(3), b);
  EXPECT_EQ(arena.AllocUnits(3), a);
  EXPECT_EQ(arena.UnitListLength(3), 0);
}

TEST(ArenaTest, GrowAndShrinkKeepTheEntries) {
  Arena arena;
  uint32_t p = arena.AllocUnits(2);
  for (uint32_t i = 0; i < 12; ++i) arena.SetU8(p + i, i + 1);
  for (int n = 2; n < 40; ++n) {
    p = arena.GrowUnits(p, n, n % 2 == 0);
    ASSERT_NE(p, Arena::kNone);
    for (uint32_t i = 0; i < 6; ++i) arena.SetU8(p + 6 * n + i, 6 * n + i + 1);
  }
  for (int m : {30, 9, 8, 7, 3}) {
    p = arena.ShrinkUnits(p, m == 30 ? 40 : m + 1, m, false);
    ASSERT_NE(p, Arena::kNone);
    for (uint32_t i = 0; i < 6u * m; ++i) ASSERT_EQ(arena.U8(p + i), i + 1) << m;
  }
}

TEST(ArenaTest, AllocUnitsNeverCutsTheLastFreeBlock) {
  Arena arena;
  // Take the 32 big blocks whole; the unit area is still empty.
  for (int i = 0; i < 32; ++i) ASSERT_NE(arena.AllocBlock(4 * 32255, false), Arena::kNone);
  ASSERT_EQ(arena.FreeBlockList().size(), 1u);
  EXPECT_EQ(arena.AllocUnits(2), Arena::kNone);
  // The one block left still serves blocks.
  EXPECT_NE(arena.AllocBlock(48, false), Arena::kNone);
}

}  // namespace
}  // namespace varpo
