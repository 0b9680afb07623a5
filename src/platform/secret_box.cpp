/*
 * Keeps a per-user secretbox key in a file and uses it to seal and open short secrets. Open
 * initialises libsodium, creates the key file when stat reports it missing, then checks owner and
 * mode before loading exactly one key's worth of bytes. The key is copied into the object, and the
 * read buffer is zeroed. Protect puts a fresh random nonce in front of the ciphertext and
 * Base64-encodes the whole; Unprotect reverses those steps and returns nothing for anything that
 * fails to decode or authenticate. The destructor zeroes the key.
 */
#include "platform/secret_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_io.h"

namespace varpo {

namespace {

// Upper bound on the Base64 text Unprotect accepts, checked before anything is allocated.
constexpr size_t kMaxProtectedText = 4096;

// Returns an error text on failure and nothing on success, which includes the case where another
// process created the key file first.
std::optional<std::string> CreateKeyFile(const std::filesystem::path& key_file) {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key;
  crypto_secretbox_keygen(key.data());
  std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
  sodium_memzero(key.data(), key.size());
  // Written under a temporary name and linked into place, so two processes starting at once
  // agree on one key: the second link fails and that process reads the first one's key.
  std::filesystem::path temp = key_file;
  // The process id keeps two processes creating at once from writing the same temporary file.
  temp += ".new." + std::to_string(::getpid());
  auto error = WriteFileAtomically(temp, bytes, 0600);
  // The key copy is zeroed whether or not the write succeeded.
  sodium_memzero(bytes.data(), bytes.size());
  if (error) return error;
  int rc = ::link(temp.c_str(), key_file.c_str());
  // errno is saved before unlink, which could overwrite it; unlike rename, link never replaces an
  // existing key_file.
  int err = errno;
  ::unlink(temp.c_str());
  // EEXIST means another process linked its key first; that key is used, and this one leaves with
  // the temporary file.
  if (rc != 0 && err != EEXIST)
    return "Cannot create the key file " + key_file.string() + ": " + std::strerror(err);
  return std::nullopt;
}

}  // namespace

std::optional<SecretBox> SecretBox::Open(const std::filesystem::path& key_file,
                                         std::string* error) {
  // sodium_init returns 1 when libsodium is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    *error = "libsodium cannot be initialised";
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(key_file.c_str(), &st) != 0) {
    // Only a missing file leads to creating one; any other stat failure is reported.
    if (errno != ENOENT) {
      *error = "Cannot read the key file " + key_file.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (auto e = CreateKeyFile(key_file)) {
      *error = *e;
      return std::nullopt;
    }
    // Stat again so the owner and mode checks see the file actually in place, which may be another
    // process's.
    if (::stat(key_file.c_str(), &st) != 0) {
      *error = "Cannot read the key file " + key_file.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  // Any group or other permission bit fails: mode 0640 gives 040 and is refused, while 0600 gives
  // 0 and passes.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *error = "The key file " + key_file.string() +
             " must belong to this user and be readable by nobody else (chmod 600)";
    return std::nullopt;
  }
  // At most one key's worth of bytes is asked for, and the result is accepted only when it is
  // exactly that long.
  FileContent content = ReadFileBounded(key_file, crypto_secretbox_KEYBYTES);
  if (!content.ok || content.bytes.size() != crypto_secretbox_KEYBYTES) {
    *error =
        content.ok ? "The key file " + key_file.string() + " has the wrong size" : content.error;
    return std::nullopt;
  }
  SecretBox box;
  std::memcpy(box.key_.data(), content.bytes.data(), box.key_.size());
  sodium_memzero(content.bytes.data(), content.bytes.size());
  return box;
}

SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

// Layout of sealed: nonce (24 bytes), MAC (16 bytes), ciphertext. For 5 plain bytes this is 45
// bytes, which Base64 turns into 60 characters.
std::string SecretBox::Protect(std::string_view plain) const {
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    plain.size());
  unsigned char* nonce = sealed.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.empty() ? "" : plain.data()),
                        plain.size(), nonce, key_.data());
  // The encoded length counts a terminating nul, so for 45 bytes the buffer holds 61 characters
  // until the resize below.
  std::string text(sodium_base64_encoded_len(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the nul and anything after it, leaving 60 characters in the example.
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::optional<std::string> SecretBox::Unprotect(std::string_view text) const {
  if (text.empty() || text.size() > kMaxProtectedText) return std::nullopt;
  // Decoding never yields more bytes than the text has characters, so text.size() is enough room.
  std::vector<unsigned char> sealed(text.size());
  size_t length = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  // Plain length is the decoded length minus 40; the 45-byte example gives 5.
  std::string plain(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // Authentication fails for text sealed with another key or altered in any byte, and then nothing
  // is returned.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES,
                                 length - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 key_.data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace varpo
