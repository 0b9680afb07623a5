/*
 * Reads and writes the CR LF connection-list file and fills it from NetworkManager. nmcli's terse
 * output is split into lines, unescaped and written atomically, so readers see either the old list
 * or the new one.
 */
#include "platform/connection_list.h"

#include <chrono>

#include "platform/file_io.h"
#include "platform/process.h"

namespace varpo {

std::vector<std::string> ParseConnectionList(std::string_view bytes) { return SplitLines(bytes); }

std::string FormatConnectionList(const std::vector<std::string>& names) {
  std::string text;
  // The last name also gets CR LF; a final line end adds no name, so parsing the text returns the
  // same list.
  for (const auto& name : names) text += name + "\r\n";
  return text;
}

std::vector<std::string> ParseNmcliNames(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string& line : ParseConnectionList(output)) {
    // Blank nmcli lines are skipped, so no empty name is written.
    if (line.empty()) continue;
    std::string name;
    for (size_t i = 0; i < line.size(); ++i) {
      // Terse mode escapes ':' and '\' with a backslash.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      name.push_back(line[i]);
    }
    names.push_back(std::move(name));
  }
  return names;
}

bool WriteNetworkManagerConnections(const std::filesystem::path& file) {
  std::string error;
  auto result = RunProgram("nmcli", {"-t", "-f", "NAME", "connection", "show"},
                           std::chrono::seconds(10), &error);
  // If the start fails or the exit code is non-zero, the file is not touched.
  if (!result || result->exit_code != 0) return false;
  // WriteFileAtomically returns a reason only on failure, hence the negation. The file is private
  // (0600).
  return !WriteFileAtomically(file, FormatConnectionList(ParseNmcliNames(result->output)), 0600);
}

}  // namespace varpo
