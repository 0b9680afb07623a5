/*
 * Builds and reads the 39-byte tunnel header and the little-endian length words, and wraps
 * one-shot bzip2 for upstream blocks. Building writes the fields into a zeroed array and then
 * scrambles it. Parsing checks the tag, unscrambles a copy and reads the fields back.
 */
#include "proxy/tunnel.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

namespace varpo {

namespace {
// The field layout is: tag at 0–1, install stamp at 2–5, address at 6–21, name at 22–27, password
// at 28–34, mode at 35–36, port at 37–38. The scrambled span covers bytes 6–37, so it includes the
// low port byte but not the high one.
constexpr size_t kAddressAt = 6, kAddressSize = 16;
constexpr size_t kNameAt = 22, kNameSize = 6;
constexpr size_t kPasswordAt = 28, kPasswordSize = 7;  // 6 characters and a zero byte
constexpr size_t kModeAt = 35, kModeSize = 2;
constexpr size_t kPortAt = 37;
constexpr size_t kScrambledAt = 6, kScrambledSize = 32;

void PutText(TunnelHeader& h, size_t at, size_t size, const std::string& text) {
  // Only the text's own bytes are copied, with no terminator. The array was zeroed beforehand, so
  // shorter texts leave zero padding.
  std::memcpy(h.data() + at, text.data(), std::min(size, text.size()));
}

std::string GetText(const TunnelHeader& h, size_t at, size_t size) {
  const char* begin = reinterpret_cast<const char*>(h.data() + at);
  // strnlen stops at the first zero or at the field end. This lets the name and mode fill their
  // fields completely without a terminator.
  return std::string(begin, strnlen(begin, size));
}
}  // namespace

void ScrambleTunnelHeader(TunnelHeader& header, int sign) {
  for (size_t i = 0; i < kScrambledSize; ++i)
    header[kScrambledAt + i] = static_cast<uint8_t>(header[kScrambledAt + i] + sign * int(i));
}

TunnelHeader BuildTunnelHeader(const TunnelHeaderFields& f) {
  TunnelHeader h{};
  h[0] = kTunnelTag & 0xFF;
  h[1] = kTunnelTag >> 8;
  PutLengthWord(h.data() + 2, f.install_stamp);
  // Writing one byte fewer than the field size leaves the address and password fields ending in a
  // zero byte, so 16 and 7 byte fields hold at most 15 and 6 characters.
  PutText(h, kAddressAt, kAddressSize - 1, f.target_address);
  PutText(h, kNameAt, kNameSize, f.account_name);
  PutText(h, kPasswordAt, kPasswordSize - 1, f.account_password);
  PutText(h, kModeAt, kModeSize, f.mode);
  h[kPortAt] = f.target_port & 0xFF;
  h[kPortAt + 1] = f.target_port >> 8;
  ScrambleTunnelHeader(h);
  return h;
}

std::optional<TunnelHeaderFields> ParseTunnelHeader(const TunnelHeader& header) {
  // The work happens on a copy, so the caller's header stays scrambled.
  TunnelHeader h = header;
  // The tag bytes lie outside the scrambled span, so they can be checked before unscrambling.
  if (h[0] != (kTunnelTag & 0xFF) || h[1] != (kTunnelTag >> 8)) return std::nullopt;
  ScrambleTunnelHeader(h, -1);
  TunnelHeaderFields f;
  f.install_stamp = GetLengthWord(h.data() + 2);
  f.target_address = GetText(h, kAddressAt, kAddressSize);
  f.account_name = GetText(h, kNameAt, kNameSize);
  f.account_password = GetText(h, kPasswordAt, kPasswordSize);
  f.mode = GetText(h, kModeAt, kModeSize);
  f.target_port = static_cast<uint16_t>(h[kPortAt] | h[kPortAt + 1] << 8);
  return f;
}

void PutLengthWord(uint8_t* at, uint32_t value) {
  // The value is stored low byte first. For example, 70000 (0x11170) is written as 0x70 0x11 0x01
  // 0x00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLengthWord(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::optional<size_t> CompressUpstream(std::span<const uint8_t> data, std::span<uint8_t> out) {
  unsigned int out_size = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(out.data()), &out_size,
      const_cast<char*>(reinterpret_cast<const char*>(data.data())),
      static_cast<unsigned int>(data.size()), 4, 0, 0);
  // bzip2 reports an output buffer that is too small as an error code other than BZ_OK, so output
  // that does not fit yields nothing.
  if (rc != BZ_OK || out_size == 0) return std::nullopt;
  return out_size;
}

std::optional<size_t> DecompressUpstream(std::span<const uint8_t> data, std::span<uint8_t> out) {
  unsigned int out_size = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffDecompress(
      reinterpret_cast<char*>(out.data()), &out_size,
      const_cast<char*>(reinterpret_cast<const char*>(data.data())),
      static_cast<unsigned int>(data.size()), 0, 0);
  // Unlike compression, an empty successful result is returned as size 0.
  if (rc != BZ_OK) return std::nullopt;
  return out_size;
}

}  // namespace varpo
