// Encode and decode speed of the PPM codec on real text, cut into independent blocks.
// The text is the file named by VARPO_BENCH_TEXT (default: the bash reference manual in HTML,
// from the Debian package bash-doc). Speeds are bytes of decoded text per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "codec/ppm_decoder.h"
#include "codec/ppm_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the text once, on the first call, into a function-local static, so every benchmark and
// every block span share one buffer. A missing or empty file ends the process with status 2 before
// anything is timed.
const Bytes& Corpus() {
  static const Bytes corpus = [] {
    const char* path = std::getenv("VARPO_BENCH_TEXT");
    if (path == nullptr) path = "/usr/share/doc/bash/bashref.html";
    std::ifstream in(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) {
      std::fprintf(stderr, "bench_ppm: cannot read %s (set VARPO_BENCH_TEXT)\n", path);
      std::exit(2);
    }
    return data;
  }();
  return corpus;
}

// Cuts the corpus into consecutive spans of block_size bytes that point into the static buffer,
// and the last span is shorter. For example, a 10000-byte text at 4096 gives spans of 4096, 4096
// and 1808 bytes.
std::vector<std::span<const uint8_t>> Blocks(size_t block_size) {
  const Bytes& corpus = Corpus();
  std::vector<std::span<const uint8_t>> blocks;
  for (size_t at = 0; at < corpus.size(); at += block_size) {
    blocks.emplace_back(corpus.data() + at, std::min(block_size, corpus.size() - at));
  }
  return blocks;
}

// Each iteration encodes every block once. "packed" reports the compressed total from the last
// iteration, while throughput counts corpus bytes, not output bytes.
void BM_Encode(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const auto blocks = Blocks(static_cast<size_t>(state.range(1)));
  varpo::PpmEncoder encoder;
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const auto& block : blocks) packed += encoder.EncodeBlock(block, order).size();
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
  state.counters["packed"] = static_cast<double>(packed);
}

// Blocks are encoded once, outside the timing. Each iteration copies a block into a kStoreSize
// buffer because DecodeBlock writes its output over the input in that same buffer.
void BM_Decode(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const auto blocks = Blocks(static_cast<size_t>(state.range(1)));
  varpo::PpmEncoder encoder;
  std::vector<Bytes> packed;
  for (const auto& block : blocks) packed.push_back(encoder.EncodeBlock(block, order));
  varpo::PpmDecoder decoder;
  Bytes buffer(varpo::PpmDecoder::kStoreSize);
  for (auto _ : state) {
    size_t total = 0;
    for (const Bytes& block : packed) {
      std::copy(block.begin(), block.end(), buffer.begin());
      total += decoder.DecodeBlock(buffer.data(), block.size(), buffer.size());
    }
    // The decoded lengths of all blocks must add up to the corpus size; otherwise the run is
    // marked failed.
    if (total != Corpus().size()) state.SkipWithError("decoded size differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}

// Pairs each order with 64 KiB and 4 KiB blocks, which gives ten runs per benchmark.
void Args(benchmark::internal::Benchmark* b) {
  for (int order : {2, 4, 6, 8, 16}) {
    for (int block : {64 << 10, 4 << 10}) b->Args({order, block});
  }
  b->ArgNames({"order", "block"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Decode)->Apply(Args);
BENCHMARK(BM_Encode)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
