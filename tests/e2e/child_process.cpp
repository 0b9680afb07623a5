/*
 * Test helpers built on posix_spawnp. ChildProcess starts a program, sends its stdout and stderr
 * to a file, and kills and reaps it on destruction. RunCommand feeds a short input through one
 * pipe and collects stdout from another until end of file, then waits for the exit code.
 * WaitForPort retries TCP connects until one succeeds or time runs out. TempDir creates a unique
 * directory and removes it with all its contents.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/socket.h"

extern char** environ;

namespace varpo::testing {

namespace {
// stdin and stdout go to the given descriptor, or to /dev/null when it is negative. stderr is
// redirected only when given, and is inherited otherwise.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd, int stdin_fd = -1,
            int stderr_fd = -1) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers. The strings in argv outlive the call, so their
  // buffers stay valid.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  pid_t pid = -1;
  // Searches PATH for args[0]. The result is an error number rather than errno, so rc alone
  // decides failure.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file) {
  Socket out;
  if (!output_file.empty())
    out = Socket(::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  pid_ = Spawn(argv, out.fd(), -1, out.fd());
}

// SIGKILL followed by waitpid ends and reaps the child, so no zombie is left.
ChildProcess::~ChildProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  int out_fds[2], in_fds[2];
  // O_CLOEXEC on all four ends means only the dup2 copies reach the child.
  if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(in_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  Socket read_end(out_fds[0]), write_end(out_fds[1]), input_read(in_fds[0]), input_write(in_fds[1]);
  pid_t pid = Spawn(argv, write_end.fd(), input_read.fd());
  // The parent's copy of the write end must close, or the read loop below never sees end of file
  // after the child exits.
  write_end.Close();
  input_read.Close();
  // Small inputs only: the pipe takes them whole before the program reads.
  [[maybe_unused]] ssize_t written = ::write(input_write.fd(), input.data(), input.size());
  // Closing the input's write end gives the child end of file on stdin.
  input_write.Close();
  CommandResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(read_end.fd(), buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each attempt may take up to 200 ms plus a 50 ms pause. An attempt that starts just before the
// deadline can therefore run past it.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit, const std::string& address) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      ConnectTcp(address, port, std::chrono::milliseconds(200));
      return true;
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varpo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace varpo::testing
