#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varpo {

// The two roots the program uses. Both live in the user's store file.
enum class RegistryRoot { kCurrentUser, kLocalMachine };

// A registry operation failed: damaged or unwritable store, a missing value read as an integer,
// a value of the other kind. The text says which.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RegistryStore;

// An open key. Each operation reads (or reads, changes and writes back) the store file under the
// store's lock, so keys of one store may be used from several threads and processes. Closing a
// key is destroying the object.
class RegistryKey {
 public:
  const std::string& path() const { return path_; }

  // A missing value reads as empty text; an integer value raises RegistryError.
  std::string ReadText(std::string_view name) const;
  // A missing value or a text value raises RegistryError.
  uint32_t ReadInteger(std::string_view name) const;
  void WriteText(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, uint32_t value);
  // Names in the order they were first written.
  std::vector<std::string> ValueNames() const;
  std::vector<std::string> KeyNames() const;

 private:
  friend class RegistryStore;
  RegistryKey(const RegistryStore& store, RegistryRoot root, std::string path)
      : store_(&store), root_(root), path_(std::move(path)) {}

  const RegistryStore* store_;
  RegistryRoot root_;
  std::string path_;  // normalised: components joined by '\', no leading or trailing '\'
};

// A replacement for the system registry: roots, key paths (components separated by '\', compared
// without regard to ASCII letter case), value names (same comparison) and the two value kinds,
// text and 32-bit integer, kept in one JSON file in folder ("registry.json") guarded by a lock
// file ("registry.lock"). Every change is written atomically, so a process killed mid-write
// leaves the previous contents. A damaged file is never overwritten silently: reads raise
// RegistryError, and the first write moves it aside to "registry.json.damaged" and starts empty.
// Thread-safe and safe between processes. Must outlive its keys.
class RegistryStore {
 public:
  static constexpr size_t kMaxFileBytes = 16 << 20;

  explicit RegistryStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path StoreFile() const { return folder_ / "registry.json"; }

  bool KeyExists(RegistryRoot root, std::string_view path) const;
  // Opens path below root; when it is missing, creates it (with its parents) if create is set,
  // otherwise returns nothing. Raises RegistryError when the store cannot be read or written.
  std::optional<RegistryKey> OpenKey(RegistryRoot root, std::string_view path, bool create);

 private:
  friend class RegistryKey;
  template <typename Fn>
  auto Read(Fn&& fn) const;
  template <typename Fn>
  void Modify(Fn&& fn) const;

  std::filesystem::path folder_;
};

}  // namespace varpo
