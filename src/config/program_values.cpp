/*
 * Keeps the program's install stamp and its two byte totals in the registry store under the
 * local-machine root. LoadProgramValues reads both keys and creates each one that is missing.
 * SaveTotals writes the totals back; the headless client loads at start and saves at the close.
 */
#include "config/program_values.h"

#include "platform/clock.h"

namespace varpo {

ProgramValues LoadProgramValues(RegistryStore& store, std::chrono::system_clock::time_point now) {
  ProgramValues values;
  try {
    if (store.KeyExists(RegistryRoot::kLocalMachine, kValuesKey)) {
      values.install_stamp =
          store.OpenKey(RegistryRoot::kLocalMachine, kValuesKey, false)->ReadInteger("Item");
    } else {
      // The stamp is set before the write, so if the write fails the result still holds now rather
      // than 0.
      values.install_stamp = UnixSeconds(now);
      store.OpenKey(RegistryRoot::kLocalMachine, kValuesKey, true)
          ->WriteInteger("Item", values.install_stamp);
    }
  } catch (const RegistryError&) {
  }
  try {
    if (store.KeyExists(RegistryRoot::kLocalMachine, kDataKey)) {
      auto key = store.OpenKey(RegistryRoot::kLocalMachine, kDataKey, false);
      // If reading "optimised" fails after "original" was read, the original total is kept and the
      // optimised one stays 0.
      values.total_original = key->ReadInteger("original");
      values.total_optimised = key->ReadInteger("optimised");
    } else {
      auto key = store.OpenKey(RegistryRoot::kLocalMachine, kDataKey, true);
      key->WriteInteger("original", 0);
      key->WriteInteger("optimised", 0);
    }
  } catch (const RegistryError&) {
  }
  return values;
}

std::optional<std::string> SaveTotals(RegistryStore& store, uint32_t total_original,
                                      uint32_t total_optimised) {
  try {
    auto key = store.OpenKey(RegistryRoot::kLocalMachine, kDataKey, true);
    key->WriteInteger("original", total_original);
    key->WriteInteger("optimised", total_optimised);
  } catch (const RegistryError& e) {
    // The error text becomes the result; RunHeadless prints it and sets a failure exit code.
    return e.what();
  }
  return std::nullopt;
}

}  // namespace varpo
