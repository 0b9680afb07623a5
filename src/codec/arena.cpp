/*
 * Implements the PPM model's arena allocator. The memory is split into boundary-tagged blocks kept
 * on a circular free list, and small chunks of 2..7 units are cut from a unit area and recycled
 * through per-size lists. AllocUnits falls back to RefillUnits, which turns the tail free block
 * into a new unit area. AllocBlock takes the first fit, searching the free list from its tail.
 * GrowUnits, ShrinkUnits and FreeUnits treat arrays of up to 7 entries as chunks and larger ones
 * as blocks. Every choice follows from the request sequence alone, so encoder and decoder refuse
 * the same request.
 */
#include "codec/arena.h"

#include <algorithm>
#include <cstring>

namespace varpo {

namespace {

// One starting block plus its header covers 32256 words, and two neighbours would sum to 64510
// payload words. That is far above kJoinLimit, so JoinNext leaves them apart.
constexpr uint32_t kStartBlockWords = 32255;  // 0x7DFF: two of them never join
// 11 words hold 44 bytes, the first whole-word size that fits 7 × 6 = 42 bytes.
constexpr uint32_t kMinLastBlockWords = 11;   // enough for one 7-unit chunk

}  // namespace

// Slack after the masked range lets a 32-bit field at the last byte stay in bounds, and a
// vector scan of a Span read a little past its end.
Arena::Arena() : mem_(std::make_unique<uint8_t[]>(kBytes + kSlack)) { ResetArena(); }

// Both offsets are masked and the length is clipped so neither range runs past kBytes. memmove
// keeps a copy within one array correct when the ranges overlap.
void Arena::Copy(uint32_t to, uint32_t from, uint32_t bytes) {
  to &= kMask;
  from &= kMask;
  bytes = std::min({bytes, kBytes - to, kBytes - from});
  std::memmove(&mem_[to], &mem_[from], bytes);
}

// kListHead is not an arena position: the head's links live in head_next_ and head_prev_. A block
// keeps next in the word after its header and prev in the word after that.
void Arena::SetLinkNext(uint32_t word, uint32_t v) {
  if (word == kListHead) {
    head_next_ = v;
  } else {
    SetU32(word * 4 + 4, v);
  }
}

void Arena::SetLinkPrev(uint32_t word, uint32_t v) {
  if (word == kListHead) {
    head_prev_ = v;
  } else {
    SetU32(word * 4 + 8, v);
  }
}

// Inserts at the tail, just before the head. AllocBlock and RefillUnits both start from the tail,
// so the block freed most recently is the first one reused.
void Arena::AppendFree(uint32_t word) {
  const uint32_t tail = head_prev_;
  SetLinkNext(word, kListHead);
  SetLinkPrev(word, tail);
  SetLinkNext(tail, word);
  head_prev_ = word;
  SetFree(word, true);
  ++free_count_;
}

// Unlinks the block by linking its neighbours to each other. For the only listed block both
// neighbours are the head itself, which leaves an empty list.
void Arena::RemoveFree(uint32_t word) {
  const uint32_t next = LinkNext(word);
  const uint32_t prev = LinkPrev(word);
  SetLinkNext(prev, next);
  SetLinkPrev(next, prev);
  SetFree(word, false);
  --free_count_;
}

// Tiles the arena with blocks of kStartBlockWords payload words plus one header word, and puts the
// end marker at word kWords - 1 = 1048575. Positions step by 32256, so 32 full blocks reach
// 1032192 and the 33rd gets min(32255, 1048575 - 1032192 - 1) = 16382 words.
void Arena::ResetArena() {
  head_next_ = head_prev_ = kListHead;
  free_count_ = 0;
  unit_tail_.fill(kNone);
  unit_low_ = unit_high_ = 0;

  const uint32_t end = kWords - 1;  // the end marker's position
  uint32_t last = 0;
  uint32_t last_size = 0;
  for (uint32_t pos = 0; pos < end; pos += kStartBlockWords + 1) {
    const uint32_t size = std::min(kStartBlockWords, end - pos - 1);
    SetU16(pos * 4, size);
    SetU16(pos * 4 + 2, kStartBlockWords);
    AppendFree(pos);
    last = pos;
    last_size = size;
  }
  // Block 0 has no predecessor. kPrevMask makes PrevSize + BlockSize at least 0x7FFF, so FreeUnits
  // never joins backwards from it.
  SetPrevSize(0, kPrevMask);
  // A tail too small for a 7-unit chunk is taken off the list and left marked used, so no
  // allocation ever uses it.
  if (last_size < kMinLastBlockWords) {
    RemoveFree(last);
  }
  // The end marker has size 0 and is never free, so JoinNext stops at it and BlockMap ends there.
  SetU16(end * 4, 0);
  SetU16(end * 4 + 2, last_size);
}

uint32_t Arena::RefillUnits(int n) {
  if (n < 2 || n > 7) return kNone;
  // The rest of the unit area goes to the lists; a unit area is never given back.
  const uint32_t k = (unit_high_ - unit_low_) / kUnitBytes;
  if (k >= 2) PushUnits(unit_low_, static_cast<int>(k));
  unit_low_ = unit_high_ = 0;
  // The last free block is never cut into units.
  if (free_count_ < 2) return kNone;
  const uint32_t b = head_prev_;
  RemoveFree(b);
  // The block's header word stays behind as a used tag, and the area is rounded down to whole
  // units. A 32255-word block gives 129020 bytes, which is 21503 units or 129018 bytes.
  unit_low_ = (b + 1) * 4;
  unit_high_ = unit_low_ + kUnitBytes * ((4 * BlockSize(b)) / kUnitBytes);
  return CutUnits(n);
}

uint32_t Arena::ReserveSize(uint32_t words) {
  // The headroom grows with the size and is capped at 384 words. For example 10 words become 16,
  // 40 become 52, 100 become 115, and 380 becomes 384.
  if (words < 16) return words + 6;
  if (words < 32) return words + 9;
  if (words < 64) return words + 12;
  return std::min<uint32_t>(words + 15, 384);
}

void Arena::JoinNext(uint32_t word) {
  const uint32_t next = NextBlock(word);
  // The strict < keeps the joined size (both sizes plus the freed header) within the 15-bit
  // PrevSize field of the next header.
  if (IsFree(next) && BlockSize(word) + BlockSize(next) < kJoinLimit) {
    RemoveFree(next);
    SetSize(word, BlockSize(word) + BlockSize(next) + 1);
    SetPrevSize(NextBlock(word), BlockSize(word));
  }
}

void Arena::SplitBlock(uint32_t word, uint32_t words) {
  const uint32_t size = BlockSize(word);
  // Splits only when at least 12 words are left over, so the remainder gets a header and at least
  // 11 payload words. A smaller excess stays inside the block.
  if (size < words + 12) return;
  const uint32_t rest = word + 1 + words;
  SetU16(rest * 4, size - words - 1);
  SetU16(rest * 4 + 2, words);
  SetSize(word, words);
  SetPrevSize(NextBlock(rest), BlockSize(rest));
  // The remainder absorbs a free successor before it is listed, so two free neighbours do not stay
  // apart.
  JoinNext(rest);
  AppendFree(rest);
}

uint32_t Arena::AllocBlock(uint32_t bytes, bool reserve) {
  // Rounds up to whole words, so 1536 bytes become 384 words. The fit test uses the size without
  // the reserve. When the block is too small for the reserve, SplitBlock keeps it whole.
  uint32_t words = (bytes + 3) / 4;
  uint32_t b = head_prev_;
  while (b != kListHead && BlockSize(b) < words) b = LinkPrev(b);
  if (b == kListHead) return kNone;
  RemoveFree(b);
  if (reserve) words = ReserveSize(words);
  SplitBlock(b, words);
  return (b + 1) * 4;
}

// Chunks go back on their exact-size list. A block's header lies one word before p; the block
// joins a free predecessor when the sizes stay under kJoinLimit, then a free successor, and is
// then listed.
void Arena::FreeUnits(uint32_t p, int n) {
  if (n <= 7) {
    PushUnits(p, n);
    return;
  }
  uint32_t b = p / 4 - 1;
  if (PrevSize(b) + BlockSize(b) < kJoinLimit) {
    const uint32_t prev = b - PrevSize(b) - 1;
    if (IsFree(prev)) {
      RemoveFree(prev);
      SetSize(prev, BlockSize(prev) + BlockSize(b) + 1);
      SetPrevSize(NextBlock(prev), BlockSize(prev));
      b = prev;
    }
  }
  JoinNext(b);
  AppendFree(b);
}

uint32_t Arena::GrowUnits(uint32_t p, int n, bool reserve) {
  const uint32_t old_bytes = kUnitBytes * n;
  // A chunk grows into a chunk one unit larger. A 7-unit chunk becomes an 8-unit block of 48 bytes
  // (12 words).
  if (n <= 7) {
    const uint32_t q = n <= 6 ? AllocUnits(n + 1) : AllocBlock(old_bytes + kUnitBytes, reserve);
    if (q == kNone) return kNone;
    Copy(q, p, old_bytes);
    // The old chunk is released only after a successful copy, so p still holds the data on
    // failure.
    PushUnits(p, n);
    return q;
  }
  const uint32_t b = p / 4 - 1;
  JoinNext(b);  // kept even when the growth then fails
  uint32_t words = (old_bytes + kUnitBytes + 3) / 4;
  // The block grows in place when it is already large enough after absorbing its successor.
  // Otherwise the array moves to a new block and the old block is freed.
  if (BlockSize(b) < words) {
    const uint32_t q = AllocBlock(old_bytes + kUnitBytes, reserve);
    if (q == kNone) return kNone;
    Copy(q, p, old_bytes);
    FreeUnits(p, n);
    return q;
  }
  if (reserve) words = ReserveSize(words);
  SplitBlock(b, words);
  return p;
}

uint32_t Arena::ShrinkUnits(uint32_t p, int n, int m, bool reserve) {
  // A result of up to 7 entries moves into a chunk. A larger result stays in place, and SplitBlock
  // lists any tail of at least 12 words.
  if (m <= 7) {
    if (m == n) return p;
    const uint32_t q = AllocUnits(m);
    if (q == kNone) return kNone;
    Copy(q, p, kUnitBytes * m);
    FreeUnits(p, n);
    return q;
  }
  uint32_t words = (kUnitBytes * m + 3) / 4;
  if (reserve) words = ReserveSize(words);
  SplitBlock(p / 4 - 1, words);
  return p;
}

std::vector<Arena::BlockInfo> Arena::FreeBlockList() const {
  std::vector<BlockInfo> list;
  // The size bound ends the walk if the links form a cycle that misses the head.
  for (uint32_t b = head_next_; b != kListHead && list.size() <= kWords; b = LinkNext(b)) {
    list.push_back({b, BlockSize(b), IsFree(b)});
  }
  return list;
}

std::vector<Arena::BlockInfo> Arena::BlockMap() const {
  std::vector<BlockInfo> map;
  // Steps from header to header by sizes until the end marker.
  for (uint32_t b = 0; b < kWords - 1; b = NextBlock(b)) {
    map.push_back({b, BlockSize(b), IsFree(b)});
  }
  return map;
}

int Arena::UnitListLength(int n) const {
  int length = 0;
  // Follows prev links from the tail; the length bound ends the walk on a cycle.
  for (uint32_t p = unit_tail_[n]; p != kNone && length <= static_cast<int>(kWords); p = U32(p)) {
    ++length;
  }
  return length;
}

}  // namespace varpo
