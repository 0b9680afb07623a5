#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace varpo::server {

// The server's accounts: a text file of lines "NAME HASH", HASH being a libsodium password hash
// (crypto_pwhash_str). Names and passwords are exactly 6 characters, as the tunnel header holds.
// Thread-safe.
class AccountStore {
 public:
  static constexpr size_t kFieldLength = 6;

  // Reads the file; the reason on failure.
  static std::optional<std::string> Load(const std::filesystem::path& file, AccountStore* store);

  // True when name exists and password matches its hash. Successful checks are remembered (as a
  // keyed digest, not the password), so a client opening many tunnels is hashed once.
  bool Verify(const std::string& name, const std::string& password);
  size_t size() const { return hashes_.size(); }

 private:
  std::string Digest(const std::string& name, const std::string& password) const;

  std::map<std::string, std::string> hashes_;
  std::mutex mutex_;  // one hash verification at a time keeps memory bounded
  std::map<std::string, std::string> verified_;
  std::string digest_key_;
};

// Adds name with password to the file, or replaces its hash; creates the file (mode 0600) when
// missing. The reason on failure; the file is never left half written.
std::optional<std::string> AddAccount(const std::filesystem::path& file, const std::string& name,
                                      const std::string& password);

}  // namespace varpo::server
