#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varpo {

enum class SampleKind : uint32_t {
  kTunnelFailed = 0,     // a session could not reach the acceleration server
  kRelayDecoded = 1,     // a: wire size, b: decoded size
  kRelayCompressed = 2,  // a: raw size, b: compressed size
  kHttpDecoded = 3,      // a: wire size, b: decoded size
};

struct TrafficSample {
  uint32_t a;
  uint32_t b;
  uint32_t kind;
};

// The graph's sample buffer: 4096 words, three per sample. Not thread-safe: the engine guards it
// with LogLock.
class TrafficSamples {
 public:
  static constexpr size_t kWords = 4096;
  static constexpr size_t kMaxSamples = kWords / 3;  // 1365

  // Appends a sample; a tunnel-failure sample writes only its kind word. When the buffer is full
  // the sample is dropped and false returned: the graph loses a bar until the next drain.
  bool Append(SampleKind kind, uint32_t a, uint32_t b);
  uint32_t SampleCount() const { return count_; }
  // Returns the samples in order and empties the buffer.
  std::vector<TrafficSample> Drain();

 private:
  std::array<uint32_t, kWords> words_{};
  uint32_t count_ = 0;
};

}  // namespace varpo
