/*
 * POSIX file helpers. ReadFileBounded is a whole-file read that tells a missing file apart from an
 * error. WriteFileAtomically replaces a file through a temporary file and a rename. The other
 * helpers split lines, create folders and take flock locks. FdGuard closes descriptors on every
 * early return, and WriteFileAtomically releases it so it can check its own close.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace varpo {

namespace {

std::string Reason(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// Closes a descriptor on scope exit.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller so the destructor will not close it a second time.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried. An error, or a write of zero bytes, makes the whole write
    // fail.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

FileContent ReadFileBounded(const std::filesystem::path& path, size_t max_bytes) {
  FileContent result;
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only ENOENT counts as missing; EACCES and other errors become error text.
    result.missing = errno == ENOENT;
    if (!result.missing) result.error = Reason("Cannot open", path, errno);
    return result;
  }
  struct stat st {};
  // Directories and device files are refused after opening, so ok stays false.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = "Not a regular file: " + path.string();
    return result;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = Reason("Cannot read", path, errno);
      return result;
    }
    if (n == 0) break;
    // Checked before appending. With max_bytes 10, reads of 8 and then 4 bytes give 12 > 10, so
    // the file is refused and the bytes already read are cleared.
    if (result.bytes.size() + static_cast<size_t>(n) > max_bytes) {
      result.error = path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
      result.bytes.clear();
      return result;
    }
    result.bytes.append(buffer, static_cast<size_t>(n));
  }
  result.ok = true;
  return result;
}

std::optional<std::string> WriteFileAtomically(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode) {
  // The temporary file sits beside path so the rename stays on one filesystem. mkostemp replaces
  // the XXXXXX with a unique suffix.
  std::string pattern = path.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FdGuard fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return Reason("Cannot create a temporary file for", path, errno);
  std::filesystem::path temp(name.data());
  // errno is saved before unlink, which may change it.
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::unlink(temp.c_str());
    return Reason(what, path, err);
  };
  // mkostemp creates the file as 0600; this gives it the requested mode before any bytes are
  // written.
  if (::fchmod(fd.get(), mode) != 0) return fail("Cannot set the mode of");
  if (!WriteAll(fd.get(), bytes)) return fail("Cannot write");
  if (::fsync(fd.get()) != 0) return fail("Cannot flush");
  // Release stops the guard from closing the descriptor again. A failing close can report a
  // delayed write error.
  if (::close(fd.Release()) != 0) return fail("Cannot close");
  // Until this rename succeeds, path keeps its old contents.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("Cannot replace");
  // The rename itself must reach the disk too.
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  FdGuard dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed folder flush is not reported, because the new file is already in place.
  if (dir.get() >= 0) ::fsync(dir.get());
  return std::nullopt;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      // A CR LF pair ends one line. For example, "a\r\nb\n\nc" gives "a", "b", "", "c", and "a\n"
      // gives only "a".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    line.push_back(c);
  }
  // A last line without a line end is kept; an empty remainder is dropped.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::optional<std::string> EnsureFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return std::nullopt;
  std::filesystem::path partial;
  // Walks the components from the root; for an absolute path the first component is "/", which is
  // already a folder.
  for (const auto& part : folder) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // EEXIST is tolerated when another process creates the same folder at the same moment. If a
    // file of that name exists instead, the check below reports it.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Reason("Cannot create the folder", partial, errno);
  }
  if (!std::filesystem::is_directory(folder, ec)) return "Not a folder: " + folder.string();
  return std::nullopt;
}

FileLock::FileLock(const std::filesystem::path& lock_file, Mode mode) {
  // The lock file is created when needed and left in place afterwards; only the flock on it
  // matters.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = Reason("Cannot open the lock file", lock_file, errno);
    return;
  }
  int op = mode == Mode::kShared ? LOCK_SH : LOCK_EX;
  int rc;
  // flock blocks until the lock is granted and is retried when interrupted by a signal.
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error_ = Reason("Cannot lock", lock_file, errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace varpo
