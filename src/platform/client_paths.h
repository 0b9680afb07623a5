#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varpo {

// Where the client keeps its files.
struct ClientPaths {
  std::filesystem::path settings_folder;  // settings and direct-list files
  std::filesystem::path config_folder;    // registry store, key file, connection list
  std::string program_name;               // the executable's file name

  std::filesystem::path SettingsFile() const { return settings_folder / (program_name + ".cfg"); }
  std::filesystem::path DirectListFile() const { return settings_folder / (program_name + ".dir"); }
  std::filesystem::path KeyFile() const { return config_folder / "secret.key"; }
  std::filesystem::path ConnectionListFile() const { return config_folder / "ras_list.dat"; }
};

// The parts of the environment that decide the user's configuration folder.
struct UserEnvironment {
  std::string xdg_config_home;  // empty when unset
  std::string home;             // $HOME, or the password database's home folder
  static UserEnvironment FromProcess();
};

// The running executable (/proc/self/exe); empty when it cannot be read.
std::filesystem::path ExecutablePath();

// With config_dir, everything lives there. Otherwise the settings files sit next to the
// executable when that folder is writable (a portable install) and in the user's configuration
// folder ($XDG_CONFIG_HOME/varpo, default ~/.config/varpo) when it is not; the registry store,
// the key file and the connection list always live in the user's configuration folder.
ClientPaths ResolveClientPaths(const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& config_dir,
                               const UserEnvironment& environment);

}  // namespace varpo
