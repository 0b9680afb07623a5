#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varpo {

// The outcome of reading a whole file. Exactly one of: ok (bytes filled), missing (no such file),
// or an error text (unreadable, too large).
struct FileContent {
  bool ok = false;
  bool missing = false;
  std::string bytes;
  std::string error;
};

// Reads a file of at most max_bytes; a larger file is refused rather than truncated.
FileContent ReadFileBounded(const std::filesystem::path& path, size_t max_bytes);

// Replaces path with bytes so that a crash leaves either the old or the new file, never a mix:
// writes a temporary file in the same folder, flushes it to disk, renames it over path and
// flushes the folder. Returns the reason on failure (path is then unchanged).
std::optional<std::string> WriteFileAtomically(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode = 0644);

// Splits text into lines: CR LF, a lone CR or a lone LF ends a line; an empty line gives an
// empty entry and a final line end adds none.
std::vector<std::string> SplitLines(std::string_view text);

// Creates folder and its parents (new folders get mode 0700); the reason on failure.
std::optional<std::string> EnsureFolder(const std::filesystem::path& folder);

// An exclusive or shared advisory lock (flock) on a lock file, held for the object's life.
// Serialises read-modify-write cycles between threads and between processes.
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };
  // Creates the lock file when missing. Check locked() afterwards; error() says why not.
  FileLock(const std::filesystem::path& lock_file, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace varpo
