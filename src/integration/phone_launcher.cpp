/*
 * Starts the phone program from the program folder as a detached child, first reaping earlier
 * children that have finished. If no file or link is at the path, it shows the not-found message
 * instead.
 */
#include "integration/phone_launcher.h"

namespace varpo {

PhoneLauncher::PhoneLauncher(std::filesystem::path program_folder, Prompts& prompts)
    : folder_(std::move(program_folder)), prompts_(prompts) {}

void PhoneLauncher::Launch() {
  children_.Reap();
  std::error_code ec;
  std::filesystem::path path = ProgramPath();
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    prompts_.ShowMessage(kMsgUlvanNotFound);
    return;
  }
  std::string error;
  if (auto pid = LaunchDetached(path, &error)) children_.Add(*pid);  // a failure is not reported
}

}  // namespace varpo
