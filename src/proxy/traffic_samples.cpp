/*
 * A fixed word buffer in which each sample takes three consecutive words (a, b, kind). Append
 * fills it, and Drain hands the samples back in order and resets it.
 */
#include "proxy/traffic_samples.h"

namespace varpo {

bool TrafficSamples::Append(SampleKind kind, uint32_t a, uint32_t b) {
  // 1365 samples fill 4095 words, and the next append would need 4098, so it is refused and the
  // last word stays unused.
  if (count_ + 3 > kWords) return false;
  // A tunnel-failure sample keeps whatever a and b words are already in the buffer, which may be
  // zeros or an earlier sample's sizes.
  if (kind != SampleKind::kTunnelFailed) {
    words_[count_] = a;
    words_[count_ + 1] = b;
  }
  words_[count_ + 2] = static_cast<uint32_t>(kind);
  count_ += 3;
  return true;
}

std::vector<TrafficSample> TrafficSamples::Drain() {
  std::vector<TrafficSample> out;
  out.reserve(count_ / 3);
  for (uint32_t i = 0; i < count_; i += 3) out.push_back({words_[i], words_[i + 1], words_[i + 2]});
  count_ = 0;
  return out;
}

}  // namespace varpo
