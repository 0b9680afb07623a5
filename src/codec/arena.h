#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace varpo {

// The fixed 4 MiB memory the PPM model lives in. Every record is addressed by a 32-bit byte
// offset into the arena (0 means "none"), so record sizes do not depend on the platform. The
// allocator's decisions (which block is used, how blocks are split and joined, when a request is
// refused) decide when the model restarts, and that moment is part of the compressed format:
// encoder and decoder must reproduce them exactly.
//
// Two kinds of storage share the arena: unit chunks of 2 to 7 units of 6 bytes, cut from the
// current unit area and recycled through exact-size lists, and blocks with a one-word boundary
// tag (`BlockHeader`: u16 Size in words, u15 PrevSize, 1 bit Free), kept on `FreeBlocks`.
//
// Not thread-safe; owned by one model.
class Arena {
 public:
  static constexpr uint32_t kBytes = 4u << 20;
  static constexpr uint32_t kWords = kBytes / 4;
  static constexpr uint32_t kUnitBytes = 6;
  static constexpr uint32_t kNone = 0;
  // Readable (zero) bytes after the arena: a Span may be read up to kSlack bytes past its end.
  static constexpr uint32_t kSlack = 64;

  Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Empties the arena: 33 free blocks of at most 32255 words and the end marker.
  void ResetArena();
  // n = 2..7. Returns a chunk of n units, or kNone. The common cases are inline: the model
  // asks for millions of chunks per second.
  uint32_t AllocUnits(int n) {
    if (n >= 2 && n <= 7) {
      if (unit_tail_[n] != kNone) return PopUnits(n);
      if (kUnitBytes * n <= unit_high_ - unit_low_) return CutUnits(n);
    }
    return RefillUnits(n);
  }
  // Returns the payload offset of a block of at least `bytes` bytes, or kNone. With `reserve`
  // the block is trimmed to ReserveSize() words, leaving room to grow in place.
  uint32_t AllocBlock(uint32_t bytes, bool reserve);
  // Releases an array of n entries (n <= 7: a chunk; n >= 8: a block).
  void FreeUnits(uint32_t p, int n);
  // Array of n entries -> n + 1 entries, possibly moved. kNone on failure (p stays valid).
  uint32_t GrowUnits(uint32_t p, int n, bool reserve);
  // Array of n entries -> m <= n entries, possibly moved. kNone on failure (p stays valid).
  uint32_t ShrinkUnits(uint32_t p, int n, int m, bool reserve);
  static uint32_t ReserveSize(uint32_t words);

  // Little-endian field access. Offsets are masked into the arena, so even a corrupt reference
  // can never read or write outside it.
  uint8_t U8(uint32_t off) const { return mem_[off & kMask]; }
  uint16_t U16(uint32_t off) const {
    const uint8_t* p = &mem_[off & kMask];
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  uint32_t U32(uint32_t off) const {
    const uint8_t* p = &mem_[off & kMask];
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  void SetU8(uint32_t off, uint32_t v) { mem_[off & kMask] = static_cast<uint8_t>(v); }
  void SetU16(uint32_t off, uint32_t v) {
    uint8_t* p = &mem_[off & kMask];
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  void SetU32(uint32_t off, uint32_t v) {
    uint8_t* p = &mem_[off & kMask];
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
  // Direct access to [off, off + bytes) if it lies inside the arena, else nullptr: hot loops
  // check the bounds once instead of masking every access.
  uint8_t* Span(uint32_t off, uint32_t bytes) {
    return uint64_t{off} + bytes <= kBytes ? &mem_[off] : nullptr;
  }
  const uint8_t* Span(uint32_t off, uint32_t bytes) const {
    return uint64_t{off} + bytes <= kBytes ? &mem_[off] : nullptr;
  }
  // Copies `bytes` bytes between two distinct records.
  void Copy(uint32_t to, uint32_t from, uint32_t bytes);

  // Introspection, for tests and diagnostics.
  struct BlockInfo {
    uint32_t word;  // header position
    uint32_t size;  // payload words
    bool free;
  };
  // Free blocks from the head of `FreeBlocks` to its tail.
  std::vector<BlockInfo> FreeBlockList() const;
  // All blocks in address order, up to (not including) the end marker.
  std::vector<BlockInfo> BlockMap() const;
  uint32_t unit_low() const { return unit_low_; }
  uint32_t unit_high() const { return unit_high_; }
  uint32_t BlockSize(uint32_t word) const { return U16(word * 4); }
  uint32_t PrevSize(uint32_t word) const { return U16(word * 4 + 2) & kPrevMask; }
  bool IsFree(uint32_t word) const { return (U16(word * 4 + 2) & kFreeBit) != 0; }
  // Number of chunks on `UnitLists`[n].
  int UnitListLength(int n) const;

 private:
  static constexpr uint32_t kMask = kBytes - 1;
  static constexpr uint32_t kPrevMask = 0x7FFF;
  static constexpr uint32_t kFreeBit = 0x8000;
  static constexpr uint32_t kJoinLimit = 0x7FFF;
  static constexpr uint32_t kListHead = 0xFFFFFFFF;

  void SetSize(uint32_t word, uint32_t size) { SetU16(word * 4, size); }
  void SetPrevSize(uint32_t word, uint32_t prev) {
    SetU16(word * 4 + 2, (U16(word * 4 + 2) & kFreeBit) | (prev & kPrevMask));
  }
  void SetFree(uint32_t word, bool free) {
    SetU16(word * 4 + 2, (U16(word * 4 + 2) & kPrevMask) | (free ? kFreeBit : 0));
  }
  uint32_t NextBlock(uint32_t word) const { return word + BlockSize(word) + 1; }
  // Joins the block after `word` into it when that one is free and the sum stays below 0x7FFF.
  void JoinNext(uint32_t word);
  void SplitBlock(uint32_t word, uint32_t words);

  // `FreeBlocks`: circular doubly linked list; links in the first two payload words.
  uint32_t LinkNext(uint32_t word) const {
    return word == kListHead ? head_next_ : U32(word * 4 + 4);
  }
  uint32_t LinkPrev(uint32_t word) const {
    return word == kListHead ? head_prev_ : U32(word * 4 + 8);
  }
  void SetLinkNext(uint32_t word, uint32_t v);
  void SetLinkPrev(uint32_t word, uint32_t v);
  void AppendFree(uint32_t word);
  void RemoveFree(uint32_t word);

  // `UnitLists`: doubly linked per size, last in first out; links in a chunk's first 8 bytes.
  void PushUnits(uint32_t p, int n) {
    const uint32_t tail = unit_tail_[n];
    SetU32(p, tail);       // prev
    SetU32(p + 4, kNone);  // next
    if (tail != kNone) SetU32(tail + 4, p);
    unit_tail_[n] = p;
  }
  uint32_t PopUnits(int n) {
    const uint32_t p = unit_tail_[n];
    const uint32_t prev = U32(p);
    if (prev != kNone) SetU32(prev + 4, kNone);
    unit_tail_[n] = prev;
    return p;
  }
  // From the current unit area: pairs from its low end, larger chunks from its high end.
  uint32_t CutUnits(int n) {
    if (n == 2) {
      const uint32_t p = unit_low_;
      unit_low_ += 2 * kUnitBytes;
      return p;
    }
    unit_high_ -= kUnitBytes * n;
    return unit_high_;
  }
  // AllocUnits when neither its list nor the unit area can serve: a new unit area.
  uint32_t RefillUnits(int n);

  std::unique_ptr<uint8_t[]> mem_;
  uint32_t head_next_ = kListHead;
  uint32_t head_prev_ = kListHead;
  int free_count_ = 0;
  std::array<uint32_t, 8> unit_tail_{};
  uint32_t unit_low_ = 0;
  uint32_t unit_high_ = 0;
};

}  // namespace varpo
