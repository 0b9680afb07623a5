/*
 * Reads and writes the 28-line settings file and the direct-list file behind a Settings record.
 * TextFields and FlagField map each file line to a text field or a flag, and the language and
 * password lines are handled by number, so loading and saving share one layout. On save the
 * password goes through SecretBox Protect. On load, Unprotect is used for lines longer than six
 * characters. A protected line that cannot be read is kept in the object, so a later save writes
 * it back.
 */
#include "config/settings_files.h"

#include <array>

#include "platform/file_io.h"

namespace varpo {

namespace {

constexpr int kPasswordLine = 6;
constexpr int kLanguageLine = 7;
constexpr size_t kMaxPlainPassword = 6;

// The lines in the order they are read: 18 comes before 17.
constexpr std::array<int, SettingsFiles::kLineCount> kReadOrder = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
    15, 16, 18, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

// The text field of each line (index = line number); null for the password, language and flag
// lines.
std::array<std::string*, SettingsFiles::kLineCount + 1> TextFields(Settings& s) {
  return {nullptr,          &s.IdData[0],     &s.IdData[1],     &s.IdData[2],     &s.IdData[3],
          &s.UserName,      nullptr,          nullptr,          &s.NntpServer,    &s.HttpPort,
          &s.Pop3Server,    &s.ImapServer,    &s.Pop3Port,      &s.ImapPort,      &s.NntpPort,
          nullptr,          nullptr,          &s.HttpsPort,     nullptr,          &s.IdData[4],
          &s.SmtpServer,    &s.SmtpPort,      &s.IdAdvanced[1], &s.IdAdvanced[0], &s.IdAdvanced[2],
          &s.IdAdvanced[3], &s.IdAdvanced[4], &s.UipServer,     &s.UipPort};
}

bool* FlagField(Settings& s, int line) {
  switch (line) {
    case 15:
      return &s.DnsCache;
    case 16:
      return &s.FastHttp;
    case 18:
      return &s.OptimiseHttps;
    default:
      return nullptr;
  }
}

// A CR or LF inside a field would split it into two lines on reload and shift every later line.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

// Slovak, and any value outside the enum, falls through to 'S'.
char LanguageLetter(Language language) {
  switch (language) {
    case Language::kEnglish:
      return 'E';
    case Language::kCzech:
      return 'C';
    case Language::kBulgarian:
      return 'B';
    case Language::kGerman:
      return 'D';
    case Language::kSlovak:
      break;
  }
  return 'S';
}

// Anything but the four letters, "E" and an empty line included, reads as English.
Language LanguageFromLine(const std::string& line) {
  if (line == "S") return Language::kSlovak;
  if (line == "C") return Language::kCzech;
  if (line == "B") return Language::kBulgarian;
  if (line == "D") return Language::kGerman;
  return Language::kEnglish;
}

SettingsFiles::SettingsFiles(std::filesystem::path settings_file,
                             std::filesystem::path direct_list_file, const SecretBox* box)
    : settings_file_(std::move(settings_file)),
      direct_list_file_(std::move(direct_list_file)),
      box_(box) {}

std::vector<std::string> SettingsFiles::LoadSettings(Settings& settings) {
  std::vector<std::string> notes;
  // A direct-list file that cannot be read, whether missing or not, leaves DirectList as it was
  // and adds no note.
  FileContent direct = ReadFileBounded(direct_list_file_, kMaxFileBytes);
  if (direct.ok) settings.DirectList = SplitLines(direct.bytes);

  // These three are reset before the settings file is read, so a missing or short file leaves them
  // at these defaults rather than at the caller's values.
  settings.OptimiseHttps = false;
  settings.FastHttp = true;
  settings.Lang = Language::kEnglish;
  // Cleared so that an unreadable line from an earlier load is not written back after this one.
  unreadable_password_line_.clear();

  FileContent file = ReadFileBounded(settings_file_, kMaxFileBytes);
  if (!file.ok) {
    if (!file.missing) notes.push_back(file.error);
    return notes;
  }
  std::vector<std::string> lines = SplitLines(file.bytes);
  auto text_fields = TextFields(settings);
  for (int line : kReadOrder) {
    if (static_cast<size_t>(line) > lines.size()) break;
    const std::string& text = lines[static_cast<size_t>(line - 1)];
    if (std::string* field = text_fields[static_cast<size_t>(line)]) {
      *field = text;
    } else if (bool* flag = FlagField(settings, line)) {
      *flag = text == "1";
    } else if (line == kLanguageLine) {
      settings.Lang = LanguageFromLine(text);
    } else if (line == kPasswordLine) {
      // Six characters or fewer, the empty line included, are taken as a plain password.
      if (text.size() <= kMaxPlainPassword) {
        settings.Password = text;
      } else if (auto plain = box_ ? box_->Unprotect(text) : std::nullopt) {
        settings.Password = *plain;
      } else {
        // The password is emptied and the raw line is remembered; SaveSettings writes that line
        // back as long as the password stays empty.
        settings.Password.clear();
        unreadable_password_line_ = text;
        notes.push_back("The password in line 6 of " + settings_file_.string() +
                        " cannot be read with this user's key; enter it again");
      }
    }
  }
  return notes;
}

std::optional<std::string> SettingsFiles::SaveSettings(const Settings& settings) {
  // TextFields needs a non-const record, so the work is done on a copy.
  Settings copy = settings;
  auto text_fields = TextFields(copy);
  for (int line = 1; line <= kLineCount; ++line) {
    const std::string* field = text_fields[static_cast<size_t>(line)];
    // All checks run before any write, so a refused field leaves both files untouched.
    if ((field && HasLineBreak(*field)) || (line == kPasswordLine && HasLineBreak(copy.Password)))
      return "Line " + std::to_string(line) + " of the settings holds a line break";
  }
  for (const auto& host : copy.DirectList)
    if (HasLineBreak(host)) return "A direct-list entry holds a line break";

  // If the direct-list write fails, the function returns before the settings file is touched.
  if (!copy.DirectList.empty()) {
    std::string text;
    for (const auto& host : copy.DirectList) text += host + "\r\n";
    if (auto error = WriteFileAtomically(direct_list_file_, text)) return error;
  }

  std::string password_line;
  std::optional<std::string> problem;
  // Without a box the password line is written empty, and the problem is returned only after the
  // settings file was written.
  if (!copy.Password.empty()) {
    if (box_)
      password_line = box_->Protect(copy.Password);
    else
      problem = "The password was not saved: the user's key is not available";
  } else {
    // Empty unless the last load found a protected line it could not read.
    password_line = unreadable_password_line_;
  }

  std::string text;
  for (int line = 1; line <= kLineCount; ++line) {
    if (const std::string* field = text_fields[static_cast<size_t>(line)])
      text += *field;
    else if (bool* flag = FlagField(copy, line))
      text += *flag ? "1" : "0";
    else if (line == kLanguageLine)
      text += LanguageLetter(copy.Lang);
    else if (line == kPasswordLine)
      text += password_line;
    text += "\r\n";
  }
  // The file holds the protected password; keep it to the user.
  if (auto error = WriteFileAtomically(settings_file_, text, 0600)) return error;
  return problem;
}

}  // namespace varpo
