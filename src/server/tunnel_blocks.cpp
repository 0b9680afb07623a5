/*
 * Frames tunnel blocks behind a 4-byte length word. A word above kRawBlockOffset means raw bytes
 * of length minus the offset, and a smaller word means a compressed payload of that length.
 * Upstream blocks land in reused member buffers; downstream blocks are PPM-encoded with a pooled
 * encoder when that is allowed and smaller. Each block adds to the tunnel's raw and wire byte
 * counts.
 */
#include "server/tunnel_blocks.h"

#include "proxy/session_error.h"
#include "proxy/tunnel.h"
#include "server/tunnel_server.h"

namespace varpo::server {

// A block of up to kMaxBlockInput bytes sent raw must fit both the relay and the web client
// buffers.
static_assert(kMaxBlockInput <= kRelayBlockBuffer && kMaxBlockInput <= kWebBlockBuffer);

TunnelBlocks::TunnelBlocks(TunnelServer& server, int tunnel, TunnelCounts& counts)
    : server_(server),
      io_{server.options().io_timeout, server.stopping()},
      tunnel_(tunnel),
      counts_(counts) {}

std::span<const uint8_t> TunnelBlocks::ReceiveUpstream() {
  uint8_t word[4];
  ReceiveExact(io_, tunnel_, word, 4);
  const uint32_t length = GetLengthWord(word);
  unpacked_.resize(kRelayReadSize);
  // Example: a word of kRawBlockOffset + 100 carries 100 raw bytes, read straight into unpacked_,
  // so the raw and wire counts grow equally.
  if (length > kRawBlockOffset) {
    const uint32_t raw = length - kRawBlockOffset;
    if (raw > kRelayReadSize) throw SessionError("raw upstream block too large");
    ReceiveExact(io_, tunnel_, unpacked_.data(), raw);
    counts_.up_raw += raw;
    counts_.up_wire += raw;
    return {unpacked_.data(), raw};
  }
  // Checked before the read so packed_, sized to kCompressedLimit, is never overrun.
  if (length > kCompressedLimit) throw SessionError("compressed upstream block too large");
  packed_.resize(kCompressedLimit);
  ReceiveExact(io_, tunnel_, packed_.data(), length);
  std::optional<size_t> size = DecompressUpstream({packed_.data(), length}, unpacked_);
  // An empty result covers both a damaged stream and output that would not fit unpacked_.
  if (!size) throw SessionError("damaged or oversized bzip2 upstream block");
  counts_.up_raw += *size;
  counts_.up_wire += length;
  return {unpacked_.data(), *size};
}

void TunnelBlocks::SendDownstream(const std::vector<uint8_t>& data, size_t capacity,
                                  bool may_compress) {
  const size_t size = data.size();
  std::vector<uint8_t> encoded;
  if (may_compress && server_.options().compress && size >= kMinCompressInput) {
    EncoderPool::Lease encoder = server_.encoders().Acquire();
    encoded = encoder->EncodeBlock(data, server_.options().order, capacity);
  }
  // Encoded output is used only when strictly smaller; an empty result, including skipped
  // compression, falls back to raw.
  const bool compressed = !encoded.empty() && encoded.size() < size;
  const std::vector<uint8_t>& payload = compressed ? encoded : data;
  // Example: 500 bytes sent raw give the word kRawBlockOffset + 500, while a 300-byte encoding
  // gives the word 300.
  const uint32_t word =
      compressed ? static_cast<uint32_t>(payload.size()) : uint32_t(size) + kRawBlockOffset;
  block_.resize(4 + payload.size());
  PutLengthWord(block_.data(), word);
  std::copy(payload.begin(), payload.end(), block_.begin() + 4);
  SendAll(io_, tunnel_, block_.data(), static_cast<long>(block_.size()));
  // Neither count includes the 4-byte word.
  counts_.down_raw += size;
  counts_.down_wire += payload.size();
}

}  // namespace varpo::server
