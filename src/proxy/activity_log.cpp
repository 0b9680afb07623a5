/*
 * Appends timestamped lines to an in-memory list, which is emptied rather than trimmed once it
 * grows past its limit.
 */
#include "proxy/activity_log.h"

namespace varpo {

void ActivityLog::Append(std::string_view time_text, std::string_view message) {
  if (lines_.size() > kMaxLines) lines_.clear();
  std::string line;
  line.reserve(time_text.size() + 1 + message.size());
  line.append(time_text).append(" ").append(message);
  lines_.push_back(std::move(line));
}

}  // namespace varpo
