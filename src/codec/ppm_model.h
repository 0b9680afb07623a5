#pragma once

#include <array>
#include <cstdint>

#include "codec/arena.h"

namespace varpo {

// An adaptive binary or escape probability, `PROB_CELL`.
struct ProbCell {
  uint16_t sum;
  uint8_t shift;
  uint8_t count;
};
static_assert(sizeof(ProbCell) == 4);

// The PPM context model shared by the decoder and the encoder. Both drive the same symbol step
// (CodeSymbol) with a coder of their own (RangeDecoder or RangeEncoder), so every statistic
// changes in the same order on both sides, including restarts on arena exhaustion.
//
// Records in the arena (byte offsets, little-endian):
//   context (12 bytes): u16 SymbolCount, u16 FreqTotal, u32 Entries, u32 Suffix; a binary
//     context keeps its `OnlyEntry` in the 6 bytes at offset 2.
//   entry (6 bytes): u8 Symbol, u8 Freq, u32 Next.
//
// Not thread-safe. About 4.3 MiB; construct once and reuse for many blocks.
class PpmModel {
 public:
  static constexpr int kMinOrder = 1;
  static constexpr int kMaxOrder = 16;
  static constexpr int kBinaryRows = 128;
  static constexpr int kBinaryColumns = 256;
  static constexpr int kEscapeRows = 43;
  static constexpr int kEscapeColumns = 16;
  // The root's 256 entries in groups of eight, for escapes to the root.
  static constexpr uint32_t kRootGroupEntries = 8;
  static constexpr uint32_t kRootGroups = 256 / kRootGroupEntries;

  PpmModel() = default;
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;

  // Full start for a block of the given order (kMinOrder..kMaxOrder): arena, contexts, tables.
  void StartBlock(int order);

  // One symbol step. Returns false when the step is the end escape. Otherwise *symbol is the
  // symbol coded and the model has been updated. Instantiated for RangeDecoder and RangeEncoder.
  template <class Coder>
  bool CodeSymbol(Coder& coder, uint8_t* symbol);

  // Model restarts (arena exhausted) since the last StartBlock.
  uint32_t restarts() const { return restarts_; }
  int order() const { return order_; }
  const Arena& arena() const { return arena_; }
  uint32_t top_context() const { return top_; }
  uint32_t cur_context() const { return cur_; }
  const ProbCell& BinaryCell(int row, int column) const {
    return binary_[row * kBinaryColumns + column];
  }
  const ProbCell& EscapeCell(int row, int column) const {
    return escape_[row * kEscapeColumns + column];
  }

  // Record fields, public for tests.
  uint32_t SymbolCount(uint32_t c) const { return arena_.U16(c); }
  uint32_t FreqTotal(uint32_t c) const { return arena_.U16(c + 2); }
  uint32_t Entries(uint32_t c) const { return arena_.U32(c + 4); }
  uint32_t Suffix(uint32_t c) const { return arena_.U32(c + 8); }
  uint32_t Symbol(uint32_t e) const { return arena_.U8(e); }
  uint32_t Freq(uint32_t e) const { return arena_.U8(e + 1); }
  uint32_t Next(uint32_t e) const { return arena_.U32(e + 2); }

 private:
  static constexpr uint32_t kEntryBytes = 6;
  static constexpr uint32_t kNewFreq = 240;  // a Freq above this marks a new entry

  void StartModel(bool restart);
  template <class Coder>
  void CodeBinary(Coder& coder, uint32_t c);
  template <class Coder>
  void CodeList(Coder& coder, uint32_t c);
  template <class Coder>
  void CodeMasked(Coder& coder, uint32_t c);
  template <class Coder>
  void CodeMaskedChecked(Coder& coder, uint32_t c, uint32_t escape, ProbCell* cell);
  template <class Coder>
  void CodeMaskedRoot(Coder& coder, uint32_t escape);
  void FoundMasked(uint32_t c, uint32_t e, uint32_t freq, ProbCell* cell);
  uint32_t EscapeEstimate(uint32_t c, uint32_t unmasked, ProbCell** cell);
  void SetNewFreq(uint32_t c);
  void InheritFreq(uint32_t c, uint32_t e);
  void Inherit(uint32_t c, uint32_t e, uint32_t freq, uint32_t total, uint32_t suffix_freq,
               uint32_t suffix_total);
  void HalveFrequencies(uint32_t c);
  void UpdateSuffix(uint32_t c);
  void GrowModel();
  void FinishSymbol();

  void SetSymbolCount(uint32_t c, uint32_t v) { arena_.SetU16(c, v); }
  void SetFreqTotal(uint32_t c, uint32_t v) { arena_.SetU16(c + 2, v); }
  void SetEntries(uint32_t c, uint32_t v) { arena_.SetU32(c + 4, v); }
  void SetSuffix(uint32_t c, uint32_t v) { arena_.SetU32(c + 8, v); }
  void SetFreq(uint32_t e, uint32_t v) {
    TrackRootFreq(e, v);
    arena_.SetU8(e + 1, v);
  }
  void SetNext(uint32_t e, uint32_t v) { arena_.SetU32(e + 2, v); }
  void SetEntry(uint32_t e, uint32_t symbol, uint32_t freq, uint32_t next) {
    TrackRootFreq(e, freq);
    arena_.SetU8(e, symbol);
    arena_.SetU8(e + 1, freq);
    arena_.SetU32(e + 2, next);
  }
  // Keeps root_groups_ current through every Freq write; moves of root entries that bypass
  // SetFreq/SetEntry (HalveFrequencies) recount instead.
  void TrackRootFreq(uint32_t e, uint32_t v) {
    if (e - root_entries_ < 256 * kEntryBytes) root_groups_[RootGroupOf(e)] += (v & 0xFF) - Freq(e);
  }
  // The group of root entry e.
  uint32_t RootGroupOf(uint32_t e) const {
    return (e - root_entries_) / (kRootGroupEntries * kEntryBytes);
  }
  void CountRootGroups();
  static uint32_t OnlyEntry(uint32_t c) { return c + 2; }
  uint32_t LastEntry(uint32_t c) const { return Entries(c) + kEntryBytes * (SymbolCount(c) - 1); }
  // The entry of `symbol` in list context c (the last entry if, against the model's
  // invariants, it is missing).
  uint32_t FindEntry(uint32_t c, uint32_t symbol);
  // FindEntry past a wrong hint: a scan of the n entries at `entries`, remembered in hint.
  uint32_t ScanForEntry(uint32_t entries, uint32_t n, uint32_t symbol, uint8_t& hint) const;
  // Swaps entry e of context c with the entry before it.
  void SwapWithPrevious(uint32_t c, uint32_t e);
  void AddCount(ProbCell& cell, int reset_multiplier);
  bool Masked(uint32_t symbol) const { return symbol_mask_[symbol] == mask_stamp_; }
  void Mask(uint32_t symbol) {
    symbol_mask_[symbol] = mask_stamp_;
    if (masked_listed_ < 256) masked_list_[masked_listed_++] = symbol;
  }
  void NextMaskStamp() {
    ++mask_stamp_;
    masked_listed_ = 0;
  }

  Arena arena_;
  int order_ = 1;
  uint32_t top_ = 0;    // `TopContext`
  uint32_t cur_ = 0;    // `CurContext`
  uint32_t found_ = 0;  // `FoundEntry`; 0 while the step is escaping
  std::array<uint32_t, 256> symbol_mask_{};
  uint32_t mask_stamp_ = 1;
  // The symbols masked in this step, in order (256 at most; one spare slot).
  std::array<uint8_t, 257> masked_list_{};
  uint32_t masked_listed_ = 0;
  uint32_t masked_count_ = 0;
  uint32_t initial_escape_ = 0;
  uint32_t last_hit_ = 0;
  int hit_run_ = 0;
  uint32_t high_symbol_flag_ = 0;
  uint32_t restarts_ = 0;
  uint32_t root_ = 0;
  uint32_t root_entries_ = 0;
  // Per group of the root's entries, the sum of their Freq.
  std::array<uint32_t, kRootGroups> root_groups_{};
  // Index of a symbol in a context's array at its last FindEntry, hashed by context and symbol.
  // Only a hint: FindEntry checks it, so a stale or colliding value costs a scan, never a result.
  static constexpr uint32_t kHintBits = 16;
  uint8_t& PositionHint(uint32_t c, uint32_t symbol) {
    return position_hint_[((c * 0x9E3779B1u) ^ (symbol * 0x85EBCA6Bu)) >> (32 - kHintBits)];
  }
  std::array<uint8_t, 1u << kHintBits> position_hint_{};
  std::array<ProbCell, kBinaryRows * kBinaryColumns> binary_{};
  std::array<ProbCell, kEscapeRows * kEscapeColumns> escape_{};
};

}  // namespace varpo
