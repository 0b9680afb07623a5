#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/free_port.h"

namespace varpo::testing {

// A program started without a shell; killed and reaped when the object goes away.
class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with its output and errors sent to output_file (or its
  // output to /dev/null).
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_file = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs a program to its end, with input as its standard input, and returns its exit code and
// standard output.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "");

// Waits until something accepts connections on address:port; false when the wait runs out.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit,
                 const std::string& address = "127.0.0.1");

// A fresh directory below the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace varpo::testing
