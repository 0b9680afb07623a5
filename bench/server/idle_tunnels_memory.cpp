// Memory of the acceleration server holding many idle tunnels, each used once: opens N tunnels
// in-process (default 1000), exchanges a compressible block on each, leaves them open and
// reports the resident memory they added.

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/socket_io.h"
#include "proxy/tunnel.h"
#include "server/account_store.h"
#include "server/tunnel_server.h"

namespace {

// Returns this process's resident set in KiB from the VmRSS line. stol skips the spaces after the
// label and stops at the unit. Returns -1 when no such line exists.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varpo;
  // The tunnel count comes from the first argument, 1000 by default.
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  {  // two descriptors per tunnel on each side
    // Raises the soft descriptor limit to the hard limit. This process holds the client end and
    // the server's side of every tunnel, and the echo thread also keeps every accepted destination
    // connection.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto folder = std::filesystem::temp_directory_path() / "varpo-idle-bench";
  std::filesystem::create_directories(folder);
  // Writes a bench1 account into a temporary folder and loads it back; each tunnel header later
  // sends these credentials.
  server::AddAccount(folder / "accounts", "bench1", "bench1");
  server::AccountStore accounts;
  server::AccountStore::Load(folder / "accounts", &accounts);
  // Server log lines go to /dev/null, so the output is only the final summary line.
  std::FILE* quiet = std::fopen("/dev/null", "w");
  server::ServerLog log(quiet);
  server::ServerOptions options;
  options.port = 0;
  options.allow_private = true;
  server::TunnelServer server(options, accounts, log);
  server.Start();

  // The destination echoes every connection's first message back.
  std::string error;
  Socket destination = ListenTcp("127.0.0.2", 0, &error);
  std::vector<Socket> accepted;
  // Every accepted socket is kept in accepted, so the server's destination connections stay open
  // and count toward the memory figure. Only this thread touches accepted until the join.
  std::jthread echo([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (WaitReadable(destination.fd(), milliseconds(50)) != 0) continue;
      Socket c(::accept(destination.fd(), nullptr, nullptr));
      char buffer[4096];
      ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
      if (n > 0) ::send(c.fd(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      accepted.push_back(std::move(c));
    }
  });

  // The first reading is taken after the server, the destination and the echo thread already
  // exist, so the difference covers the tunnels.
  const long before = ResidentKiB();
  std::atomic<bool> stopped{false};
  IoContext io{milliseconds(10000), stopped};
  std::string message;
  while (message.size() < 3000) message += "+OK message follows, the quick brown fox\r\n";
  std::vector<Socket> tunnels;
  for (int i = 0; i < count; ++i) {
    Socket t = ConnectTcp("127.0.0.1", server.port(), milliseconds(5000));
    TunnelHeader h = BuildTunnelHeader(
        {0, "127.0.0.2", "bench1", "bench1", kRelayMode, LocalPort(destination.fd())});
    SendAll(io, t.fd(), h.data(), h.size());
    std::vector<uint8_t> block(4 + message.size());
    // The length word holds kRawBlockOffset plus the payload size; with the 3024-byte message the
    // block is 3028 bytes. The reply's word is decoded the same way, and the offset is subtracted
    // only when the word is larger.
    PutLengthWord(block.data(), kRawBlockOffset + static_cast<uint32_t>(message.size()));
    std::copy(message.begin(), message.end(), block.begin() + 4);
    SendAll(io, t.fd(), block.data(), static_cast<long>(block.size()));
    uint8_t word[4];
    // Waiting for the echoed reply makes each tunnel finish a full exchange before the next one
    // opens.
    ReceiveExact(io, t.fd(), word, 4);
    uint32_t length = GetLengthWord(word);
    std::vector<uint8_t> payload(length > kRawBlockOffset ? length - kRawBlockOffset : length);
    ReceiveExact(io, t.fd(), payload.data(), static_cast<long>(payload.size()));
    tunnels.push_back(std::move(t));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = ResidentKiB();
  // The per-tunnel figure is the growth divided by count. It includes the client sockets, because
  // client and server share this process.
  std::printf("%d idle tunnels: resident memory %ld KiB before, %ld KiB after, %.1f KiB per "
              "tunnel, %.1f MiB in all (includes the client ends in this process)\n",
              count, before, after, double(after - before) / count, (after - before) / 1024.0);
  // Client ends close first, then the server stops, and then the echo thread is stopped and
  // joined. accepted outlives the thread, so its sockets close only after the join.
  tunnels.clear();
  server.Stop();
  echo.request_stop();
  echo.join();
  std::fclose(quiet);
  std::filesystem::remove_all(folder);
}
