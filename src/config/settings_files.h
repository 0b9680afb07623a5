#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/secret_box.h"

namespace varpo {

// The settings file (28 lines, CR LF) and the direct-list file (one host per line) that keep the
// Settings record between runs. Line 6 holds the password protected with the user's SecretBox
// as Base64; a line of at most 6 characters is a plain password, taken as it is and written
// protected at the next save. The password is never written in clear. Main thread only.
class SettingsFiles {
 public:
  static constexpr int kLineCount = 28;
  static constexpr size_t kMaxFileBytes = 1 << 20;

  // box may be null when the user's key is not available; protected passwords then cannot be
  // read, and a password is not saved.
  SettingsFiles(std::filesystem::path settings_file, std::filesystem::path direct_list_file,
                const SecretBox* box);

  const std::filesystem::path& settings_file() const { return settings_file_; }
  const std::filesystem::path& direct_list_file() const { return direct_list_file_; }

  // Replaces DirectList from the direct-list file when it can be read, sets OptimiseHttps off,
  // FastHttp on and English, then takes the settings file's lines in their order (line 18
  // before 17), stopping silently at the first missing line; fields not read keep their values.
  // Returns notes for the user (a password that cannot be read, an unreadable file); missing
  // files give none.
  std::vector<std::string> LoadSettings(Settings& settings);

  // Writes the direct-list file (only when DirectList has entries, so an empty list keeps the
  // old file) and then the settings file, each atomically. Stops at the first failure and
  // returns its reason; a field holding a line break is refused before anything is written.
  std::optional<std::string> SaveSettings(const Settings& settings);

 private:
  std::filesystem::path settings_file_;
  std::filesystem::path direct_list_file_;
  const SecretBox* box_;
  // A protected line 6 that could not be read; written back unchanged while the password stays
  // empty, so a lost key file does not also lose the stored password.
  std::string unreadable_password_line_;
};

// The settings file's language letter, and the language of a line.
char LanguageLetter(Language language);
Language LanguageFromLine(const std::string& line);

}  // namespace varpo
