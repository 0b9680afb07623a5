// varpo-ppm: the PPM block codec on the command line, standard input to standard output.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "codec/ppm_decoder.h"
#include "codec/ppm_encoder.h"

namespace {

// Exit statuses, matching the list printed by --help.
constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

void PrintHelp() {
  std::printf(
      "Usage: varpo-ppm encode ORDER\n"
      "       varpo-ppm decode [CAPACITY]\n"
      "       varpo-ppm --help | --version\n"
      "\n"
      "Compresses or decompresses one PPM block, reading standard input and writing\n"
      "standard output.\n"
      "\n"
      "  encode ORDER     encode the input as one block of maximum context order ORDER\n"
      "                   (1 to 16). The input may hold at most %zu bytes, the most one\n"
      "                   block can deliver; larger input is refused with an error,\n"
      "                   never truncated.\n"
      "  decode [CAPACITY]\n"
      "                   decode one block; CAPACITY (default %zu) is the receiver's\n"
      "                   buffer size. A block the decoder refuses (bad order byte,\n"
      "                   empty, or decoding to more than min(CAPACITY, %zu) bytes)\n"
      "                   writes nothing.\n"
      "\n"
      "Exit status: 0 done, 1 read or write error, 2 bad arguments or input too large,\n"
      "3 block refused by the decoder.\n",
      varpo::PpmEncoder::kMaxInput, varpo::PpmDecoder::kStoreSize, varpo::PpmDecoder::kStoreSize);
}

int Usage(const char* message) {
  std::fprintf(stderr, "varpo-ppm: %s (try --help)\n", message);
  return kExitUsage;
}

// Accepts only a whole decimal number in [min, max]. from_chars rejects a sign, leading spaces and
// overflow, and trailing characters fail the ptr check. So "4x" and "" return false, and "16"
// passes for ORDER.
bool ParseNumber(std::string_view text, size_t min, size_t max, size_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && *value >= min && *value <= max;
}

// Reads standard input, up to `limit` bytes plus one to detect overflow.
bool ReadInput(size_t limit, std::vector<uint8_t>* data) {
  // Reads in 64 KiB chunks and stops as soon as the data exceeds limit, so the vector can end up
  // well past limit + 1. With limit 100, one full chunk leaves 65536 bytes and stops the loop.
  // Interrupted reads are retried, and other errors return false.
  uint8_t chunk[65536];
  while (data->size() <= limit) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "varpo-ppm: cannot read input: %s\n", std::strerror(errno));
      return false;
    }
    data->insert(data->end(), chunk, chunk + got);
  }
  return true;
}

// Loops because write may accept fewer bytes than asked; interrupted writes are retried.
int WriteOutput(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "varpo-ppm: cannot write output: %s\n", std::strerror(errno));
      return kExitIo;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return kExitOk;
}

// Input over kMaxInput is refused with status 2, never truncated. An empty encoder result becomes
// status 1.
int Encode(size_t order) {
  std::vector<uint8_t> input;
  if (!ReadInput(varpo::PpmEncoder::kMaxInput, &input)) return kExitIo;
  if (input.size() > varpo::PpmEncoder::kMaxInput) {
    std::fprintf(stderr, "varpo-ppm: input exceeds the block limit of %zu bytes\n",
                 varpo::PpmEncoder::kMaxInput);
    return kExitUsage;
  }
  varpo::PpmEncoder encoder;
  const std::vector<uint8_t> block = encoder.EncodeBlock(input, static_cast<int>(order));
  if (block.empty()) {
    std::fprintf(stderr, "varpo-ppm: encoding failed\n");
    return kExitIo;
  }
  return WriteOutput(block.data(), block.size());
}

int Decode(size_t capacity) {
  // A compressed block carries no length of its own; any input size is accepted, and the
  // buffer is enlarged to the capacity the decoder may write.
  std::vector<uint8_t> buffer;
  // With SIZE_MAX - 1 as the limit, reading ends only at end of input or on an error.
  if (!ReadInput(SIZE_MAX - 1, &buffer)) return kExitIo;
  const size_t length = buffer.size();
  // The buffer grows to capacity so the decoder has room, and input longer than the capacity is
  // kept whole. A 300-byte block with the default capacity gives a kStoreSize buffer.
  buffer.resize(std::max(length, capacity));
  varpo::PpmDecoder decoder;
  const size_t decoded = decoder.DecodeBlock(buffer.data(), length, capacity);
  // A result of 0 means the decoder refused the block; nothing is written and the status is 3.
  if (decoded == 0) {
    std::fprintf(stderr, "varpo-ppm: block refused by the decoder\n");
    return kExitRefused;
  }
  return WriteOutput(buffer.data(), decoded);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are checked before any input is read, so a usage error never consumes standard
  // input.
  if (argc < 2) return Usage("missing command");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    PrintHelp();
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("varpo-ppm %s\n", VARPO_VERSION);
    return kExitOk;
  }
  if (command == "encode") {
    size_t order = 0;
    if (argc != 3) return Usage("encode takes one argument, ORDER");
    if (!ParseNumber(argv[2], 1, 16, &order)) return Usage("ORDER must be a number from 1 to 16");
    return Encode(order);
  }
  if (command == "decode") {
    size_t capacity = varpo::PpmDecoder::kStoreSize;
    if (argc > 3) return Usage("decode takes at most one argument, CAPACITY");
    // CAPACITY may range from 1 to 2^30; without it the decoder's kStoreSize is used.
    if (argc == 3 && !ParseNumber(argv[2], 1, size_t{1} << 30, &capacity)) {
      return Usage("CAPACITY must be a number from 1 to 1073741824");
    }
    return Decode(capacity);
  }
  return Usage("unknown command");
}
