/*
 * Tests running child programs. RunProgram passes arguments straight to the program with no shell,
 * can feed input, and captures output and exit code; it fails on a missing program, an overrun
 * time limit or too much output. LaunchDetached starts a file without waiting, and ChildReaper
 * collects it later. The connection-list format and the parsing of nmcli's escaped names are
 * checked too.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/connection_list.h"
#include "platform/temp_dir.h"

namespace varpo {
namespace {

using std::chrono::milliseconds;

TEST(ProcessTest, RunsWithoutAShellAndCapturesOutput) {
  std::string error;
  // A shell would split "a b" and expand "$HOME" or act on ";"; the output shows each argument
  // arrived whole.
  auto result = RunProgram("printf", {"%s|", "a b", "$HOME;x"}, milliseconds(5000), &error);
  ASSERT_TRUE(result) << error;
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->output, "a b|$HOME;x|");  // arguments reach the program unchanged
  // The last argument is written to the program's input, and cat echoes it back.
  auto echoed = RunProgram("cat", {}, milliseconds(5000), &error, 100, "typed\n");
  ASSERT_TRUE(echoed) << error;
  EXPECT_EQ(echoed->output, "typed\n");
  auto failing = RunProgram("false", {}, milliseconds(5000), &error);
  ASSERT_TRUE(failing);
  // A nonzero exit is still a result, not a failure.
  EXPECT_EQ(failing->exit_code, 1);
}

TEST(ProcessTest, MissingSlowOrFloodingProgramsFail) {
  std::string error;
  EXPECT_FALSE(RunProgram("varpo-no-such-program", {}, milliseconds(5000), &error));
  EXPECT_NE(error.find("varpo-no-such-program"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunProgram("sleep", {"30"}, milliseconds(100), &error));
  // The time limit must end the 30-second sleep rather than wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // yes never stops writing, so the 1000-byte bound ends the run as a failure.
  EXPECT_FALSE(RunProgram("yes", {}, milliseconds(5000), &error, 1000));
}

TEST(ProcessTest, DetachedLaunchRunsTheFileAndIsReaped) {
  TempDir dir;
  std::filesystem::path script = dir / "prog";
  std::ofstream(script) << "#!/bin/sh\ntouch \"$0.ran\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string error;
  auto pid = LaunchDetached(script, &error);
  ASSERT_TRUE(pid) << error;
  ChildReaper reaper;
  reaper.Add(*pid);
  // Reap returns how many added children are still uncollected; polling stops at zero or after 500
  // tries 10 ms apart, about five seconds.
  for (int i = 0; i < 500 && reaper.Reap() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(reaper.Reap(), 0u);
  // The script touches its own path plus ".ran", which proves it ran.
  EXPECT_TRUE(std::filesystem::exists(dir / "prog.ran"));
  EXPECT_FALSE(LaunchDetached(dir / "missing", &error));
}

TEST(ConnectionListTest, FormatsAndParsesNames) {
  std::vector<std::string> names{"Home DSL", "", "Mobile"};
  // Every name, empty ones included, ends with \r\n.
  EXPECT_EQ(FormatConnectionList(names), "Home DSL\r\n\r\nMobile\r\n");
  EXPECT_EQ(ParseConnectionList(FormatConnectionList(names)), names);
  EXPECT_EQ(ParseConnectionList("a\rb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  // nmcli's backslash escapes before ':' and '\' are removed, and empty lines are dropped.
  EXPECT_EQ(ParseNmcliNames("Wired connection 1\nVPN\\: work\nback\\\\slash\n\n"),
            (std::vector<std::string>{"Wired connection 1", "VPN: work", "back\\slash"}));
}

}  // namespace
}  // namespace varpo
