/*
 * Checks how ResolveClientPaths picks the settings and config folders from the program's location,
 * an optional explicit folder and the user's environment. It also checks how the settings,
 * direct-list and connection-list file names follow from those folders.
 */
#include "platform/client_paths.h"

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace varpo {
namespace {

TEST(ClientPathsTest, FilesLiveWhereTheInstallAndUserAllow) {
  TempDir dir;
  UserEnvironment env{"", "/home/u"};
  UserEnvironment xdg{"/xdg", "/home/u"};
  UserEnvironment relative_xdg{"rel", "/home/u"};
  struct Case {
    std::filesystem::path exe;
    std::optional<std::filesystem::path> config_dir;
    UserEnvironment env;
    std::filesystem::path settings, config;
  } cases[] = {
      {dir / "varpo", std::nullopt, env, dir.path(), "/home/u/.config/varpo"},
      {"/nonexistent/bin/varpo", std::nullopt, env, "/home/u/.config/varpo",
       "/home/u/.config/varpo"},
      {"/nonexistent/bin/varpo", std::nullopt, xdg, "/xdg/varpo", "/xdg/varpo"},
      {"/nonexistent/bin/varpo", std::nullopt, relative_xdg, "/home/u/.config/varpo",
       "/home/u/.config/varpo"},
      {dir / "varpo", std::filesystem::path("/cfg"), xdg, "/cfg", "/cfg"},
  };
  // Rows in order: a program in a real folder keeps its settings beside it. A program in a
  // nonexistent folder falls back to the home config folder. An absolute environment folder
  // replaces the home one, while a relative one is ignored. An explicit folder overrides
  // everything for both.
  for (const Case& c : cases) {
    ClientPaths paths = ResolveClientPaths(c.exe, c.config_dir, c.env);
    EXPECT_EQ(paths.settings_folder, c.settings) << c.exe;
    EXPECT_EQ(paths.config_folder, c.config) << c.exe;
  }
  // File names come from the program name without its folder, so "varpo-client" gives
  // "varpo-client.cfg" and "varpo-client.dir" in /c. The connection list keeps a fixed name.
  ClientPaths paths = ResolveClientPaths("/opt/x/varpo-client", std::filesystem::path("/c"), env);
  EXPECT_EQ(paths.SettingsFile(), "/c/varpo-client.cfg");
  EXPECT_EQ(paths.DirectListFile(), "/c/varpo-client.dir");
  EXPECT_EQ(paths.ConnectionListFile(), "/c/ras_list.dat");
}

}  // namespace
}  // namespace varpo
