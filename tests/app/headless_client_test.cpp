// The client as a user runs it: build/varpo as a separate process, with its files in a temporary
// folder and the desktop settings in a private backend.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

#include "config/server_id.h"
#include "config/settings_files.h"
#include "platform/file_io.h"
#include "platform/free_port.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/socket.h"
#include "platform/temp_dir.h"

// posix_spawn passes this environment, including the variables set in SetUp, to the client.
extern char** environ;

namespace varpo {
namespace {

using std::chrono::milliseconds;

constexpr const char* kClient = VARPO_CLIENT_PATH;

std::optional<ProgramResult> Client(const std::vector<std::string>& args,
                                    std::string_view input = {}) {
  std::string error;
  // Each run gets 30 seconds and at most 1 MiB of captured output; input, when given, is fed to
  // the client.
  return RunProgram(kClient, args, milliseconds(30000), &error, 1 << 20, input);
}

void SendText(int fd, const std::string& text) {
  // An ASSERT in a void helper ends only the helper. MSG_NOSIGNAL makes a closed peer return an
  // error instead of raising SIGPIPE.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Returns fewer than length bytes when the peer closes or is silent for 10 seconds, so comparisons
// fail instead of hanging.
std::string ReceiveText(int fd, size_t length) {
  std::string text(length, '\0');
  size_t got = 0;
  while (got < length) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) break;  // never wait forever
    ssize_t n = ::recv(fd, text.data() + got, length - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

class HeadlessClientTest : public ::testing::Test {
 protected:
  // The memory backend and a temporary XDG_CONFIG_HOME keep the real user's settings untouched;
  // spawned clients inherit both.
  void SetUp() override {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  }
  std::vector<std::string> CfgLines() {
    return SplitLines(ReadFileBounded(dir_ / "varpo.cfg", 1 << 20).bytes);
  }
  TempDir dir_;
};

// Exit code 2 marks a bad option, while 3 below marks a run that cannot start for missing
// settings.
TEST_F(HeadlessClientTest, HelpAndVersionAnswer) {
  auto help = Client({"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_NE(help->output.find("--headless"), std::string::npos);
  auto version = Client({"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->output, std::string("varpo ") + VARPO_VERSION + "\n");
  auto wrong = Client({"--bogus"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->exit_code, 2);
}

TEST_F(HeadlessClientTest, FirstRunSaysWhatIsMissingAndConfigureFixesIt) {
  auto first = Client({"--headless", "--config-dir", dir_.path().string()});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->exit_code, 3);
  EXPECT_NE(first->output.find("user name must have exactly 6 characters"), std::string::npos);
  EXPECT_NE(first->output.find("--configure"), std::string::npos);
  EXPECT_EQ(CfgLines().size(), 28u);  // saved so that it can be edited

  // The password arrives on standard input rather than the command line.
  auto configured =
      Client({"--config-dir", dir_.path().string(), "--configure", "--password-stdin",
              "user=demo01", "id=1,2,3,4,5", "smtp-port=2525", "advanced-server=10.1.2.3"},
             "secret\n");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->exit_code, 0) << configured->output;
  auto lines = CfgLines();
  EXPECT_EQ(lines[4], "demo01");
  EXPECT_EQ(lines[20], "2525");
  Settings loaded;
  SettingsFiles(dir_ / "varpo.cfg", dir_ / "varpo.dir", nullptr).LoadSettings(loaded);
  // The advanced-server address must survive a save and a reload through IdAdvanced.
  EXPECT_EQ(DeriveServerAddress(loaded.IdAdvanced), "10.1.2.3");
  EXPECT_GT(lines[5].size(), 6u);
  EXPECT_EQ(ReadFileBounded(dir_ / "varpo.cfg", 1 << 20).bytes.find("secret"), std::string::npos);
  // An id of only two numbers is refused with exit code 2.
  auto bad = Client({"--config-dir", dir_.path().string(), "--configure", "id=1,2"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 2);
}

TEST_F(HeadlessClientTest, ServesAnHttpsTunnelAndClosesInOrderOnSigterm) {
  // A destination that echoes one message.
  std::string error;
  // Port 0 lets the system pick a free loopback port, which LocalPort reads back below.
  Socket echo_listener = ListenLoopback(0, &error);
  ASSERT_TRUE(echo_listener.valid()) << error;
  std::jthread echo([&] {
    pollfd ready{echo_listener.fd(), POLLIN, 0};
    // Gives up after 30 seconds without a connection, so the jthread always joins.
    if (::poll(&ready, 1, 30000) != 1) return;
    Socket peer(::accept(echo_listener.fd(), nullptr, nullptr));
    std::string text = ReceiveText(peer.fd(), 4);
    ::send(peer.fd(), text.data(), text.size(), MSG_NOSIGNAL);
  });

  // An account in the settings file (plain password), and totals from an earlier run.
  uint16_t https_port = FreePort();
  auto id = IdNumbersForAddress("127.0.0.1", 9);
  std::vector<std::string> lines(28);
  for (size_t i = 0; i < 4; ++i) lines[i] = std::to_string((*id)[i]);
  lines[18] = std::to_string((*id)[4]);
  lines[4] = "demo01";
  // The password is written in plain text here, and the client must replace it with a longer
  // stored form when it saves.
  lines[5] = "demo01";
  lines[8] = std::to_string(FreePort());
  // The HTTPS listener port that the test connects to below.
  lines[16] = std::to_string(https_port);
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  ASSERT_FALSE(WriteFileAtomically(dir_ / "varpo.cfg", text));
  {
    // The store is destroyed at the end of this scope, before the client starts and reads the
    // totals.
    RegistryStore store(dir_.path());
    auto data = store.OpenKey(RegistryRoot::kLocalMachine, "\\Software\\VARPO\\Data", true);
    data->WriteInteger("original", 1234);
    data->WriteInteger("optimised", 567);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1, standard output, goes to out.txt, which is read back after the client exits.
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args{kClient, "--headless", "--manual", "--config-dir",
                                dir_.path().string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, kClient, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  Socket client;
  // The client opens its port some time after spawning, so refused attempts are retried up to 300
  // times with 50 ms pauses.
  for (int i = 0; i < 300 && !client.valid(); ++i) {
    try {
      client = ConnectTcp("127.0.0.1", https_port, milliseconds(1000));
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ASSERT_TRUE(client.valid());
  std::string target = "127.0.0.1:" + std::to_string(LocalPort(echo_listener.fd()));
  // A CONNECT request asks the client's HTTPS proxy for a tunnel to the echo destination.
  SendText(client.fd(), "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n\r\n");
  std::string established = "HTTP/1.0 200 Connection established\r\n\r\n";
  EXPECT_EQ(ReceiveText(client.fd(), established.size()), established);
  SendText(client.fd(), "ping");
  EXPECT_EQ(ReceiveText(client.fd(), 4), "ping");
  client.Close();

  // After SIGTERM, the client's exit is polled with WNOHANG up to 600 times at 50 ms intervals,
  // about 30 seconds.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(milliseconds(50));
  }
  // A client that never exited is killed and reaped; done stays 0, so the next assert fails.
  if (done == 0) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A normal exit with status 0 shows that SIGTERM was handled rather than ending the process.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string output = ReadFileBounded(dir_ / "out.txt", 1 << 20).bytes;
  EXPECT_NE(output.find("HTTPS listening on 127.0.0.1:" + std::to_string(https_port)),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Varpo client running ..."), std::string::npos) << output;
  EXPECT_NE(output.find("Varpo client stopped"), std::string::npos) << output;
  // demo01, both the user name and the password here, must not appear as the end of an output
  // line.
  EXPECT_EQ(output.find("demo01\n"), std::string::npos);

  // Settings saved with the password protected; totals saved back; the stamp created.
  auto saved = CfgLines();
  ASSERT_EQ(saved.size(), 28u);
  EXPECT_EQ(saved[4], "demo01");
  EXPECT_GT(saved[5].size(), 6u);
  EXPECT_EQ(saved[16], std::to_string(https_port));
  RegistryStore store(dir_.path());
  auto data = store.OpenKey(RegistryRoot::kLocalMachine, "\\Software\\VARPO\\Data", false);
  ASSERT_TRUE(data);
  // The totals from the earlier run come back unchanged.
  EXPECT_EQ(data->ReadInteger("original"), 1234u);
  EXPECT_EQ(data->ReadInteger("optimised"), 567u);
  // The Values key is dereferenced unchecked and must hold a nonzero Item.
  EXPECT_GT(store.OpenKey(RegistryRoot::kLocalMachine, "\\Software\\VARPO\\Values", false)
                ->ReadInteger("Item"),
            0u);
}

}  // namespace
}  // namespace varpo
