/*
 * Tests how program values are loaded from a registry store kept in a temporary directory. The
 * first load records the given start time as the install stamp and writes zero totals. Later loads
 * keep that stamp and read back the totals saved with SaveTotals. A damaged store, or a Values key
 * without its item, yields zeros.
 */
#include "config/program_values.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_dir.h"

namespace varpo {
namespace {

// Passed as the current time. The expected stamp equals this time_t count, so the stamp is stored
// as whole seconds.
const auto kFirstStart = std::chrono::system_clock::from_time_t(1'700'000'000);

TEST(ProgramValuesTest, FirstStartCreatesTheStampAndZeroTotals) {
  TempDir dir;
  RegistryStore store(dir.path());
  ProgramValues first = LoadProgramValues(store, kFirstStart);
  EXPECT_EQ(first.install_stamp, 1'700'000'000u);
  EXPECT_EQ(first.total_original, 0u);
  EXPECT_EQ(first.total_optimised, 0u);
  // The first load has also written the zero totals under kDataKey, not just returned them.
  auto data = store.OpenKey(RegistryRoot::kLocalMachine, kDataKey, false);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->ReadInteger("original"), 0u);

  // Later starts keep the stamp and read the saved totals.
  ASSERT_FALSE(SaveTotals(store, 4'294'967'295u, 12));
  // SaveTotals returns a falsy value on success. A load 48 hours later still reports the first
  // stamp, so the stamp is written only while it is missing.
  ProgramValues later = LoadProgramValues(store, kFirstStart + std::chrono::hours(48));
  EXPECT_EQ(later.install_stamp, 1'700'000'000u);
  // 4'294'967'295 is the largest 32-bit unsigned value, and it round-trips unchanged.
  EXPECT_EQ(later.total_original, 4'294'967'295u);
  EXPECT_EQ(later.total_optimised, 12u);
}

TEST(ProgramValuesTest, RegistryErrorsLeaveZerosAndGoOn) {
  TempDir dir;
  RegistryStore store(dir.path());
  // Overwrites the store file with text it cannot parse before the first load.
  std::ofstream(store.StoreFile()) << "damaged";
  ProgramValues values = LoadProgramValues(store, kFirstStart);
  EXPECT_EQ(values.total_original, 0u);
  // A Values key without its "Item" reads as 0 and is not rewritten.
  TempDir other;
  RegistryStore fresh(other.path());
  fresh.OpenKey(RegistryRoot::kLocalMachine, kValuesKey, true);
  EXPECT_EQ(LoadProgramValues(fresh, kFirstStart).install_stamp, 0u);
  EXPECT_EQ(fresh.OpenKey(RegistryRoot::kLocalMachine, kValuesKey, false)->ValueNames().size(), 0u);
}

}  // namespace
}  // namespace varpo
