/*
 * Tests SecretBox, which seals short texts with a key kept in a 32-byte file that only its owner
 * may access. Protect gives a different text for the same input each time, and any box opened on
 * the same key file can reverse it. Damaged, truncated or foreign text is refused, and so is a key
 * file that others can read.
 */
#include "platform/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/temp_dir.h"

namespace varpo {
namespace {

TEST(SecretBoxTest, ProtectsWithAPrivateKeyFileSharedByLaterOpens) {
  TempDir dir;
  std::string error;
  auto box = SecretBox::Open(dir / "secret.key", &error);
  ASSERT_TRUE(box) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.key").c_str(), &st), 0);
  // Only the owner may read or write the new key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  std::string text = box->Protect("pa55wd");
  EXPECT_GT(text.size(), 6u);
  EXPECT_EQ(text.find("pa55wd"), std::string::npos);
  EXPECT_NE(text, box->Protect("pa55wd"));  // a fresh nonce each time
  auto again = SecretBox::Open(dir / "secret.key", &error);
  ASSERT_TRUE(again);
  // A second Open reads the existing key instead of making a new one, so it can reverse the first
  // box's text.
  EXPECT_EQ(again->Unprotect(text), "pa55wd");
}

TEST(SecretBoxTest, RefusesForeignOrDamagedText) {
  TempDir a, b;
  std::string error;
  auto box = SecretBox::Open(a / "k", &error);
  auto other = SecretBox::Open(b / "k", &error);
  ASSERT_TRUE(box && other);
  std::string text = box->Protect("secret");
  std::string flipped = text;
  // Toggling between A and B always changes the character at position 10, whatever it was.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {std::string(), std::string("abc"), std::string("!!!!!!!!!!"), flipped, text.substr(0, 20)})
    EXPECT_FALSE(box->Unprotect(bad)) << bad;
  // Text sealed with another key file is refused.
  EXPECT_FALSE(other->Unprotect(text));
}

TEST(SecretBoxTest, RefusesAKeyFileOthersCanRead) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(SecretBox::Open(dir / "k", &error));
  ::chmod((dir / "k").c_str(), 0644);
  // A key file others can read is refused, and the error names the chmod 600 remedy.
  EXPECT_FALSE(SecretBox::Open(dir / "k", &error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos);
}

}  // namespace
}  // namespace varpo
