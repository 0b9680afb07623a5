/*
 * Works out where the client keeps its files. FromProcess reads the environment, and falls back to
 * the password database when HOME is unset or empty. ExecutablePath reads the running binary's
 * location. ResolveClientPaths combines both into the settings folder and the configuration
 * folder.
 */
#include "platform/client_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace varpo {

UserEnvironment UserEnvironment::FromProcess() {
  UserEnvironment env;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = xdg;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (env.home.empty()) {
    // getpwuid_r fails with ERANGE when this buffer is too small, and home then stays empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
      env.home = found->pw_dir;
  }
  return env;
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

ClientPaths ResolveClientPaths(const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& config_dir,
                               const UserEnvironment& environment) {
  ClientPaths paths;
  paths.program_name = executable.filename().string();
  // An empty file name, such as from a failed ExecutablePath, falls back to "varpo", so the files
  // become "varpo.cfg" and "varpo.dir".
  if (paths.program_name.empty()) paths.program_name = "varpo";
  if (config_dir) {
    paths.settings_folder = paths.config_folder = *config_dir;
    return paths;
  }
  // Relative XDG_CONFIG_HOME values are invalid and ignored.
  std::filesystem::path base =
      !environment.xdg_config_home.empty() && environment.xdg_config_home.front() == '/'
          ? std::filesystem::path(environment.xdg_config_home)
          : std::filesystem::path(environment.home) / ".config";
  paths.config_folder = base / "varpo";
  std::filesystem::path beside = executable.parent_path();
  // For example, with a writable /opt/app holding the binary, SettingsFile is /opt/app/<name>.cfg;
  // otherwise it is ~/.config/varpo/<name>.cfg. An empty home gives the relative ".config/varpo".
  paths.settings_folder =
      !beside.empty() && ::access(beside.c_str(), W_OK) == 0 ? beside : paths.config_folder;
  return paths;
}

}  // namespace varpo
