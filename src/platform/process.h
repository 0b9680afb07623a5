#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varpo {

// What a finished program left.
struct ProgramResult {
  int exit_code = -1;  // -1 when it was ended by a signal
  std::string output;  // its standard output
};

// Runs program (searched on PATH) with args, without a shell: standard input reads input (at most
// a pipe's capacity, 64 KiB), standard error is /dev/null, standard output is captured up to
// max_output bytes. A program still running after
// timeout, or writing more than max_output, is killed and counts as failed. Returns nothing and
// sets *error when the program cannot be started or failed that way.
std::optional<ProgramResult> RunProgram(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout, std::string* error,
                                        size_t max_output = 1 << 20, std::string_view input = {});

// Starts the program file at path in a session of its own, without a shell and without
// arguments, and does not wait for it. Returns its process id, or nothing and *error.
std::optional<pid_t> LaunchDetached(const std::filesystem::path& path, std::string* error);

// Collects the exit status of started children that have ended, so none stays a zombie.
// Owns the ids it is given. Not thread-safe.
class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper() { Reap(); }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  void Add(pid_t pid) { children_.push_back(pid); }
  // Collects those that have ended, without waiting; returns how many are still running.
  size_t Reap();

 private:
  std::vector<pid_t> children_;
};

}  // namespace varpo
