/*
 * Tests SettingsFiles, which keeps Settings as a 28-line CR LF text file with the password
 * protected by a SecretBox, plus a separate file listing DirectList entries. The fixture opens a
 * key in the temporary directory before every test. Files() builds a new SettingsFiles over the
 * same paths each time, so a load sees only what an earlier save put on disk.
 */
#include "config/settings_files.h"

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/temp_dir.h"

namespace varpo {
namespace {

class SettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Open succeeds where no key file exists yet, which the foreign-key test below also relies on.
    box_ = SecretBox::Open(dir_ / "secret.key", &error);
    ASSERT_TRUE(box_) << error;
  }
  // Passes a pointer into box_, which SetUp has asserted is set. The fixture owns the box, so it
  // outlives every SettingsFiles built here.
  SettingsFiles Files() { return SettingsFiles(dir_ / "varpo.cfg", dir_ / "varpo.dir", &*box_); }
  void WriteCfg(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    // Every line, including the last, ends in CR LF. WriteFileAtomically returns a falsy value on
    // success.
    ASSERT_FALSE(WriteFileAtomically(dir_ / "varpo.cfg", text));
  }
  std::vector<std::string> CfgLines() {
    return SplitLines(ReadFileBounded(dir_ / "varpo.cfg", 1 << 20).bytes);
  }
  // Lines "L1".."L28" except where replaced.
  static std::vector<std::string> NumberedLines(size_t count) {
    std::vector<std::string> lines;
    for (size_t i = 1; i <= count; ++i) lines.push_back("L" + std::to_string(i));
    return lines;
  }

  TempDir dir_;
  std::optional<SecretBox> box_;
};

Settings FullRecord() {
  Settings s;
  s.IdData = {"11", "12", "13", "14", "15"};
  s.IdAdvanced = {"21", "22", "23", "24", "25"};
  s.UserName = "user01";
  s.Password = "pw0001";
  s.HttpPort = "8081";
  s.HttpsPort = "4431";
  s.Pop3Server = "pop.example";
  s.Pop3Port = "1101";
  s.ImapServer = "imap.example";
  s.ImapPort = "1431";
  s.SmtpServer = "smtp.example";
  s.SmtpPort = "251";
  s.NntpServer = "news.example";
  s.NntpPort = "1191";
  s.UipServer = "uip.example";
  s.UipPort = "10001";
  s.DnsCache = true;
  s.FastHttp = false;
  s.OptimiseHttps = true;
  s.DirectList = {"a.com", "b.com"};
  s.Lang = Language::kGerman;
  return s;
}

TEST_F(SettingsFilesTest, RoundTripKeepsTheExactLineLayout) {
  Settings saved = FullRecord();
  ASSERT_FALSE(Files().SaveSettings(saved));
  std::vector<std::string> lines = CfgLines();
  ASSERT_EQ(lines.size(), 28u);
  std::vector<std::string> expected = {
      "11",   "12",           "13",          "14",          "user01",       lines[5],
      "D",    "news.example", "8081",        "pop.example", "imap.example", "1101",
      "1431", "1191",         "1",           "0",           "4431",         "1",
      "15",   "smtp.example", "251",         "22",          "21",           "23",
      "24",   "25",           "uip.example", "10001"};
  EXPECT_EQ(lines, expected);
  EXPECT_GT(lines[5].size(), 6u);  // protected
  EXPECT_EQ(lines[5].find("pw0001"), std::string::npos);
  EXPECT_EQ(ReadFileBounded(dir_ / "varpo.cfg", 1 << 20).bytes.substr(0, 4), "11\r\n");
  EXPECT_EQ(ReadFileBounded(dir_ / "varpo.dir", 1 << 20).bytes, "a.com\r\nb.com\r\n");

  Settings loaded;
  // These two fields are absent from both files. The expected record is given the same values so
  // that the whole records can be compared.
  loaded.LowTransferMode = true;  // not stored: keeps its value
  loaded.ConnectionType = 3;
  // LoadSettings returns a list of notes, and an empty list means nothing was wrong.
  EXPECT_TRUE(Files().LoadSettings(loaded).empty());
  saved.LowTransferMode = true;
  saved.ConnectionType = 3;
  EXPECT_EQ(loaded, saved);
}

TEST_F(SettingsFilesTest, ShortFilesStopAtTheFirstMissingLine) {
  struct Case {
    size_t lines;
    std::string user, https_port, id4;
    bool optimise_https;
  } cases[] = {
      {0, "", "443", "", false},       {10, "L5", "443", "", false},
      {17, "L5", "443", "", false},  // line 18 comes first, so 17 is never reached
      {18, "L5", "L17", "", false},    {28, "L5", "L17", "L19", false},
      {40, "L5", "L17", "L19", false},  // lines after 28 are ignored
  };
  for (const Case& c : cases) {
    WriteCfg(NumberedLines(c.lines));
    Settings s;
    s.OptimiseHttps = true;  // LoadSettings resets it
    Files().LoadSettings(s);
    EXPECT_EQ(s.UserName, c.user) << c.lines;
    EXPECT_EQ(s.HttpsPort, c.https_port) << c.lines;
    EXPECT_EQ(s.IdData[4], c.id4) << c.lines;
    EXPECT_EQ(s.OptimiseHttps, c.optimise_https) << c.lines;
    // UipPort keeps its default of "1000" unless all 28 lines are present. Every case also expects
    // OptimiseHttps to be false, even with no file lines at all.
    EXPECT_EQ(s.UipPort, c.lines >= 28 ? "L28" : "1000") << c.lines;
  }
}

// A flag is on only when its line is exactly "1". The language comes only from the uppercase
// letters D, S, C, B and E, and anything else, lowercase included, gives English.
TEST_F(SettingsFilesTest, OnlyAnExactOneTurnsAFlagOnAndLettersPickTheLanguage) {
  struct Case {
    const char* flag;
    bool on;
    const char* letter;
    Language language;
  } cases[] = {{"1", true, "D", Language::kGerman},   {"1 ", false, "S", Language::kSlovak},
               {"yes", false, "C", Language::kCzech}, {"0", false, "B", Language::kBulgarian},
               {"", false, "E", Language::kEnglish},  {"11", false, "X", Language::kEnglish},
               {" 1", false, "d", Language::kEnglish}};
  for (const Case& c : cases) {
    auto lines = NumberedLines(28);
    lines[6] = c.letter;
    lines[14] = lines[15] = lines[17] = c.flag;
    WriteCfg(lines);
    Settings s;
    Files().LoadSettings(s);
    EXPECT_EQ(s.DnsCache, c.on) << c.flag;
    EXPECT_EQ(s.FastHttp, c.on) << c.flag;
    EXPECT_EQ(s.OptimiseHttps, c.on) << c.flag;
    EXPECT_EQ(s.Lang, c.language) << c.letter;
  }
  EXPECT_EQ(LanguageLetter(Language::kSlovak), 'S');
  EXPECT_EQ(LanguageLetter(Language::kEnglish), 'E');
}

TEST_F(SettingsFilesTest, PlainPasswordIsAcceptedAndSavedProtected) {
  auto lines = NumberedLines(28);
  lines[5] = "abc123";
  WriteCfg(lines);
  Settings s;
  SettingsFiles files = Files();
  files.LoadSettings(s);
  EXPECT_EQ(s.Password, "abc123");
  ASSERT_FALSE(files.SaveSettings(s));
  std::string line6 = CfgLines()[5];
  EXPECT_NE(line6, "abc123");
  EXPECT_EQ(box_->Unprotect(line6), "abc123");
  Settings again;
  Files().LoadSettings(again);
  EXPECT_EQ(again.Password, "abc123");
}

TEST_F(SettingsFilesTest, UnreadablePasswordIsReportedAndKept) {
  auto lines = NumberedLines(28);
  std::string error;
  TempDir other;
  std::string foreign = SecretBox::Open(other / "k", &error)->Protect("zzz999");
  lines[5] = foreign;
  WriteCfg(lines);
  Settings s;
  SettingsFiles files = Files();
  auto notes = files.LoadSettings(s);
  EXPECT_EQ(s.Password, "");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("line 6"), std::string::npos);
  ASSERT_FALSE(files.SaveSettings(s));
  EXPECT_EQ(CfgLines()[5], foreign);  // not lost while no new password was entered
}

// When DirectList is empty, saving leaves the existing list file as it is. Loading keeps its blank
// line as an empty entry.
TEST_F(SettingsFilesTest, EmptyDirectListKeepsTheOldFile) {
  ASSERT_FALSE(WriteFileAtomically(dir_ / "varpo.dir", "old.example\r\n\r\nx.org\r\n"));
  Settings s;
  ASSERT_FALSE(Files().SaveSettings(s));
  Settings loaded;
  Files().LoadSettings(loaded);
  EXPECT_EQ(loaded.DirectList, (std::vector<std::string>{"old.example", "", "x.org"}));
}

TEST_F(SettingsFilesTest, RefusesLineBreaksAndNeverWritesThePasswordWithoutAKey) {
  Settings s = FullRecord();
  // A CR LF inside any field makes SaveSettings return a problem, and no cfg file is created.
  s.SmtpServer = "a\r\nb";
  EXPECT_TRUE(Files().SaveSettings(s));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "varpo.cfg"));

  SettingsFiles keyless(dir_ / "varpo.cfg", dir_ / "varpo.dir", nullptr);
  auto problem = keyless.SaveSettings(FullRecord());
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("password was not saved"), std::string::npos);
  EXPECT_EQ(CfgLines()[5], "");
  EXPECT_EQ(CfgLines()[4], "user01");
}

}  // namespace
}  // namespace varpo
