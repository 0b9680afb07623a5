#pragma once

#include <filesystem>

#include "integration/prompts.h"
#include "platform/process.h"

namespace varpo {

inline constexpr const char* kPhoneProgram = "ulvan";
inline constexpr const char* kMsgUlvanNotFound =
    "Ulvan Application not found! Please check Ulvan.exe file";

// Starts the phone program installed next to the executable, without a shell and without
// waiting for it; shows kMsgUlvanNotFound when nothing is there. Main thread only.
class PhoneLauncher {
 public:
  PhoneLauncher(std::filesystem::path program_folder, Prompts& prompts);

  // The program file: the folder, one separator, "ulvan".
  std::filesystem::path ProgramPath() const { return folder_ / kPhoneProgram; }
  void Launch();

 private:
  std::filesystem::path folder_;
  Prompts& prompts_;
  ChildReaper children_;
};

}  // namespace varpo
