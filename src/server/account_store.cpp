/*
 * Loads the account file into a name-to-hash map, checks logins against libsodium password hashes,
 * and rewrites the file when an account is added. Verify first compares a keyed digest of name and
 * password with one remembered from an earlier success, and runs the slow hash check only on a
 * miss. AddAccount takes an exclusive lock file, rereads the current accounts, sets the new hash,
 * and writes the whole file back with one atomic write.
 */
#include "server/account_store.h"

#include <sodium.h>

#include <sstream>

#include "platform/file_io.h"

namespace varpo::server {

namespace {
constexpr size_t kMaxFileSize = 16 << 20;

bool ValidField(const std::string& text) {
  if (text.size() != AccountStore::kFieldLength) return false;
  // Bytes up to and including the space, and 0x7F and above, are refused. Only visible ASCII is
  // accepted, so names cannot contain the field separator.
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7F) return false;
  return true;
}

std::optional<std::string> ParseAccounts(const std::string& bytes,
                                         std::map<std::string, std::string>* out) {
  int number = 0;
  for (const std::string& line : SplitLines(bytes)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, hash;
    // A hash of crypto_pwhash_STRBYTES or more characters could not fit with its terminator in the
    // buffer that libsodium expects, so such a line is refused.
    if (!(fields >> name >> hash) || !ValidField(name) || hash.size() >= crypto_pwhash_STRBYTES)
      return "line " + std::to_string(number) + " is not 'NAME HASH'";
    (*out)[name] = hash;
  }
  return std::nullopt;
}

std::optional<std::string> ReadAccounts(const std::filesystem::path& file,
                                        std::map<std::string, std::string>* out) {
  FileContent content = ReadFileBounded(file, kMaxFileSize);
  // A missing file yields no error and no accounts, which lets AddAccount create the file. Load
  // rejects a missing file before it gets here.
  if (content.missing) return std::nullopt;
  if (!content.ok) return content.error;
  if (auto error = ParseAccounts(content.bytes, out)) return file.string() + ": " + *error;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> AccountStore::Load(const std::filesystem::path& file,
                                              AccountStore* store) {
  if (sodium_init() < 0) return "libsodium cannot be initialised";
  if (!std::filesystem::exists(file)) return file.string() + ": no such file";
  if (auto error = ReadAccounts(file, &store->hashes_)) return error;
  store->digest_key_.resize(crypto_generichash_KEYBYTES);
  // The key is random for each Load, so remembered digests cannot be reproduced from outside this
  // store's lifetime.
  randombytes_buf(store->digest_key_.data(), store->digest_key_.size());
  return std::nullopt;
}

std::string AccountStore::Digest(const std::string& name, const std::string& password) const {
  // The zero byte separates name and password, so different pairs with the same concatenation
  // still give different digests.
  std::string input = name + '\0' + password;
  std::string digest(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     reinterpret_cast<const unsigned char*>(digest_key_.data()),
                     digest_key_.size());
  sodium_memzero(input.data(), input.size());
  return digest;
}

bool AccountStore::Verify(const std::string& name, const std::string& password) {
  auto account = hashes_.find(name);
  if (account == hashes_.end()) return false;
  // The digest is computed before taking the lock, so only the map lookup and the slow hash check
  // are serialised.
  const std::string digest = Digest(name, password);
  std::lock_guard lock(mutex_);
  auto known = verified_.find(name);
  // A remembered digest that no longer matches, for example after a password change, falls through
  // to the full hash check and is replaced on success.
  if (known != verified_.end() && known->second == digest) return true;
  if (crypto_pwhash_str_verify(account->second.c_str(), password.c_str(), password.size()) != 0)
    return false;
  verified_[name] = digest;
  return true;
}

std::optional<std::string> AddAccount(const std::filesystem::path& file, const std::string& name,
                                      const std::string& password) {
  if (sodium_init() < 0) return "libsodium cannot be initialised";
  if (!ValidField(name)) return "the account name must be 6 printable characters without spaces";
  if (!ValidField(password)) return "the password must be 6 printable characters without spaces";
  // Holding the lock across read, change and write keeps two concurrent additions from losing each
  // other's accounts.
  FileLock lock(file.string() + ".lock", FileLock::Mode::kExclusive);
  if (!lock.locked()) return lock.error();
  std::map<std::string, std::string> accounts;
  if (auto error = ReadAccounts(file, &accounts)) return error;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return "out of memory while hashing the password";
  accounts[name] = hash;
  std::string text = "# varpo-server accounts: NAME HASH (add with varpo-server add-account)\n";
  // The map is ordered, so the file is rewritten sorted by name, and any comment lines besides the
  // header are not kept.
  for (const auto& [n, h] : accounts) text += n + " " + h + "\n";
  return WriteFileAtomically(file, text, 0600);
}

}  // namespace varpo::server
