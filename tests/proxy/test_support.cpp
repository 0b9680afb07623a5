/*
 * Implements the test helpers: reads that stop at a byte count, a peer close or a quiet period,
 * and FakeTunnelServer's side of the tunnel protocol. The protocol is a fixed header, then blocks,
 * each framed by a 4-byte length word; a word above kRawBlockOffset means a raw payload of word −
 * kRawBlockOffset bytes, otherwise the word is the compressed payload's size.
 */
#include "test_support.h"

#include <poll.h>

namespace varpo::testing {

// Each wait lasts up to quiet; a timeout, a poll error, a peer close (recv 0) or a recv error ends
// the loop, and whatever arrived so far is returned.
std::string ReadBytes(int fd, size_t n, milliseconds quiet) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    // Asks for no more than is still missing, so bytes past n stay in the socket for later reads.
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string ReadUntilClosed(int fd, milliseconds quiet) {
  // size_t(-1) can never be reached, so only a close or the quiet period ends the read.
  return ReadBytes(fd, static_cast<size_t>(-1), quiet);
}

TunnelHeaderFields FakeTunnelServer::Accept() {
  // Gives empty fields if no tunnel connects within 5 s, and likewise if the header does not
  // parse.
  if (WaitReadable(socket_.fd(), milliseconds(5000)) != 0) return {};
  tunnel_ = Socket(::accept(socket_.fd(), nullptr, nullptr));
  TunnelHeader h{};
  ReceiveExact(io_, tunnel_.fd(), h.data(), h.size());
  return ParseTunnelHeader(h).value_or(TunnelHeaderFields{});
}

std::pair<uint32_t, std::vector<uint8_t>> FakeTunnelServer::ReadBlock() {
  uint8_t word[4];
  ReceiveExact(io_, tunnel_.fd(), word, 4);
  uint32_t l = GetLengthWord(word);
  // For example, word 100006 gives a 6-byte raw payload, and word 900 a 900-byte compressed one.
  std::vector<uint8_t> payload(l > kRawBlockOffset ? l - kRawBlockOffset : l);
  ReceiveExact(io_, tunnel_.fd(), payload.data(), static_cast<long>(payload.size()));
  return {l, payload};
}

std::string FakeTunnelServer::ReadRaw() {
  auto [word, payload] = ReadBlock();
  // A word at or below the offset marks a compressed block.
  if (word <= kRawBlockOffset) return "<not raw>";
  return {payload.begin(), payload.end()};
}

void FakeTunnelServer::SendBlock(uint32_t length_word, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(4);
  // The length word and the payload go out together in a single SendAll.
  PutLengthWord(bytes.data(), length_word);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  SendAll(io_, tunnel_.fd(), bytes.data(), static_cast<long>(bytes.size()));
}

}  // namespace varpo::testing
