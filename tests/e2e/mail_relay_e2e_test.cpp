// Mail through the whole product as a user runs it: curl as POP3 and SMTP client, the headless
// client `varpo`, the acceleration server `varpo-server`, and a POP3/SMTP server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "child_process.h"

namespace varpo {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::RunCommand;

// These macros supply where the built varpo programs and this directory's mail_server.py are
// found.
const std::string kBin = VARPO_BIN_DIR;
const std::string kHere = E2E_SOURCE_DIR;

// A missing file reads as empty, which lets WaitForText poll files that are not written yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits until the file holds text matching pattern; returns the file's text.
std::string WaitForText(const fs::path& path, const std::string& pattern,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The do-while reads the file at least once even with a zero limit. On timeout it returns the
  // last text read without a match, so the caller's later check fails and can print that text.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  do {
    text = ReadFile(path);
    if (std::regex_search(text, std::regex(pattern))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return text;
}

// A real HTML document as a mail message with CR LF line ends.
std::string MailMessage(size_t size) {
  // A size beyond the file's length takes the whole file.
  std::string html = ReadFile("/usr/share/doc/bash/bashref.html").substr(0, size);
  std::string message = "From: a@example.org\r\nTo: b@example.org\r\nSubject: manual\r\n\r\n";
  // Each "\n" becomes "\r\n"; for example "a\nb" turns into "a\r\nb".
  for (char c : html) {
    if (c == '\n') message += '\r';
    message += c;
  }
  return message + "\r\n";
}

class MailRelayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MailMessage(100).empty()) << "needs bash-doc";
    fs::create_directories(maildir);
    std::ofstream(maildir / "msg1", std::ios::binary) << MailMessage(300000);
    mail = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", kHere + "/mail_server.py", "127.0.0.2",
                                 maildir.string()},
        (dir / "mail.out").string());
    // mail_server.py prints its ports. The wait is for the smtp line, then both numbers are taken
    // from it, with the pop3 line required directly before the smtp line.
    std::string ports = WaitForText(dir / "mail.out", "smtp \\d+");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ports, m, std::regex("pop3 (\\d+)\nsmtp (\\d+)"))) << ports;
    pop3_port = m[1];
    smtp_port = m[2];
  }

  void StartServer(bool allow_private) {
    const std::string accounts = (dir / "accounts").string();
    // add-account reads the password "pass01" from standard input.
    ASSERT_EQ(RunCommand({kBin + "/varpo-server", "add-account", "--accounts", accounts, "demo01"},
                         "pass01\n")
                  .exit_code,
              0);
    tunnel_port = std::to_string(FreePort());
    std::vector<std::string> args = {kBin + "/varpo-server", "--listen", "127.0.0.1:" + tunnel_port,
                                     "--accounts", accounts};
    if (allow_private) args.push_back("--allow-private");
    server = std::make_unique<ChildProcess>(args, (dir / "server.out").string());
    ASSERT_TRUE(testing::WaitForPort(static_cast<uint16_t>(std::stoi(tunnel_port)),
                                     std::chrono::seconds(20)));
  }

  void StartClient() {
    // Only the first line of the id output is used, with its spaces turned into commas; for
    // example "12 34 56" becomes "12,34,56".
    auto id = RunCommand({kBin + "/varpo-server", "id", "127.0.0.1"});
    ASSERT_EQ(id.exit_code, 0);
    std::string ids =
        std::regex_replace(id.output.substr(0, id.output.find('\n')), std::regex(" "), ",");
    const std::string config = (dir / "config").string();
    auto configured =
        RunCommand({kBin + "/varpo", "--configure", "--password-stdin", "--config-dir", config,
                    "user=demo01", "id=" + ids, "advanced-id=" + ids, "pop3-server=127.0.0.2",
                    "pop3-port=" + pop3_port, "smtp-server=127.0.0.2", "smtp-port=" + smtp_port,
                    "http-port=" + std::to_string(FreePort()),
                    "https-port=" + std::to_string(FreePort())},
                   "pass01\n");
    ASSERT_EQ(configured.exit_code, 0) << configured.output;
    client = std::make_unique<ChildProcess>(
        std::vector<std::string>{kBin + "/varpo", "--headless", "--manual", "--config-dir", config,
                                 "--server-port", tunnel_port},
        (dir / "client.out").string());
    ASSERT_TRUE(
        testing::WaitForPort(static_cast<uint16_t>(std::stoi(pop3_port)), std::chrono::seconds(20)))
        << ReadFile(dir / "client.out");
  }

  // Ends the client as a user would, with SIGTERM; its exit code.
  int StopClient() {
    ::kill(client->pid(), SIGTERM);
    int status = 0;
    ::waitpid(client->pid(), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Members are built in declaration order, so temp exists before dir and maildir use its path.
  // The process pointers are destroyed before temp, so every child is ended before its directory
  // is removed.
  testing::TempDir temp;
  fs::path dir = temp.path();
  fs::path maildir = dir / "mail";
  std::unique_ptr<ChildProcess> mail, server, client;
  std::string pop3_port, smtp_port, tunnel_port;
};

// The largest counts of one direction among the server's close lines: {raw, wire}.
std::pair<long, long> Counts(const std::string& log, const std::string& direction) {
  // Pairs compare raw first, then wire, so the line with the largest raw count wins. For example
  // "down 500 bytes as 100" and "down 300000 bytes as 80000" give {300000, 80000}. With no match
  // the result stays {0, 0}.
  std::pair<long, long> largest;
  std::regex pattern(direction + " (\\d+) bytes as (\\d+)");
  for (std::sregex_iterator m(log.begin(), log.end(), pattern), end; m != end; ++m)
    largest = std::max(largest, {std::stol((*m)[1]), std::stol((*m)[2])});
  return largest;
}

TEST_F(MailRelayE2eTest, CurlFetchesAndSendsMailCompressedBothWays) {
  StartServer(true);
  StartClient();
  const std::string message = MailMessage(300000);
  // "/1" asks for the first message, msg1, which SetUp wrote as MailMessage(300000). The answer
  // must equal it byte for byte.
  auto fetched = RunCommand({"curl", "-sS", "--max-time", "60", "-u", "demo:secret",
                             "pop3://127.0.0.1:" + pop3_port + "/1"});
  EXPECT_EQ(fetched.exit_code, 0);
  EXPECT_TRUE(fetched.output == message) << fetched.output.size() << " vs " << message.size();

  const fs::path upload = dir / "upload.eml";
  std::ofstream(upload, std::ios::binary) << MailMessage(120000);
  auto sent =
      RunCommand({"curl", "-sS", "--max-time", "60", "--mail-from", "a@example.org", "--mail-rcpt",
                  "b@example.org", "-T", upload.string(), "smtp://127.0.0.1:" + smtp_port});
  EXPECT_EQ(sent.exit_code, 0);
  // The mail server writes the relayed upload to received-1.eml. The wait ends as soon as the file
  // holds any character.
  std::string received = WaitForText(maildir / "received-1.eml", ".");
  EXPECT_TRUE(received == ReadFile(upload)) << received.size();

  EXPECT_EQ(StopClient(), 0);
  const std::string client_log = ReadFile(dir / "client.out");
  EXPECT_NE(client_log.find("Start POP3 Thread"), std::string::npos) << client_log;
  EXPECT_NE(client_log.find("Closing SMTP Thread "), std::string::npos) << client_log;

  const std::string smtp_close =
      "close [^\n]*to 127.0.0.2:" + smtp_port + ": up (\\d+) bytes as (\\d+)";
  // The server writes this line when the SMTP tunnel closes, so the test waits for it after
  // stopping the client.
  const std::string server_log = WaitForText(dir / "server.out", smtp_close);
  auto [down_raw, down_wire] = Counts(server_log, "down");
  // The largest downstream count has to cover at least the whole fetched message.
  EXPECT_GT(down_raw, long(message.size()));
  EXPECT_LT(down_wire * 3, down_raw) << server_log;  // HTML compresses better than 3:1
  // The SMTP tunnel's upload went up bzip2-compressed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(server_log, m, std::regex(smtp_close))) << server_log;
  EXPECT_LT(std::stol(m[2]) * 3, std::stol(m[1]));
}

TEST_F(MailRelayE2eTest, ServerKilledMidTransferEndsTheSession) {
  StartServer(true);
  StartClient();
  // A ChildProcess rather than RunCommand lets the test go on while curl is still fetching. The
  // wait for "open " and the short sleep let the transfer start before the server dies.
  ChildProcess curl({"curl", "-sS", "--max-time", "60", "-u", "demo:secret",
                     "pop3://127.0.0.1:" + pop3_port + "/stall"});
  WaitForText(dir / "server.out", "open ");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.reset();  // SIGKILL
  std::string log =
      WaitForText(dir / "client.out", "POP3: (Closed|Error on) tcp/ip stream over receiving");
  // "." does not match a newline, so "Closing POP3 Thread" must appear on the line right after the
  // stream error.
  EXPECT_TRUE(std::regex_search(log, std::regex("POP3: (Closed|Error on) tcp/ip stream over "
                                                "receiving\n.*Closing POP3 Thread")))
      << log;
  EXPECT_EQ(StopClient(), 0);
}

TEST_F(MailRelayE2eTest, ServerRefusesPrivateDestinationsUnlessAllowed) {
  StartServer(false);
  StartClient();
  auto fetched = RunCommand({"curl", "-sS", "--max-time", "30", "-u", "demo:secret",
                             "pop3://127.0.0.1:" + pop3_port + "/1"});
  // curl fails because the server refuses the destination.
  EXPECT_NE(fetched.exit_code, 0);
  EXPECT_NE(WaitForText(dir / "server.out", "not allowed")
                .find("destination 127.0.0.2:" + pop3_port + " not allowed"),
            std::string::npos);
  EXPECT_EQ(StopClient(), 0);
}

}  // namespace
}  // namespace varpo
