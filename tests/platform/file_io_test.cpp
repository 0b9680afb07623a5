/*
 * Tests the line splitter, the size-bounded reader and the atomic writer. The reader's result
 * tells a missing file apart from other failures and refuses files above the limit. The writer's
 * result tests false on success and true on failure, and a failed write leaves no temporary file
 * behind.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_dir.h"

namespace varpo {
namespace {

TEST(FileIoTest, SplitLinesTakesEveryLineEnd) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},  // a final line end adds no entry
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\n\rb", {"a", "", "b"}},
  };
  // \r\n, a lone \r and a lone \n each end a line, so "a\n\rb" holds two ends with an empty line
  // between them.
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
}

TEST(FileIoTest, ReadTellsMissingFromUnreadableAndRefusesLargeFiles) {
  TempDir dir;
  FileContent missing = ReadFileBounded(dir / "none", 10);
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.ok);
  FileContent folder = ReadFileBounded(dir.path(), 10);
  // A folder is neither readable nor missing, and the result must carry an error text.
  EXPECT_FALSE(folder.ok || folder.missing);
  EXPECT_FALSE(folder.error.empty());

  ASSERT_FALSE(WriteFileAtomically(dir / "f", "0123456789"));
  // The limit is inclusive: a ten-byte file reads under a limit of 10 but not 9, and the refused
  // read returns no bytes.
  EXPECT_EQ(ReadFileBounded(dir / "f", 10).bytes, "0123456789");
  FileContent large = ReadFileBounded(dir / "f", 9);
  EXPECT_FALSE(large.ok);
  EXPECT_TRUE(large.bytes.empty());
}

TEST(FileIoTest, FailedAtomicWriteLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "target");
  std::ofstream(dir / "target" / "inside") << "kept";
  EXPECT_TRUE(WriteFileAtomically(dir / "target", "new"));  // cannot replace a folder
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target"));
  // Only "target" remains in the temporary folder, so the failed write removed whatever temporary
  // file it made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace varpo
