/*
 * Keeps a registry-like tree in one JSON file. Each top-level member is a root, HKEY_CURRENT_USER
 * or HKEY_LOCAL_MACHINE. It maps full backslash key paths, stored flat (e.g. "A\B"), to objects of
 * values. Each value is {"text": string} or {"integer": n}. Read takes a shared flock on
 * registry.lock and loads the file. Modify takes the exclusive lock, loads the file, sets aside a
 * damaged one, applies a change and writes it atomically. Every RegistryKey call does one Read or
 * Modify, so each call reads the file again.
 */
#include "platform/registry_store.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"

namespace varpo {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTextKind = "text";
constexpr const char* kIntegerKind = "integer";

const char* RootName(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters fold; other bytes must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Removes empty segments. For example, "\A\\B\" becomes "A\B", and "" or "\\" becomes "", meaning
// the root itself.
std::string NormalisePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  // The <= lets the last segment through; once start reaches the end, the empty tail appends
  // nothing.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out.push_back('\\');
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// Finds a member by name without regard to ASCII case; nullptr when absent.
template <typename J>
auto FindNoCase(J& object, std::string_view name) -> decltype(&object) {
  // Returns the first match in stored order. ordered_json keeps insertion order, so with names
  // that differ only in case the earliest wins.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (EqualsNoCase(it.key(), name)) return &it.value();
  return nullptr;
}

bool ValidValue(const Json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  auto it = value.begin();
  if (it.key() == kTextKind) return it.value().is_string();
  if (it.key() == kIntegerKind)
    return it.value().is_number_unsigned() && it.value().get<uint64_t>() <= UINT32_MAX;
  return false;
}

// Any unknown root name, non-object member or malformed value marks the whole file as damaged.
bool ValidDocument(const Json& doc) {
  if (!doc.is_object()) return false;
  for (auto root = doc.begin(); root != doc.end(); ++root) {
    if (root.key() != RootName(RegistryRoot::kCurrentUser) &&
        root.key() != RootName(RegistryRoot::kLocalMachine))
      return false;
    if (!root.value().is_object()) return false;
    for (auto& [path, values] : root.value().items()) {
      if (!values.is_object()) return false;
      for (auto& [name, value] : values.items())
        if (!ValidValue(value)) return false;
    }
  }
  return true;
}

struct Loaded {
  Json doc = Json::object();
  std::string damage;  // empty when the file was sound or missing
};

Loaded LoadDocument(const std::filesystem::path& file) {
  Loaded loaded;
  FileContent content = ReadFileBounded(file, RegistryStore::kMaxFileBytes);
  // A missing file reads as an empty document. Other read failures throw.
  if (content.missing) return loaded;
  if (!content.ok) throw RegistryError(content.error);
  // With exceptions off, a syntax error gives a discarded value instead of a throw.
  Json doc = Json::parse(content.bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !ValidDocument(doc)) {
    loaded.damage = "The registry store " + file.string() + " is damaged";
    return loaded;
  }
  loaded.doc = std::move(doc);
  return loaded;
}

Json* FindKey(Json& doc, RegistryRoot root, const std::string& path) {
  Json* keys = FindNoCase(doc, RootName(root));
  return keys ? FindNoCase(*keys, path) : nullptr;
}

const Json* FindKey(const Json& doc, RegistryRoot root, const std::string& path) {
  const Json* keys = FindNoCase(doc, RootName(root));
  return keys ? FindNoCase(*keys, path) : nullptr;
}

// Creates path and every parent key that is missing; returns the key's value object.
Json& CreateKey(Json& doc, RegistryRoot root, const std::string& path) {
  // operator[] adds a null member when the root is absent; it is turned into an object here.
  Json& keys = doc[RootName(root)];
  if (keys.is_null()) keys = Json::object();
  Json* key = nullptr;
  size_t end = 0;
  // The find starts one past the last separator. For "A\B\C" the prefixes are "A", "A\B" and
  // "A\B\C"; each missing one becomes an empty object, and the last is returned.
  while (end != std::string::npos) {
    end = path.find('\\', end + 1);
    std::string prefix = path.substr(0, end);
    key = FindNoCase(keys, prefix);
    if (!key) key = &(keys[prefix] = Json::object());
  }
  return *key;
}

std::string MissingKey(RegistryRoot root, const std::string& path) {
  return std::string("Registry key ") + RootName(root) + "\\" + path + " does not exist";
}

}  // namespace

RegistryStore::RegistryStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

template <typename Fn>
auto RegistryStore::Read(Fn&& fn) const {
  std::error_code ec;
  // Without a folder, reads see an empty document and create neither the folder nor the lock file.
  if (!std::filesystem::exists(folder_, ec)) return fn(static_cast<const Json&>(Json::object()));
  // The lock is a separate file, so the store file can be replaced by rename while the lock is
  // held.
  FileLock lock(folder_ / "registry.lock", FileLock::Mode::kShared);
  if (!lock.locked()) throw RegistryError(lock.error());
  Loaded loaded = LoadDocument(StoreFile());
  // A damaged file makes reads throw; only Modify moves it aside.
  if (!loaded.damage.empty()) throw RegistryError(loaded.damage);
  return fn(static_cast<const Json&>(loaded.doc));
}

template <typename Fn>
void RegistryStore::Modify(Fn&& fn) const {
  // The folder must exist first, because the lock file lives in it.
  if (auto error = EnsureFolder(folder_)) throw RegistryError(*error);
  FileLock lock(folder_ / "registry.lock", FileLock::Mode::kExclusive);
  if (!lock.locked()) throw RegistryError(lock.error());
  Loaded loaded = LoadDocument(StoreFile());
  if (!loaded.damage.empty()) {
    // Keep the damaged file for inspection instead of writing over it.
    std::filesystem::path aside = StoreFile();
    aside += ".damaged";
    // The rename happens under the exclusive lock, and the write below then creates a fresh file
    // from the empty document.
    if (std::rename(StoreFile().c_str(), aside.c_str()) != 0)
      throw RegistryError(loaded.damage + " and cannot be moved aside");
  }
  bool changed = fn(loaded.doc);
  // A sound, unchanged store is not rewritten. After damage the file is always written, so the
  // store exists again. The JSON uses a one-space indent and mode 0600.
  if (!changed && loaded.damage.empty()) return;
  if (auto error = WriteFileAtomically(StoreFile(), loaded.doc.dump(1), 0600))
    throw RegistryError(*error);
}

bool RegistryStore::KeyExists(RegistryRoot root, std::string_view path) const {
  std::string normal = NormalisePath(path);
  // An empty path is the root itself, which counts as existing without reading the file.
  if (normal.empty()) return true;
  return Read([&](const Json& doc) { return FindKey(doc, root, normal) != nullptr; });
}

std::optional<RegistryKey> RegistryStore::OpenKey(RegistryRoot root, std::string_view path,
                                                  bool create) {
  std::string normal = NormalisePath(path);
  if (normal.empty()) return RegistryKey(*this, root, normal);
  if (!create) {
    // KeyExists takes its own lock. Later calls read the file again and throw MissingKey if the
    // key has gone meanwhile.
    if (!KeyExists(root, normal)) return std::nullopt;
    return RegistryKey(*this, root, normal);
  }
  Modify([&](Json& doc) {
    // If the key already exists, false makes Modify skip the write.
    if (FindKey(doc, root, normal)) return false;
    CreateKey(doc, root, normal);
    return true;
  });
  return RegistryKey(*this, root, normal);
}

std::string RegistryKey::ReadText(std::string_view name) const {
  return store_->Read([&](const Json& doc) -> std::string {
    const Json* key = FindKey(doc, root_, path_);
    if (!key) throw RegistryError(MissingKey(root_, path_));
    const Json* value = FindNoCase(*key, name);
    // A missing value reads as empty text, whereas ReadInteger throws.
    if (!value) return {};
    if (!value->contains(kTextKind))
      throw RegistryError("Registry value " + std::string(name) + " is not text");
    return (*value)[kTextKind].get<std::string>();
  });
}

uint32_t RegistryKey::ReadInteger(std::string_view name) const {
  return store_->Read([&](const Json& doc) -> uint32_t {
    const Json* key = FindKey(doc, root_, path_);
    if (!key) throw RegistryError(MissingKey(root_, path_));
    const Json* value = FindNoCase(*key, name);
    if (!value) throw RegistryError("Registry value " + std::string(name) + " does not exist");
    if (!value->contains(kIntegerKind))
      throw RegistryError("Registry value " + std::string(name) + " is not an integer");
    // ValidValue has already bounded the number to UINT32_MAX, so the conversion fits.
    return (*value)[kIntegerKind].get<uint32_t>();
  });
}

namespace {
void WriteValue(Json& key, std::string_view name, Json value) {
  // An existing name keeps its stored spelling; only the value, and possibly its kind, is
  // replaced.
  if (Json* existing = FindNoCase(key, name))
    *existing = std::move(value);
  else
    key[std::string(name)] = std::move(value);
}
}  // namespace

void RegistryKey::WriteText(std::string_view name, std::string_view value) {
  store_->Modify([&](Json& doc) {
    // CreateKey also re-creates the key and its parents if they were removed meanwhile. Returning
    // true makes every write hit the file.
    WriteValue(CreateKey(doc, root_, path_), name, Json{{kTextKind, std::string(value)}});
    return true;
  });
}

void RegistryKey::WriteInteger(std::string_view name, uint32_t value) {
  store_->Modify([&](Json& doc) {
    WriteValue(CreateKey(doc, root_, path_), name, Json{{kIntegerKind, value}});
    return true;
  });
}

std::vector<std::string> RegistryKey::ValueNames() const {
  return store_->Read([&](const Json& doc) {
    std::vector<std::string> names;
    // A missing key gives an empty list rather than an error. Names come back with their stored
    // case.
    if (const Json* key = FindKey(doc, root_, path_))
      for (auto it = key->begin(); it != key->end(); ++it) names.push_back(it.key());
    return names;
  });
}

std::vector<std::string> RegistryKey::KeyNames() const {
  return store_->Read([&](const Json& doc) {
    std::vector<std::string> names;
    const Json* keys = FindNoCase(doc, RootName(root_));
    if (!keys) return names;
    // For example, with path_ "A" and keys "A\B", "a\D", "A\B\C" and "AB", the prefix "A\" yields
    // "B" and "D". "A\B\C" has a further separator and "AB" lacks the prefix. With the root (empty
    // path_), every key without a backslash is listed.
    std::string prefix = path_.empty() ? "" : path_ + "\\";
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      const std::string& full = it.key();
      // The length test leaves out the key itself, and the prefix comparison ignores ASCII case.
      if (full.size() <= prefix.size() || !EqualsNoCase(full.substr(0, prefix.size()), prefix))
        continue;
      std::string rest = full.substr(prefix.size());
      if (rest.find('\\') == std::string::npos) names.push_back(rest);
    }
    return names;
  });
}

}  // namespace varpo
