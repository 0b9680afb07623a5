/*
 * Tests RegistryStore, which keeps registry-style keys and typed values for two roots in a JSON
 * file under a given folder. Keys are opened by backslash path, case-insensitively, and are
 * created with their parents only on request. Values keep their integer or text kind and their
 * order. A damaged file is moved aside instead of being overwritten, and two processes writing at
 * once lose no values.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/temp_dir.h"

namespace varpo {
namespace {

constexpr auto kUser = RegistryRoot::kCurrentUser;
constexpr auto kMachine = RegistryRoot::kLocalMachine;

TEST(RegistryStoreTest, KeysAreCreatedOnlyWhenAllowedWithTheirParents) {
  TempDir dir;
  RegistryStore store(dir.path());
  EXPECT_FALSE(store.KeyExists(kUser, "\\Software\\VARPO\\Values"));
  EXPECT_FALSE(store.OpenKey(kUser, "\\Software\\VARPO\\Values", false));
  // Opening without create must not write, so the store file is still absent.
  EXPECT_FALSE(std::filesystem::exists(store.StoreFile()));  // opening does not write
  RegistryStore later(dir / "not-yet");  // a folder made only by the first write
  EXPECT_FALSE(later.KeyExists(kUser, "Software"));
  EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));

  // Creating the deepest key also creates Software and Software\VARPO.
  ASSERT_TRUE(store.OpenKey(kUser, "\\Software\\VARPO\\Values", true));
  // Leading and trailing separators and letter case do not matter.
  EXPECT_TRUE(store.KeyExists(kUser, "software\\varpo\\values\\"));
  EXPECT_TRUE(store.KeyExists(kUser, "Software\\VARPO"));
  EXPECT_FALSE(store.KeyExists(kMachine, "Software\\VARPO"));  // roots are separate
  store.OpenKey(kUser, "Software\\VARPO\\Data", true);
  // Child key names come back in creation order, spelled as they were when made.
  EXPECT_EQ(store.OpenKey(kUser, "Software\\VARPO", false)->KeyNames(),
            (std::vector<std::string>{"Values", "Data"}));
}

TEST(RegistryStoreTest, ValuesKeepTheirKindAndPersist) {
  TempDir dir;
  {
    RegistryStore store(dir.path());
    auto key = store.OpenKey(kMachine, "\\Software\\VARPO\\Data", true);
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so the value must round-trip as
    // unsigned.
    key->WriteInteger("original", 4000000000u);
    key->WriteText("Window Title", "old title");
    key->WriteInteger("optimised", 7);
    key->WriteInteger("optimised", 8);  // replaces, keeps its place
  }
  // The first store was destroyed before this one opens, so the values must come back from the
  // file.
  RegistryStore store(dir.path());
  auto key = store.OpenKey(kMachine, "\\Software\\VARPO\\Data", false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadInteger("original"), 4000000000u);
  // Value names match case-insensitively too.
  EXPECT_EQ(key->ReadInteger("OPTIMISED"), 8u);
  EXPECT_EQ(key->ReadText("Window Title"), "old title");
  // A missing text reads as empty, but a missing integer throws, and reading a value as the other
  // kind throws as well.
  EXPECT_EQ(key->ReadText("absent"), "");
  EXPECT_THROW(key->ReadInteger("absent"), RegistryError);
  EXPECT_THROW(key->ReadInteger("Window Title"), RegistryError);
  EXPECT_THROW(key->ReadText("original"), RegistryError);
  EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"original", "Window Title", "optimised"}));
}

TEST(RegistryStoreTest, DamagedFileIsNeverOverwrittenSilently) {
  // The four damages are unparsable JSON, a top-level array, a negative integer value and an
  // unknown root name.
  for (const char* damage :
       {"{not json", "[1,2]", R"({"HKEY_CURRENT_USER":{"k":{"v":{"integer":-1}}}})",
        R"({"HKEY_OTHER":{}})"}) {
    TempDir dir;
    RegistryStore store(dir.path());
    std::ofstream(store.StoreFile()) << damage;
    // Reading a damaged store throws instead of treating it as empty.
    EXPECT_THROW(store.KeyExists(kUser, "k"), RegistryError) << damage;
    // A write then succeeds, and the damaged content is kept byte for byte beside the store as
    // registry.json.damaged.
    store.OpenKey(kUser, "k", true)->WriteInteger("v", 1);
    EXPECT_EQ(store.OpenKey(kUser, "k", false)->ReadInteger("v"), 1u);
    std::ifstream aside(dir / "registry.json.damaged");
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, damage);
  }
}

TEST(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  TempDir dir;
  constexpr int kWrites = 40;
  // After fork, both processes run the same loop on one folder, each writing 40 values with its
  // own name prefix into the same key.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char* prefix = child == 0 ? "child" : "parent";
  {
    RegistryStore store(dir.path());
    for (int i = 0; i < kWrites; ++i)
      store.OpenKey(kUser, "Shared", true)->WriteInteger(prefix + std::to_string(i), i);
  }
  // _exit skips the child's destructors and exit handlers, so the child runs none of the test's
  // clean-up and only the parent checks the result.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  RegistryStore store(dir.path());
  auto names = store.OpenKey(kUser, "Shared", false)->ValueNames();
  // 80 distinct names means neither process's writes overwrote the other's.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 2u * kWrites);
  // Only the store and its lock file remain: no temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace varpo
