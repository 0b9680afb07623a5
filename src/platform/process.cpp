/*
 * Starts child programs without a shell. RunProgram gives the child a socket as standard input and
 * a pipe as standard output, and /dev/null as standard error. It sends the input, reads output
 * until end of file, a deadline or a size limit, then waits for the exit code. LaunchDetached
 * starts a program in its own session without waiting. Its ids can go to ChildReaper, which
 * collects the ones that have ended. SpawnSetup gives both spawn calls a clean signal state in the
 * child.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The current environment, passed on unchanged to every spawned child.
extern char** environ;

namespace varpo {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // The child must not inherit signals that our process blocks (the headless runner blocks
  // SIGINT and SIGTERM) nor ignored ones.
  void ResetSignals() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals, and every signal set to its default action, which
    // undoes any ignored ones.
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The attributes only apply with these flags set. flags_ keeps them so AddFlags adds to them
    // rather than replacing them.
    flags_ |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags_));
  }
  void AddFlags(int flags) {
    flags_ |= flags;
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags_));
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int flags_ = 0;
};

// The pointers point into args' strings, so args must outlive argv and stay unchanged until the
// spawn returns.
std::vector<char*> ArgumentVector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<ProgramResult> RunProgram(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout, std::string* error,
                                        size_t max_output, std::string_view input) {
  int pipe_fds[2];
  int input_fds[2];
  // Close-on-exec keeps stray copies out of the child, which holds only the dup2 copies. An extra
  // copy of the write end would stop end of file from ever arriving.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  // A socket rather than a pipe, so that a child that exits early cannot raise SIGPIPE here.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_fds) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  SpawnSetup setup;
  setup.ResetSignals();
  // The child's standard input is the socket end and its standard output is the pipe's write end.
  posix_spawn_file_actions_adddup2(setup.actions(), input_fds[0], 0);
  posix_spawn_file_actions_adddup2(setup.actions(), pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  // argv[0] is the program name as given.
  std::vector<std::string> full{program};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv = ArgumentVector(full);
  pid_t pid = 0;
  int rc =
      ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  ::close(pipe_fds[1]);
  ::close(input_fds[0]);
  // The input is small: it fits the pipe, so writing it whole cannot block.
  if (rc == 0 && !input.empty() && input.size() <= 65536) {
    [[maybe_unused]] ssize_t sent =
        ::send(input_fds[1], input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(input_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    *error = "Cannot start " + program + ": " + std::strerror(rc);
    return std::nullopt;
  }

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool failed = false;
  char buffer[4096];
  for (;;) {
    // The remaining time is computed again on every pass. With a 10 s timeout and 9.5 s gone, poll
    // waits at most 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = program + " did not finish in time";
      failed = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends the loop
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the child closed its standard output; a read error also ends the loop.
    if (n <= 0) break;
    // The default max_output is 1 MiB. Going over it kills the child instead of truncating the
    // output.
    if (result.output.size() + static_cast<size_t>(n) > max_output) {
      *error = program + " wrote more output than expected";
      failed = true;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // SIGKILL only after a timeout or an overflow. WaitExit then reaps the child, so it does not
  // stay a zombie.
  if (failed) ::kill(pid, SIGKILL);
  // There is no deadline here: after end of file this waits until the child actually exits.
  result.exit_code = WaitExit(pid);
  if (failed) return std::nullopt;
  return result;
}

std::optional<pid_t> LaunchDetached(const std::filesystem::path& path, std::string* error) {
  SpawnSetup setup;
  setup.ResetSignals();
  // The child gets a session of its own, so it is cut off from the parent's terminal and its
  // signals.
  setup.AddFlags(POSIX_SPAWN_SETSID);
  // Standard input is /dev/null; standard output and standard error are inherited.
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args{path.string()};
  std::vector<char*> argv = ArgumentVector(args);
  pid_t pid = 0;
  // posix_spawn uses path as given, with no PATH search.
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    *error = "Cannot start " + path.string() + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return pid;
}

size_t ChildReaper::Reap() {
  // WNOHANG polls without waiting. An id is dropped once reaped or when waitpid reports ECHILD. A
  // return of 0 means the child is still running, so it is kept.
  std::erase_if(children_, [](pid_t pid) {
    int status;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
  });
  return children_.size();
}

}  // namespace varpo
