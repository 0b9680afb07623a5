#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry_store.h"

namespace varpo {

// The values the program keeps for itself in the registry store (root HKEY_LOCAL_MACHINE).
struct ProgramValues {
  uint32_t install_stamp = 0;    // "\Software\VARPO\Values" "Item"
  uint32_t total_original = 0;   // "\Software\VARPO\Data" "original"
  uint32_t total_optimised = 0;  // "\Software\VARPO\Data" "optimised"
};

inline constexpr const char* kValuesKey = "\\Software\\VARPO\\Values";
inline constexpr const char* kDataKey = "\\Software\\VARPO\\Data";

// Reads the install stamp and the byte totals, creating each key on the first start (the stamp
// then becomes now in seconds since 1970). Each key is handled on its own: a registry error
// leaves its values 0 and goes on.
ProgramValues LoadProgramValues(RegistryStore& store, std::chrono::system_clock::time_point now);

// Writes both totals, creating the key when needed. Returns the registry error, if any.
std::optional<std::string> SaveTotals(RegistryStore& store, uint32_t total_original,
                                      uint32_t total_optimised);

}  // namespace varpo
