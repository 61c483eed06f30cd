// TscFrequencyInit on a simulated machine: adopting an existing entry, measuring and
// publishing, and what happens when the pool, the table or the timer fails.
#include <gtest/gtest.h>

#include "Board/Machine.h"
#include "Guids.h"
#include "Hardware/Hardware.h"
#include "HardwareModel/HardwareTestRig.h"
#include "Library/ServiceTablesLib.h"
#include "Library/TscFrequencyLib.h"

namespace sim {
namespace {

// Loads only what the constructor needs: the service tables, then the constructor itself.
EFI_STATUS EFIAPI TscOnlyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootServicesTableInit(ImageHandle, SystemTable);
  // The constructor's status is what the entry returns, so each check on Load's result below is a
  // check on TscFrequencyInit itself.
  return TscFrequencyInit(ImageHandle, SystemTable);
}

// The trace spans the machine's whole life, so after a second Load this count is the sum of both
// runs.
size_t BootCalls(Machine &m, std::string_view op) { return m.Ctx().trace.Select("boot", op).size(); }

// Works the frequency out again from the two RDTSC records: their difference over the roughly 1 ms
// window, times 1000. A difference of 2,400,500 ticks gives 2,400,500,000 Hz. Unless there are
// exactly two records it returns 0, which is also the value of a failed measurement, so a nonzero
// check elsewhere is what proves that one took place.
uint64_t MeasuredFromTrace(Machine &m) {
  auto tsc = m.Ctx().trace.Select(sim::event::kRdtsc);
  if (tsc.size() != 2) return 0;
  return (*tsc[1]->U("value") - *tsc[0]->U("value")) * 1000;
}

// Null when nothing is published under the GUID, so a test must rule that out before it
// dereferences the result.
const uint64_t *Entry(Machine &m) {
  return static_cast<const uint64_t *>(m.BootServices().ConfigurationTable(&gTscFrequencyTableGuid));
}

TEST(TscFrequencyInitTest, AnExistingEntryIsAdoptedWithoutTouchingHardware) {
  BoardConfig board;
  // The entry is there before the module loads, so the constructor finds it on its first lookup
  // and has no reason to allocate or install.
  board.hardware.tsc.table_entry_hz = 2'345'678'901ull;
  Machine m(board);
  EXPECT_EQ(m.Load(TscOnlyEntry), EFI_SUCCESS);
  EXPECT_EQ(mTscFrequency, 2'345'678'901ull);
  EXPECT_EQ(test::HardwareRecordCount(m.Ctx().trace), 0u) << "no PCI, port or processor access";
  EXPECT_EQ(BootCalls(m, "AllocatePool"), 0u);
  EXPECT_EQ(BootCalls(m, "InstallConfigurationTable"), 0u);
}

TEST(TscFrequencyInitTest, MeasuresAndPublishesAnEightBytePoolBlock) {
  BoardConfig board;
  Machine m(board);
  EXPECT_EQ(m.Load(TscOnlyEntry), EFI_SUCCESS);
  auto alloc = m.Ctx().trace.Select("boot", "AllocatePool");
  ASSERT_EQ(alloc.size(), 1u);
  EXPECT_EQ(alloc[0]->U("type"), uint64_t{EfiBootServicesData});
  // Eight bytes hold exactly one 64-bit frequency, which Entry reads back through a uint64_t
  // pointer.
  EXPECT_EQ(alloc[0]->U("size"), 8u);
  EXPECT_EQ(BootCalls(m, "InstallConfigurationTable"), 1u);
  EXPECT_EQ(BootCalls(m, "FreePool"), 0u) << "the published block outlives the module";
  ASSERT_NE(Entry(m), nullptr);
  EXPECT_EQ(*Entry(m), mTscFrequency);
  EXPECT_EQ(mTscFrequency, MeasuredFromTrace(m));
  EXPECT_NE(mTscFrequency, 0u);
  // The allocation comes before the measurement.
  const auto &recs = m.Ctx().trace.Records();
  // Zero in first_port means no port record so far. If none turns up it stays 0, and the
  // comparison below fails because no index is less than 0.
  size_t alloc_at = 0, first_port = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].channel == "boot" && recs[i].op == "AllocatePool") alloc_at = i;
    if (recs[i].channel == "port" && first_port == 0) first_port = i;
  }
  EXPECT_LT(alloc_at, first_port);
  EXPECT_TRUE(m.Ctx().diags.Empty());
}

TEST(TscFrequencyInitTest, ASecondModuleAdoptsWhatTheFirstPublished) {
  BoardConfig board;
  Machine m(board);
  m.Load(TscOnlyEntry);
  const uint64_t first = mTscFrequency;
  // Taken between the two loads: a second measurement would add port and RDTSC records and raise
  // the count.
  const size_t accesses = test::HardwareRecordCount(m.Ctx().trace);
  m.Load(TscOnlyEntry);
  EXPECT_EQ(mTscFrequency, first);
  EXPECT_EQ(test::HardwareRecordCount(m.Ctx().trace), accesses);
  EXPECT_EQ(BootCalls(m, "InstallConfigurationTable"), 1u);
}

TEST(TscFrequencyInitTest, WithoutPoolTheMeasuredValueStaysInTheModule) {
  BoardConfig board;
  // The block is needed only for publishing, so losing it must not stop the measurement.
  board.faults.push_back({"boot.AllocatePool", 1});
  Machine m(board);
  EXPECT_EQ(m.Load(TscOnlyEntry), EFI_SUCCESS);
  EXPECT_NE(mTscFrequency, 0u);
  EXPECT_EQ(mTscFrequency, MeasuredFromTrace(m));
  EXPECT_EQ(BootCalls(m, "InstallConfigurationTable"), 0u) << "nothing to publish";
  EXPECT_EQ(Entry(m), nullptr);
}

TEST(TscFrequencyInitTest, AFailedInstallationStillLeavesTheMeasuredValue) {
  BoardConfig board;
  board.faults.push_back({"boot.InstallConfigurationTable", 1});
  Machine m(board);
  EXPECT_EQ(m.Load(TscOnlyEntry), EFI_SUCCESS);
  EXPECT_EQ(mTscFrequency, MeasuredFromTrace(m));
  EXPECT_EQ(Entry(m), nullptr);
}

// The two ways to get a dead timer: one that is decoded but does not count, and one whose port is
// not decoded because the LPC device is absent.
struct DeadTimerBoard {
  const char *name;
  bool stopped;
  bool lpc_present;
};

class TscFrequencyDeadTimerTest : public ::testing::TestWithParam<DeadTimerBoard> {};

TEST_P(TscFrequencyDeadTimerTest, PublishesNothingAndGivesTheBlockBack) {
  BoardConfig board;
  board.hardware.pm_timer.stopped = GetParam().stopped;
  board.hardware.lpc.present = GetParam().lpc_present;
  Machine m(board);
  // Read after the machine is built and before the load, so the comparison at the end covers only
  // what the load itself allocated.
  const size_t pool_before = m.BootServices().PoolAllocationsInUse();
  EXPECT_EQ(m.Load(TscOnlyEntry), EFI_SUCCESS);
  EXPECT_EQ(mTscFrequency, 0u);
  EXPECT_EQ(Entry(m), nullptr);
  EXPECT_EQ(BootCalls(m, "InstallConfigurationTable"), 0u);
  auto freed = m.Ctx().trace.Select("boot", "FreePool");
  auto alloc = m.Ctx().trace.Select("boot", "AllocatePool");
  ASSERT_EQ(freed.size(), 1u);
  ASSERT_EQ(alloc.size(), 1u);
  // Comparing the buffers shows that the block freed is the one allocated for the table entry,
  // which the call counts alone would not.
  EXPECT_EQ(freed[0]->S("buffer"), alloc[0]->S("buffer"));
  EXPECT_EQ(m.BootServices().PoolAllocationsInUse(), pool_before);
  EXPECT_TRUE(m.Ctx().diags.Empty());
}

// The name field becomes the suffix of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Timers, TscFrequencyDeadTimerTest,
                         ::testing::Values(DeadTimerBoard{"Stopped", true, true},
                                           DeadTimerBoard{"NeverDecoded", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
