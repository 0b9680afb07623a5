#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varpo {

// The in-memory activity lines. Not thread-safe: the engine guards it with LogLock.
class ActivityLog {
 public:
  static constexpr size_t kMaxLines = 2000;

  // Appends "<time> <message>"; a list already holding more than kMaxLines lines is emptied
  // first.
  void Append(std::string_view time_text, std::string_view message);
  const std::vector<std::string>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace varpo
