#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace varpo {

// The framing both ends of a tunnel speak.
inline constexpr size_t kTunnelHeaderSize = 39;
inline constexpr uint16_t kTunnelTag = 33;
inline constexpr uint32_t kRawBlockOffset = 100000;  // length words above it mark raw blocks
inline constexpr uint32_t kEndOfResponse = 100000;   // web tunnels: the response is complete
inline constexpr size_t kRelayBlockBuffer = 70000;
inline constexpr size_t kWebBlockBuffer = 72000;
inline constexpr size_t kRelayReadSize = 40000;   // most a relay session reads from its client
inline constexpr size_t kCompressMinimum = 1024;  // reads up to this size go out raw
inline constexpr size_t kCompressedLimit = 45000;  // bzip2 output that does not fit goes raw
inline constexpr size_t kWebPieceSize = 8096;

inline constexpr char kRelayMode[] = "36";
inline constexpr char kWebMode[] = "1I";

using TunnelHeader = std::array<uint8_t, kTunnelHeaderSize>;

struct TunnelHeaderFields {
  uint32_t install_stamp = 0;
  std::string target_address;  // dotted IPv4, at most 15 characters
  std::string account_name;    // 6 characters
  std::string account_password;  // 6 characters
  std::string mode;              // kRelayMode or kWebMode
  uint16_t target_port = 0;

  bool operator==(const TunnelHeaderFields&) const = default;
};

// The 39 header bytes, scrambled: byte 6 + i has i added to it for i = 0..31. Texts longer than
// their fields are cut to the field.
TunnelHeader BuildTunnelHeader(const TunnelHeaderFields& fields);
// Undoes the scrambling and splits the fields; nothing when the tag is not 33.
std::optional<TunnelHeaderFields> ParseTunnelHeader(const TunnelHeader& header);
// Adds (or, with sign -1, subtracts) the scrambling amounts in place.
void ScrambleTunnelHeader(TunnelHeader& header, int sign = 1);

void PutLengthWord(uint8_t* at, uint32_t value);
uint32_t GetLengthWord(const uint8_t* at);

// One-shot bzip2 (block size 4, verbosity 0, work factor 0) of data into out; the compressed
// size, or nothing when it fails or does not fit out.
std::optional<size_t> CompressUpstream(std::span<const uint8_t> data, std::span<uint8_t> out);
// One-shot bzip2 decompression into out; the decompressed size, or nothing when the stream is
// damaged or its content does not fit out.
std::optional<size_t> DecompressUpstream(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace varpo
