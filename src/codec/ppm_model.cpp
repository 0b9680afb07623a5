#include "codec/ppm_model.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/range_decoder.h"
#include "codec/range_encoder.h"

namespace varpo {

namespace {

constexpr std::array<uint16_t, 16> kBinaryInit = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545,
                                                  0x63D1, 0x5D9D, 0x64A1, 0x5ABC, 0x6632, 0x6051,
                                                  0x68F6, 0x549B, 0x6BCA, 0x3AB0};
constexpr std::array<uint8_t, 16> kEscapeSeed = {50, 28, 18, 14, 10, 10, 8, 8,
                                                 8,  6,  6,  6,  4,  4,  4, 4};

// `BinaryColumn` and `EscapeRow`, indexed 1..256 (index 0 is never used by a sound model).
constexpr std::array<uint8_t, 257> MakeBinaryColumn() {
  std::array<uint8_t, 257> column{};
  for (int n = 1; n <= 256; ++n) {
    column[n] = static_cast<uint8_t>(n <= 6 ? 2 * (n - 1) : n <= 50 ? 12 : 14);
  }
  return column;
}
constexpr std::array<uint8_t, 257> MakeEscapeRow() {
  std::array<uint8_t, 257> row{};
  for (int d = 1; d <= 256; ++d) {
    row[d] = static_cast<uint8_t>(d <= 4    ? d - 1
                                  : d <= 12 ? 4 + (d - 5) / 2
                                  : d <= 44 ? 8 + (d - 13) / 4
                                            : 16 + (d - 45) / 8);
  }
  return row;
}
constexpr auto kBinaryColumn = MakeBinaryColumn();
constexpr auto kEscapeRow = MakeEscapeRow();
static_assert(kEscapeRow[256] == PpmModel::kEscapeRows - 1);

// The initial tables are copied, not recomputed, at every block start: for small blocks the
// rebuild would otherwise dominate.
constexpr std::array<ProbCell, PpmModel::kBinaryRows * PpmModel::kBinaryColumns>
MakeInitialBinary() {
  std::array<ProbCell, PpmModel::kBinaryRows * PpmModel::kBinaryColumns> table{};
  for (int r = 0; r < PpmModel::kBinaryRows; ++r) {
    for (int c = 0; c < PpmModel::kBinaryColumns; ++c) {
      const int sum = (16384 - kBinaryInit[c % 16] / (r + 2)) / 4;
      table[r * PpmModel::kBinaryColumns + c] = {static_cast<uint16_t>(sum), 5, 30};
    }
  }
  return table;
}
constexpr std::array<ProbCell, PpmModel::kEscapeRows * PpmModel::kEscapeColumns>
MakeInitialEscape() {
  std::array<ProbCell, PpmModel::kEscapeRows * PpmModel::kEscapeColumns> table{};
  for (int r = 0; r < PpmModel::kEscapeRows; ++r) {
    for (int c = 0; c < PpmModel::kEscapeColumns; ++c) {
      table[r * PpmModel::kEscapeColumns + c] = {static_cast<uint16_t>((10 * r + 20) * 16), 4, 16};
    }
  }
  return table;
}
constexpr auto kInitialBinary = MakeInitialBinary();
constexpr auto kInitialEscape = MakeInitialEscape();

uint32_t BinaryColumnOf(uint32_t n) { return kBinaryColumn[std::min(n, 256u)]; }

constexpr uint32_t kStride = 6;  // entry size
static_assert(Arena::kSlack >= 8 * kStride);

// Sums of the Freq bytes of the 256 entries at p, per group of eight (48 bytes).
constexpr uint32_t kGroupEntries = PpmModel::kRootGroupEntries;
constexpr uint32_t kGroups = PpmModel::kRootGroups;
std::array<uint32_t, kGroups> GroupFreqSums(const uint8_t* p) {
  std::array<uint32_t, kGroups> sums;
#if defined(__SSE2__)
  // Three vectors per group; the masks keep each entry's Freq byte.
  const auto freq_bytes = [](int at) {
    alignas(16) std::array<uint8_t, 16> bytes{};
    for (int b = 0; b < 16; ++b) bytes[b] = (at + b) % kStride == 1 ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes.data()));
  };
  const __m128i m0 = freq_bytes(0), m1 = freq_bytes(16), m2 = freq_bytes(32);
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t g = 0; g < kGroups; ++g) {
    const auto* q = reinterpret_cast<const __m128i*>(p + kStride * kGroupEntries * g);
    __m128i acc = _mm_sad_epu8(_mm_and_si128(_mm_loadu_si128(q), m0), zero);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(_mm_loadu_si128(q + 1), m1), zero));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(_mm_loadu_si128(q + 2), m2), zero));
    sums[g] =
        static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
  }
#else
  for (uint32_t g = 0; g < kGroups; ++g) {
    sums[g] = 0;
    for (uint32_t i = 0; i < kGroupEntries; ++i) sums[g] += p[kStride * (kGroupEntries * g + i) + 1];
  }
#endif
  return sums;
}

// Index of the first of the n entries at p with the given symbol, or n. Reads up to 48 bytes
// past the array (Arena::kSlack covers an array that ends at the arena's end).
uint32_t FirstWithSymbol(const uint8_t* p, uint32_t n, uint32_t symbol) {
#if defined(__SSE2__)
  // Eight entries (48 bytes) per round; bit 6k of the compare mask is entry k's symbol byte.
  constexpr uint64_t kSymbolBits = [] {
    uint64_t bits = 0;
    for (uint32_t k = 0; k < 8; ++k) bits |= uint64_t{1} << (kStride * k);
    return bits;
  }();
  const __m128i key = _mm_set1_epi8(static_cast<char>(symbol));
  for (uint32_t i = 0; i < n; i += 8) {
    const uint8_t* q = p + kStride * i;
    const auto match = [&](int at) -> uint64_t {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, key)));
    };
    const uint64_t bits = (match(0) | match(16) << 16 | match(32) << 32) & kSymbolBits;
    if (bits != 0) return std::min(i + static_cast<uint32_t>(std::countr_zero(bits)) / kStride, n);
  }
  return n;
#else
  uint32_t i = 0;
  while (i < n && p[kStride * i] != symbol) ++i;
  return i;
#endif
}

}  // namespace

void PpmModel::StartBlock(int order) {
  order_ = std::clamp(order, kMinOrder, kMaxOrder);
  StartModel(/*restart=*/false);
}

void PpmModel::StartModel(bool restart) {
  arena_.ResetArena();
  // A fresh arena always holds the root and the start chain.
  const uint32_t root = arena_.AllocUnits(2);
  root_ = root;
  SetSymbolCount(root, 256);
  SetFreqTotal(root, 257);
  SetSuffix(root, 0);
  const uint32_t entries = arena_.AllocBlock(256 * kEntryBytes, false);
  SetEntries(root, entries);
  root_entries_ = entries;
  for (uint32_t i = 0; i < 256; ++i) SetEntry(entries + kEntryBytes * i, i, 1, 0);

  hit_run_ = -order_;
  last_hit_ = 0;
  high_symbol_flag_ = 0;
  found_ = 0;

  // The contexts of a history of `order_` zero bytes.
  top_ = root;
  uint32_t e = entries;
  for (int i = 1;; ++i) {
    const uint32_t c = arena_.AllocUnits(2);
    SetSymbolCount(c, 0);
    SetSuffix(c, top_);
    SetNext(e, c);
    top_ = c;
    if (i == order_) break;
    SetSymbolCount(c, 1);
    SetEntry(OnlyEntry(c), 0, 1, 0);
    e = OnlyEntry(c);
  }
  cur_ = Suffix(top_);

  CountRootGroups();

  // A restart keeps the adapted tables and masks.
  if (!restart) {
    binary_ = kInitialBinary;
    escape_ = kInitialEscape;
    symbol_mask_.fill(0);
    mask_stamp_ = 1;
    masked_listed_ = 0;
    restarts_ = 0;
  }
}

void PpmModel::CountRootGroups() {
  // The root's array is allocated whole at every start and never moves (halving the root
  // keeps all 256 entries), so it always lies whole inside the arena.
  root_groups_ = GroupFreqSums(arena_.Span(root_entries_, 256 * kEntryBytes));
}

// The hint check is inlined into every caller; the scan is not.
[[gnu::always_inline]] inline uint32_t PpmModel::FindEntry(uint32_t c, uint32_t symbol) {
  const uint32_t entries = Entries(c);
  const uint32_t n = SymbolCount(c);
  // A context holds a symbol at most once, so a hint that points at it is the answer: the same
  // symbol is often looked up again in the same context.
  uint8_t& hint = PositionHint(c, symbol);
  if (hint < n && arena_.U8(entries + kEntryBytes * hint) == symbol) {
    return entries + kEntryBytes * hint;
  }
  return ScanForEntry(entries, n, symbol, hint);
}

uint32_t PpmModel::ScanForEntry(uint32_t entries, uint32_t n, uint32_t symbol,
                                uint8_t& hint) const {
  if (const uint8_t* p = arena_.Span(entries, kEntryBytes * n)) {
    const uint32_t i = FirstWithSymbol(p, n, symbol);
    if (i < n) {
      hint = static_cast<uint8_t>(i);
      return entries + kEntryBytes * i;
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (Symbol(entries + kEntryBytes * i) == symbol) return entries + kEntryBytes * i;
    }
  }
  return n != 0 ? entries + kEntryBytes * (n - 1) : entries;
}

void PpmModel::SwapWithPrevious(uint32_t c, uint32_t e) {
  const uint32_t prev = e - kEntryBytes;
  const uint32_t symbol = Symbol(e), freq = Freq(e), next = Next(e);
  SetEntry(e, Symbol(prev), Freq(prev), Next(prev));
  SetEntry(prev, symbol, freq, next);
  // Both positions are known now: later lookups in c need no scan.
  const uint32_t i = (e - Entries(c)) / kEntryBytes;
  PositionHint(c, symbol) = static_cast<uint8_t>(i - 1);
  PositionHint(c, Symbol(e)) = static_cast<uint8_t>(i);
}

void PpmModel::AddCount(ProbCell& cell, int reset_multiplier) {
  if (cell.shift < 7 && --cell.count == 0) {
    cell.sum = static_cast<uint16_t>(cell.sum * 2);
    ++cell.shift;
    cell.count = static_cast<uint8_t>(reset_multiplier << cell.shift);
  }
}

template <class Coder>
bool PpmModel::CodeSymbol(Coder& coder, uint8_t* symbol) {
  coder.Normalize();
  if (SymbolCount(cur_) == 1) {
    CodeBinary(coder, cur_);
  } else {
    CodeList(coder, cur_);
  }
  while (found_ == 0) {
    coder.Normalize();
    do {
      cur_ = Suffix(cur_);
      if (cur_ == 0) return false;  // the end escape
      if (SymbolCount(cur_) > 1 && Freq(LastEntry(cur_)) > kNewFreq) SetNewFreq(cur_);
    } while (SymbolCount(cur_) == masked_count_);
    CodeMasked(coder, cur_);
  }

  const uint32_t c = Symbol(found_);
  *symbol = static_cast<uint8_t>(c);
  high_symbol_flag_ = c >= 0x40 ? 0x80 : 0;
  hit_run_ += static_cast<int>(last_hit_);
  if (Freq(found_) <= 116 && Suffix(cur_) != 0) UpdateSuffix(cur_);
  if (cur_ == top_) {
    top_ = cur_ = Next(found_);
  } else {
    GrowModel();
    NextMaskStamp();
  }
  return true;
}

template <class Coder>
void PpmModel::CodeBinary(Coder& coder, uint32_t c) {
  const uint32_t e = OnlyEntry(c);
  const uint32_t s = Symbol(e);

  // The run of binary contexts from c, and the first list context after them.
  std::array<uint32_t, kMaxOrder> chain;
  int length = 0;
  uint32_t r = c;
  while (SymbolCount(r) == 1 && length < kMaxOrder) {
    chain[length++] = r;
    r = Suffix(r);
  }
  while (Freq(LastEntry(r)) > kNewFreq && Symbol(LastEntry(r)) == s) r = Suffix(r);
  if (Freq(LastEntry(r)) > kNewFreq) SetNewFreq(r);
  const uint32_t r_suffix = Suffix(r);
  if (r_suffix != 0 && 2 * FreqTotal(r) < 3 * FreqTotal(r_suffix)) InheritFreq(r, Entries(r));

  // The estimate is at most kMaxEstimate, and the walk below raises it to the Freq of the
  // shortest binary context: from that much on, s need not be looked up in r.
  constexpr uint32_t kMaxEstimate = 10;
  uint32_t v = Freq(OnlyEntry(chain[length - 1]));
  if (v < kMaxEstimate) {
    // Estimate the binary frequency from r's statistics.
    const uint32_t n = SymbolCount(r);
    const uint32_t g = Freq(FindEntry(r, s)) - 1;
    uint32_t x = FreqTotal(r) - n - g;
    if (x > n) x -= n;
    if (x < g) {
      v = x != 0 ? (x + g) / x : kMaxEstimate;
    } else {
      v = x < 4 * g ? 1 : 0;
    }
    v = std::min(v + 1, kMaxEstimate);
  }
  for (int i = length - 1; i >= 0; --i) {
    const uint32_t b = OnlyEntry(chain[i]);
    if (v < Freq(b)) {
      v = Freq(b);
    } else {
      SetFreq(b, v);
    }
  }

  const uint32_t suffix = Suffix(c);
  uint32_t column =
      last_hit_ + 32 * (hit_run_ > 0) + 64 * (s >= 0x40) + 128 * (high_symbol_flag_ != 0);
  if (SymbolCount(suffix) == 1) {
    column += 16 + BinaryColumnOf(SymbolCount(Suffix(suffix)));
  } else {
    column += BinaryColumnOf(SymbolCount(suffix));
  }
  ProbCell& cell = binary_[((Freq(e) - 1) & (kBinaryRows - 1)) * kBinaryColumns + column];
  const uint32_t p = cell.sum;
  cell.sum = static_cast<uint16_t>(p - ((p + (1u << (cell.shift - 2))) >> cell.shift));

  const int bits = cell.shift + 7;
  coder.BeginShift(bits);
  if (coder.ShiftMatch(p, static_cast<int>(s))) {
    coder.Code(0, p);
    last_hit_ = 1;
    found_ = e;
    if (Freq(e) < 128) SetFreq(e, Freq(e) + 1);
    cell.sum = static_cast<uint16_t>(cell.sum + 128);
    AddCount(cell, 1);
  } else {
    coder.Code(p, 1u << bits);
    initial_escape_ = kEscapeSeed[(p >> (cell.shift + 3)) & 15];
    Mask(s);
    masked_count_ = 1;
    last_hit_ = 0;
    found_ = 0;
  }
}

template <class Coder>
void PpmModel::CodeList(Coder& coder, uint32_t c) {
  const uint32_t n = SymbolCount(c);
  if (Freq(LastEntry(c)) > kNewFreq) SetNewFreq(c);
  const uint32_t entries = Entries(c);
  const uint32_t suffix = Suffix(c);
  if (suffix != 0 && FreqTotal(c) < FreqTotal(suffix)) InheritFreq(c, entries);

  const uint32_t total = FreqTotal(c);
  coder.BeginFreq(total);
  uint32_t high = Freq(entries);
  if (coder.Match(high, static_cast<int>(Symbol(entries)))) {
    coder.Code(0, high);
    last_hit_ = 2 * high > total;
    found_ = entries;
    SetFreqTotal(c, total + 8);
    SetFreq(entries, high + 8);
    if (high + 8 > kNewFreq) HalveFrequencies(c);
    return;
  }
  last_hit_ = 0;
  uint32_t i = 1;
  if (const uint8_t* p = arena_.Span(entries, kEntryBytes * n)) {
    for (; i < n; ++i) {
      high += p[kEntryBytes * i + 1];
      if (coder.Match(high, p[kEntryBytes * i])) break;
    }
  } else {
    for (; i < n; ++i) {
      high += Freq(entries + kEntryBytes * i);
      if (coder.Match(high, static_cast<int>(Symbol(entries + kEntryBytes * i)))) break;
    }
  }
  if (i < n) {
    const uint32_t e = entries + kEntryBytes * i;
    const uint32_t freq = Freq(e);
    coder.Code(high - freq, high);
    const uint32_t increment = (freq > 16 || total > 20 * n + 20) ? 8 : 6;
    SetFreqTotal(c, total + increment);
    SetFreq(e, freq + increment);
    found_ = e;
    if (freq + increment > Freq(e - kEntryBytes)) {
      SwapWithPrevious(c, e);
      found_ = e - kEntryBytes;
      if (freq + increment > kNewFreq) HalveFrequencies(c);
    }
    return;
  }
  coder.Code(high, total);
  for (uint32_t i = 0; i < n; ++i) Mask(Symbol(entries + kEntryBytes * i));
  masked_count_ = n;
  found_ = 0;
}

template <class Coder>
void PpmModel::CodeMasked(Coder& coder, uint32_t c) {
  const uint32_t n = SymbolCount(c);
  ProbCell* cell = nullptr;
  const uint32_t escape = EscapeEstimate(c, n - masked_count_, &cell);
  const uint32_t entries = Entries(c);
  const uint8_t* p = n <= 256 ? arena_.Span(entries, kEntryBytes * n) : nullptr;
  if (p == nullptr) return CodeMaskedChecked(coder, c, escape, cell);
  // Escapes to the root usually come with few masked symbols: their frequencies are found
  // through the position hints and taken off the root's sum, instead of testing 256 masks.
  if (c == root_ && n == 256 && masked_listed_ == masked_count_ && masked_count_ <= 64) {
    return CodeMaskedRoot(coder, escape);
  }

  // One pass over the array collects the unmasked entries and their cumulative frequencies, so
  // the search skips the masked ones (most of the root). They are all masked at once: that is
  // the state an escape leaves, and after a match the step's masks are never read again.
  // Branch-free: whether an entry is masked follows no pattern the processor could predict.
  // Every slot is written, and only an unmasked entry advances d and the masked list; the list
  // has a spare slot for the write after its 256th symbol.
  std::array<uint8_t, 256> position;
  std::array<uint32_t, 256> cumulative;
  uint32_t d = 0;
  uint32_t sum = 0;
  const uint32_t stamp = mask_stamp_;
  uint32_t listed = masked_listed_;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = p[kEntryBytes * i];
    const uint32_t fresh = symbol_mask_[s] != stamp;
    symbol_mask_[s] = stamp;
    masked_list_[listed] = static_cast<uint8_t>(s);
    listed += fresh;
    sum += p[kEntryBytes * i + 1] & (0u - fresh);
    position[d] = static_cast<uint8_t>(i);
    cumulative[d] = sum;
    d += fresh;
  }
  masked_listed_ = listed;
  const uint32_t total = escape + sum;
  coder.BeginFreq(total);
  uint32_t k = 0;
  while (k < d && !coder.Match(cumulative[k], p[kEntryBytes * position[k]])) ++k;
  if (k == d) {
    coder.Code(sum, total);
    if (cell != nullptr) cell->sum = static_cast<uint16_t>(cell->sum + total);
    masked_count_ = n;
    found_ = 0;
    return;
  }
  const uint32_t e = entries + kEntryBytes * position[k];
  const uint32_t freq = Freq(e);
  coder.Code(cumulative[k] - freq, cumulative[k]);
  FoundMasked(c, e, freq, cell);
}

template <class Coder>
void PpmModel::CodeMaskedRoot(Coder& coder, uint32_t escape) {
  const uint32_t c = root_;
  const uint32_t entries = Entries(c);
  const uint8_t* p = arena_.Span(entries, kEntryBytes * 256);
  // The root holds every symbol once: the masked symbols' frequencies are taken off the sums
  // of their groups, so the groups hold the sums over the unmasked entries.
  std::array<uint32_t, kRootGroups> group = root_groups_;
  for (uint32_t k = 0; k < masked_listed_; ++k) {
    const uint32_t e = FindEntry(c, masked_list_[k]);
    group[RootGroupOf(e)] -= Freq(e);
  }
  uint32_t unmasked_sum = 0;
  for (const uint32_t sum : group) unmasked_sum += sum;
  const uint32_t total = escape + unmasked_sum;
  coder.BeginFreq(total);
  uint32_t high = 0;
  uint32_t first = 0;
  if constexpr (Coder::kDecodes) {
    // The coded value lies past every group whose end it does not reach.
    uint32_t g = 0;
    while (g < kRootGroups && !coder.Match(high + group[g], -1)) high += group[g++];
    first = g * kRootGroupEntries;
  }
  for (uint32_t i = first; i < 256; ++i) {
    const uint32_t s = p[kEntryBytes * i];
    if (Masked(s)) continue;
    const uint32_t freq = p[kEntryBytes * i + 1];
    high += freq;
    // Symbols passed over stay unmasked: after a match the step's masks are never read again.
    if (coder.Match(high, static_cast<int>(s))) {
      coder.Code(high - freq, high);
      FoundMasked(c, entries + kEntryBytes * i, freq, nullptr);
      return;
    }
  }
  coder.Code(high, total);  // the end escape; the root has no escape cell
  for (uint32_t i = 0; i < 256; ++i) symbol_mask_[p[kEntryBytes * i]] = mask_stamp_;
  masked_count_ = 256;
  found_ = 0;
}

// CodeMasked for an array the direct path cannot take (never the case in a sound model).
template <class Coder>
void PpmModel::CodeMaskedChecked(Coder& coder, uint32_t c, uint32_t escape, ProbCell* cell) {
  const uint32_t n = SymbolCount(c);
  const uint32_t entries = Entries(c);
  uint32_t total = escape;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t e = entries + kEntryBytes * i;
    if (!Masked(Symbol(e))) total += Freq(e);
  }

  coder.BeginFreq(total);
  uint32_t high = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t e = entries + kEntryBytes * i;
    const uint32_t s = Symbol(e);
    if (Masked(s)) continue;
    Mask(s);
    const uint32_t freq = Freq(e);
    high += freq;
    if (coder.Match(high, static_cast<int>(s))) {
      coder.Code(high - freq, high);
      FoundMasked(c, e, freq, cell);
      return;
    }
  }
  coder.Code(high, total);
  if (cell != nullptr) cell->sum = static_cast<uint16_t>(cell->sum + total);
  masked_count_ = n;
  found_ = 0;
}

void PpmModel::FoundMasked(uint32_t c, uint32_t e, uint32_t freq, ProbCell* cell) {
  const uint32_t n = SymbolCount(c);
  hit_run_ = -order_;
  if (cell != nullptr) AddCount(*cell, 3);
  const uint32_t increment = (freq > 16 || FreqTotal(c) > 40 * n + 40) ? 8 : 6;
  SetFreqTotal(c, FreqTotal(c) + increment);
  SetFreq(e, freq + increment);
  found_ = e;
  PositionHint(c, Symbol(e)) = static_cast<uint8_t>((e - Entries(c)) / kEntryBytes);
  if (freq + increment > kNewFreq) HalveFrequencies(c);
}

uint32_t PpmModel::EscapeEstimate(uint32_t c, uint32_t unmasked, ProbCell** cell) {
  const uint32_t n = SymbolCount(c);
  if (n == 256) {
    *cell = nullptr;
    return 1;
  }
  const uint32_t suffix = Suffix(c);
  if (3 * FreqTotal(c) < FreqTotal(suffix)) {
    const uint32_t entries = Entries(c);
    uint32_t first = entries;
    for (uint32_t i = 0; i < n; ++i) {
      first = entries + kEntryBytes * i;
      if (!Masked(Symbol(first))) break;
    }
    InheritFreq(c, first);
  }
  const uint32_t d = std::min(unmasked, 256u);
  const uint32_t row = kEscapeRow[d];
  const uint32_t column =
      4 * (static_cast<int>(d) < static_cast<int>(SymbolCount(suffix)) - static_cast<int>(n)) +
      2 * (FreqTotal(c) < 22 * n) + (d < masked_count_) + 8 * (high_symbol_flag_ != 0);
  ProbCell& chosen = escape_[row * kEscapeColumns + column];
  *cell = &chosen;
  const uint32_t r = chosen.sum >> chosen.shift;
  chosen.sum = static_cast<uint16_t>(chosen.sum - r);
  return r != 0 ? r : 1;
}

void PpmModel::SetNewFreq(uint32_t c) {
  const uint32_t n = SymbolCount(c);
  const uint32_t e = LastEntry(c);
  const uint32_t s = Symbol(e);
  uint32_t r = Suffix(c);
  while (Freq(LastEntry(r)) > kNewFreq && Symbol(LastEntry(r)) == s) r = Suffix(r);
  if (Freq(LastEntry(r)) > kNewFreq) SetNewFreq(r);
  const uint32_t g = Freq(FindEntry(r, s)) - 1;

  const uint32_t total = FreqTotal(c);
  const uint32_t a = 2 * g * total;
  uint32_t b = total + FreqTotal(r) - SymbolCount(r) - g;
  if (5 * n < total) b -= 5 * n;
  uint32_t freq;
  if (a < 10 * b) {
    freq = 2 + (3 * a > 2 * b) + (a > 2 * b) + (a > 4 * b) + (a > 6 * b) + (a > 8 * b);
    SetFreqTotal(c, total + 7);
  } else {
    freq = 8 + (a > 13 * b);
    // b is never 0 in a sound model; the guard only keeps a corrupt one from trapping.
    if (total < 16 * n) {
      freq += std::clamp<int64_t>(int64_t{a / std::max(3 * b, 1u)} - 3, 0, 32);
    } else if (total < 30 * n) {
      freq += std::clamp<int64_t>(int64_t{a / std::max(4 * b, 1u)} - 3, 0, 16);
    }
    SetFreqTotal(c, total + freq);
  }
  SetFreq(e, freq);
}

// Inlined: in most calls the suffix gives nothing to inherit.
[[gnu::always_inline]] inline void PpmModel::InheritFreq(uint32_t c, uint32_t e) {
  const uint32_t suffix = Suffix(c);
  if (Freq(LastEntry(suffix)) > kNewFreq) SetNewFreq(suffix);
  const uint32_t f = FindEntry(suffix, Symbol(e));
  const uint32_t freq = Freq(e);
  const uint32_t total = FreqTotal(c);
  const uint32_t suffix_freq = Freq(f);
  const uint32_t suffix_total = FreqTotal(suffix);
  if (freq * suffix_total >= suffix_freq * total) return;
  Inherit(c, e, freq, total, suffix_freq, suffix_total);
}

void PpmModel::Inherit(uint32_t c, uint32_t e, uint32_t freq, uint32_t total,
                       uint32_t suffix_freq, uint32_t suffix_total) {
  const uint32_t y = ((total - freq) * suffix_freq + (suffix_total - suffix_freq)) /
                     std::max(suffix_total - suffix_freq, 1u);
  const uint32_t inherited = std::min(
      (freq * total + y * suffix_total + total + suffix_total) / std::max(total + suffix_total, 1u),
      240u);
  SetFreqTotal(c, total + inherited - freq);
  SetFreq(e, inherited);
}

void PpmModel::HalveFrequencies(uint32_t c) {
  const uint32_t n0 = SymbolCount(c);
  const uint32_t entries = Entries(c);
  if (found_ != entries) {
    const uint32_t symbol = Symbol(found_), freq = Freq(found_), next = Next(found_);
    arena_.Copy(entries + kEntryBytes, entries, found_ - entries);
    SetEntry(entries, symbol, freq, next);
  }
  SetFreq(entries, Freq(entries) + 7);
  const int total0 = static_cast<uint16_t>(FreqTotal(c) + 7);
  int escape = total0 - static_cast<int>(Freq(entries));
  const uint32_t add = c != top_ ? 1 : 0;
  uint32_t total = (Freq(entries) + add) >> 1;
  SetFreq(entries, total);
  for (uint32_t i = 1; i < n0; ++i) {
    const uint32_t e = entries + kEntryBytes * i;
    escape -= static_cast<int>(Freq(e));
    const uint32_t freq = (Freq(e) + add) >> 1;
    SetFreq(e, freq);
    total += freq;
    if (freq > Freq(e - kEntryBytes)) {
      // Insertion: past every smaller entry, behind the first equal or greater one.
      const uint32_t symbol = Symbol(e), next = Next(e);
      uint32_t j = i;
      while (j > 0 && Freq(entries + kEntryBytes * (j - 1)) < freq) --j;
      arena_.Copy(entries + kEntryBytes * (j + 1), entries + kEntryBytes * j,
                  kEntryBytes * (i - j));
      SetEntry(entries + kEntryBytes * j, symbol, freq, next);
    }
  }

  if (c == root_) CountRootGroups();  // the moves above bypass SetFreq

  uint32_t n = n0;
  if (Freq(entries + kEntryBytes * (n0 - 1)) == 0) {
    // Only possible in `TopContext`, where nothing is rounded up.
    while (n > 1 && Freq(entries + kEntryBytes * (n - 1)) == 0) --n;
    escape += static_cast<int>(n0 - n);
    SetSymbolCount(c, n);
    if (n == 1) {
      const uint32_t symbol = Symbol(entries), next = Next(entries);
      uint32_t freq = Freq(entries);
      do {
        freq -= freq >> 1;
        escape >>= 1;
      } while (escape > 1);
      arena_.FreeUnits(entries, static_cast<int>(n0));
      SetEntry(OnlyEntry(c), symbol, freq, next);
      found_ = OnlyEntry(c);
      return;
    }
  }
  escape -= escape >> 1;
  total += static_cast<uint32_t>(escape);
  SetFreqTotal(c, total);
  const bool reserve = 16 * static_cast<int64_t>(escape) > static_cast<uint16_t>(total);
  // A failed shrink keeps the array where it is: it is only larger than needed. Restarting is
  // not possible here, the step still uses `FoundEntry`.
  const uint32_t shrunk =
      arena_.ShrinkUnits(entries, static_cast<int>(n0), static_cast<int>(n), reserve);
  if (shrunk != Arena::kNone) SetEntries(c, shrunk);
  found_ = Entries(c);
}

[[gnu::always_inline]] inline void PpmModel::UpdateSuffix(uint32_t c) {
  const uint32_t suffix = Suffix(c);
  const uint32_t symbol = Symbol(found_);
  if (SymbolCount(suffix) == 1) {
    const uint32_t e = OnlyEntry(suffix);
    if (Freq(e) < 32) SetFreq(e, Freq(e) + 1);
    return;
  }
  const uint32_t entries = Entries(suffix);
  uint32_t x = entries;
  if (Symbol(x) != symbol) {
    x = FindEntry(suffix, symbol);
    if (Freq(x) > kNewFreq) SetNewFreq(suffix);
    if (x != entries && Freq(x) >= Freq(x - kEntryBytes)) {
      SwapWithPrevious(suffix, x);
      x -= kEntryBytes;
    }
  }
  const uint32_t freq = Freq(x);
  if (freq < 220) {
    const uint32_t increment =
        2 * freq * (SymbolCount(suffix) + 1) >= 3 * FreqTotal(suffix) ? 4 : 3;
    SetFreqTotal(suffix, FreqTotal(suffix) + increment);
    SetFreq(x, freq + increment);
  }
}

void PpmModel::GrowModel() {
  const uint32_t symbol = Symbol(found_);
  const uint32_t cur_count = SymbolCount(cur_);
  auto restart = [this] {
    ++restarts_;
    StartModel(/*restart=*/true);
  };

  // The entries added, from `TopContext` down; each gets a `Next` below.
  std::array<uint32_t, kMaxOrder> added;
  int count = 0;
  uint32_t c = top_;
  while (SymbolCount(c) == 0 && count < kMaxOrder) {
    SetSymbolCount(c, 1);
    SetEntry(OnlyEntry(c), symbol, 1, 0);
    added[count++] = OnlyEntry(c);
    c = Suffix(c);
  }
  while (c != cur_ && count < kMaxOrder) {
    const uint32_t n = SymbolCount(c);
    uint32_t entries;
    if (n == 1) {
      const uint32_t only = OnlyEntry(c);
      const uint32_t only_symbol = Symbol(only), only_freq = Freq(only), only_next = Next(only);
      entries = arena_.AllocUnits(2);
      if (entries == Arena::kNone) return restart();
      const uint32_t freq = only_freq < 56 ? 4 * only_freq : 232;
      SetEntry(entries, only_symbol, freq, only_next);
      SetEntries(c, entries);
      PositionHint(c, only_symbol) = 0;
      SetFreqTotal(c, freq + initial_escape_ + (cur_count > 3 ? 2 : 0));
    } else {
      const uint32_t total = FreqTotal(c);
      entries = arena_.GrowUnits(Entries(c), static_cast<int>(n), 16 * n + 16 > total);
      if (entries == Arena::kNone) return restart();
      SetEntries(c, entries);
      SetFreqTotal(c, total + 4 * (cur_count > 4 * n && total < 14 * n) + 2 * (cur_count > 2 * n));
    }
    const uint32_t e = entries + kEntryBytes * n;
    SetEntry(e, symbol, kNewFreq + 1, 0);
    SetSymbolCount(c, n + 1);
    PositionHint(c, symbol) = static_cast<uint8_t>(n);
    added[count++] = e;
    c = Suffix(c);
  }

  uint32_t p = Next(found_);
  if (p != 0) {
    cur_ = p;
  } else {
    // A root symbol seen for the first time.
    p = arena_.AllocUnits(2);
    if (p == Arena::kNone) return restart();
    SetSymbolCount(p, 0);
    SetSuffix(p, cur_);
    SetNext(found_, p);
  }
  for (int i = count - 1; i >= 1; --i) {
    const uint32_t q = arena_.AllocUnits(2);
    if (q == Arena::kNone) return restart();
    SetSymbolCount(q, 0);
    SetSuffix(q, p);
    SetNext(added[i], q);
    p = q;
  }
  if (count > 0) SetNext(added[0], p);
  top_ = p;
}

template bool PpmModel::CodeSymbol<RangeDecoder>(RangeDecoder&, uint8_t*);
template bool PpmModel::CodeSymbol<RangeEncoder>(RangeEncoder&, uint8_t*);

}  // namespace varpo
