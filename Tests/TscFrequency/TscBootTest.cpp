// The whole image on boards whose timer works, is stopped, or is never decoded: the boot ends
// Resident every time, and the TSC frequency is what the timer allowed.
#include <gtest/gtest.h>

#include "Board/Machine.h"
#include "Guids.h"
#include "Library/TscFrequencyLib.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace sim {
namespace {

TEST(TscBootTest, DefaultBoardMeasuresAndBootsCleanly) {
  BoardConfig board;
  Machine m(board);
  EXPECT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(m.State(), Lifecycle::Resident);
  EXPECT_NE(m.BootServices().ConfigurationTable(&gTscFrequencyTableGuid), nullptr);
  EXPECT_GT(mTscFrequency, board.hardware.cpu.tsc_hz);
  EXPECT_LT(mTscFrequency, board.hardware.cpu.tsc_hz + board.hardware.cpu.tsc_hz / 500);
  for (const auto &d : m.Ctx().diags.All()) ADD_FAILURE() << d.code << ": " << d.message;
}

TEST(TscBootTest, ADeadTimerNeitherHangsTheBootNorPublishes) {
  for (bool lpc_present : {true, false}) {
    BoardConfig board;
    board.hardware.pm_timer.stopped = lpc_present;  // stopped, or never decoded
    board.hardware.lpc.present = lpc_present;
    Machine m(board);
    EXPECT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(m.State(), Lifecycle::Resident);
    EXPECT_EQ(mTscFrequency, 0u);
    EXPECT_EQ(m.BootServices().ConfigurationTable(&gTscFrequencyTableGuid), nullptr);
  }
}

}  // namespace
}  // namespace sim
