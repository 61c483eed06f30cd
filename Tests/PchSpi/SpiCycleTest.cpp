// Software-sequenced SPI cycles against the controller model: the SSFC writes, the idle and done
// waits with their status clearing, the results, the bounded waits on a controller that never
// answers, and the BIOS control read setting.
#include <gtest/gtest.h>

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FlashDevice/FlashCandidates.h"
#include "Hardware/LpcBridge.h"
#include "Library/HardwareAccessLib.h"

namespace {

using flashtest::SpiAccesses;
using flashtest::SpiWrites;

constexpr uint16_t kSsfsClearBits = PCH_SPI_SSFS_CDS | PCH_SPI_SSFS_FCERR | PCH_SPI_SSFS_AEL;

// The trace records from `after` on that touch one SPI register.
std::vector<flashtest::MmioAccess> AccessesSince(sim::Machine &m, uint64_t offset, uint64_t after,
                                                 const std::string &op = "") {
  std::vector<flashtest::MmioAccess> out;
  for (const auto &a : SpiAccesses(m, offset, op))
    if (a.seq >= after) out.push_back(a);
  return out;
}

uint64_t NextSeq(sim::Machine &m) {
  const auto &records = m.Ctx().trace.Records();
  return records.empty() ? 0 : records.back().seq + 1;
}

// The first cycle of a boot whose candidate has the sentinel id is a descriptor read:
// SpiCycleStart(FLUMAP1, 4, 4, FALSE, TRUE, TRUE) with SSFC reading 0 from reset.
TEST(SpiCycle, ControlFieldsAreWrittenOneByOneAndSmeIsKept) {
  sim::Machine m(flashtest::ShippedBoard("flash-spi-sentinel.toml"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  const auto writes = SpiWrites(m, PCH_SPI_SSFC);
  ASSERT_GE(writes.size(), 6u);
  EXPECT_EQ(std::vector<uint64_t>(writes.begin(), writes.begin() + 6),
            (std::vector<uint64_t>{0x0400, 0x0440, 0x0440, 0x0444, 0x4444, 0x4446}));
  EXPECT_EQ(m.Flash().Spi().Cycles().front().address, 0xEFCu);

  // SME set before a cycle stays set in every write of the control word.
  MmioStore16(mSpiBar + PCH_SPI_SSFC, PCH_SPI_SSFC_SME);
  const uint64_t from = NextSeq(m);
  EXPECT_EQ(SpiCycleStart(0, 2, 0, FALSE, TRUE, TRUE), EFI_SUCCESS);
  const auto after = AccessesSince(m, PCH_SPI_SSFC, from, "Write");
  ASSERT_EQ(after.size(), 6u);
  for (const auto &w : after) EXPECT_NE(w.value & PCH_SPI_SSFC_SME, 0u) << std::hex << w.value;
  EXPECT_EQ(after.back().value, 0xC206u);  // DBC 2, COP 0, ACS, DS, SME, SCGO
  EXPECT_EQ(flashtest::SpiRegister(m, PCH_SPI_FDATA0, 4) & 0xFFFFFF, 0x1840EFu);  // W25Q128: EF 40 18
}

struct ResultCase {
  const char *name;
  std::vector<sim::CycleTrigger> fcerr;
  bool fcerr_sets_cds;
  std::vector<sim::CycleTrigger> ael;
  EFI_STATUS expected;
  uint32_t fdata0;  // what the read left: the id, or the 0 FDATA0 was cleared to
};

// A cycle that ends with CDS alone succeeds; CDS with FCERR or AEL, or FCERR alone (blocked),
// is an error. Every cycle leaves SSFS bits 2 to 4 clear.
TEST(SpiCycle, ResultFollowsTheStatusThatEndedTheWait) {
  const sim::CycleTrigger always{};
  const ResultCase cases[] = {
      {"done", {}, false, {}, EFI_SUCCESS, 0x001740EF},
      {"blocked with FCERR", {always}, false, {}, EFI_DEVICE_ERROR, 0},
      {"CDS and FCERR", {always}, true, {}, EFI_DEVICE_ERROR, 0x001740EF},
      {"CDS and AEL", {}, false, {always}, EFI_DEVICE_ERROR, 0},
  };
  for (const ResultCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.flash.spi.fcerr = c.fcerr;
    board.flash.spi.fcerr_sets_cds = c.fcerr_sets_cds;
    board.flash.spi.ael = c.ael;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    ASSERT_EQ(flashtest::SpiRegister(m, PCH_SPI_OPMENU0, 4), 0x0105209Fu) << "the menu of the candidate";
    MmioStore32(mSpiBar + PCH_SPI_FDATA0, 0);
    EXPECT_EQ(SpiCycleStart(0, 2, 0, FALSE, TRUE, TRUE), c.expected);
    EXPECT_EQ(flashtest::SpiRegister(m, PCH_SPI_SSFS, 1) & kSsfsClearBits, 0u);
    EXPECT_EQ(flashtest::SpiRegister(m, PCH_SPI_FDATA0, 4), c.fdata0);
    EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
  }
}

// Another agent's cycle is running when SpiCycleStart is called: nothing goes to FADDR or SSFC
// until SCIP reads clear, and the done status that cycle left is cleared before the address.
TEST(SpiCycle, WaitsForARunningCycleAndClearsItsStatusFirst) {
  sim::Machine m(flashtest::OneSpiCandidate());
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  // A 64-byte read at address 0 behind the driver's back (entry 4, DS, DBC 63, SCGO).
  MmioStore32(mSpiBar + PCH_SPI_FADDR, 0);
  MmioStore16(mSpiBar + PCH_SPI_SSFC, 0x7F42);
  ASSERT_EQ(flashtest::SpiRegister(m, PCH_SPI_SSFS, 1) & PCH_SPI_SSFS_SCIP, PCH_SPI_SSFS_SCIP);
  const uint64_t from = NextSeq(m);
  EXPECT_EQ(SpiCycleStart(0x1000, 3, 4, FALSE, FALSE, TRUE), EFI_SUCCESS);

  const auto clear = AccessesSince(m, PCH_SPI_SSFS, from, "Write16").front();
  const auto first_faddr = AccessesSince(m, PCH_SPI_FADDR, from, "Write").front().seq;
  const auto first_ssfc = AccessesSince(m, PCH_SPI_SSFC, from, "Write").front().seq;
  std::vector<uint64_t> idle_wait;  // the SSFS reads before the clear
  for (const auto &r : AccessesSince(m, PCH_SPI_SSFS, from, "Read16"))
    if (r.seq < clear.seq) idle_wait.push_back(r.value);
  ASSERT_GE(idle_wait.size(), 3u) << "polled while the other cycle ran";
  for (size_t i = 0; i + 2 < idle_wait.size(); ++i) EXPECT_TRUE(idle_wait[i] & PCH_SPI_SSFS_SCIP);
  EXPECT_EQ(idle_wait[idle_wait.size() - 2] & (PCH_SPI_SSFS_SCIP | PCH_SPI_SSFS_CDS), PCH_SPI_SSFS_CDS);
  EXPECT_EQ(clear.value & kSsfsClearBits, kSsfsClearBits);
  EXPECT_LT(clear.seq, first_faddr);
  EXPECT_LT(first_faddr, first_ssfc);
  EXPECT_EQ(m.Flash().Spi().Cycles().back().address, 0x1000u);
}

// A controller that never goes idle, or a cycle that never completes: each wait gives up after
// its read limit with EFI_DEVICE_ERROR, and a cycle that cannot start is not programmed.
TEST(SpiCycle, WaitsAreBoundedOnAControllerThatNeverAnswers) {
  {
    SCOPED_TRACE("SCIP stuck");
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.flash.spi.scip_stuck = {sim::CycleTrigger{}};
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    const uint64_t from = NextSeq(m);
    EXPECT_EQ(SpiCycleStart(0, 2, 0, FALSE, TRUE, TRUE), EFI_DEVICE_ERROR);
    EXPECT_EQ(AccessesSince(m, PCH_SPI_SSFS, from, "Read").size(), mSpiCycleWaitLimit);
    EXPECT_TRUE(AccessesSince(m, PCH_SPI_SSFS, from, "Write").empty()) << "no clear while it is busy";
    EXPECT_TRUE(AccessesSince(m, PCH_SPI_FADDR, from).empty());
    EXPECT_TRUE(AccessesSince(m, PCH_SPI_SSFC, from).empty());
    EXPECT_TRUE(m.Flash().Spi().Cycles().empty());
  }
  {
    SCOPED_TRACE("cycle never completes");
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.flash.spi.never_completes = {sim::CycleTrigger{}};
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    // The id arrived in FDATA0 but the done status never came: a cycle that did not end well
    // identifies nothing.
    EXPECT_EQ(flashtest::HintValue(m), 0u);
    const size_t cycles = m.Flash().Spi().Cycles().size();
    const uint64_t from = NextSeq(m);
    EXPECT_EQ(SpiCycleStart(0, 2, 0, FALSE, TRUE, TRUE), EFI_DEVICE_ERROR);
    EXPECT_EQ(m.Flash().Spi().Cycles().size(), cycles + 1) << "this one was started";
    // The idle wait's read and the read before its clear, then the done wait's reads up to its
    // limit.
    EXPECT_EQ(AccessesSince(m, PCH_SPI_SSFS, from, "Read16").size(), 2 + mSpiCycleWaitLimit);
  }
}

// Boards whose controller misbehaves on every cycle still boot to Resident, with nothing
// programmed past the failed id check.
TEST(SpiCycle, MisbehavingControllerBoardsBootResident) {
  struct Case {
    const char *board;
    uint32_t hint;
  } cases[] = {{"flash-spi-scip-stuck.toml", 2}, {"flash-spi-fcerr.toml", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.board);
    sim::BoardConfig board = flashtest::ShippedBoard(c.board);
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
    EXPECT_EQ(flashtest::HintValue(m), c.hint);
    EXPECT_TRUE(SpiWrites(m, PCH_SPI_LVSCC).empty());
    EXPECT_TRUE(SpiWrites(m, PCH_SPI_UVSCC).empty());
    EXPECT_EQ(m.Hw().lpc.BiosCntl(), board.hardware.lpc.bios_cntl);
    EXPECT_TRUE(m.Ctx().diags.All().empty());
  }
}

// BIOS_CNTL.SRC is cleared with the other bits written back as read, through the configuration
// window the live PCIEXBAR names.
TEST(SpiCycle, BiosControlSetupClearsOnlySrc) {
  struct Case {
    uint8_t before, after;
  } cases[] = {{0x0B, 0x03}, {0x2A, 0x22}, {0x03, 0x03}, {0x08, 0x00}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.before));
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.hardware.lpc.bios_cntl = c.before;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(m.Hw().lpc.BiosCntl(), c.after);
  }

  struct Window {
    uint32_t pciexbar;
    uint64_t bios_cntl;  // where BIOS_CNTL of 00:1F.0 sits in that window
  } windows[] = {{0xD0000001, 0xD00F80DC}, {0xF8000005, 0xF80F80DC}};  // 256 MiB, 64 MiB
  for (const Window &w : windows) {
    SCOPED_TRACE(testing::Message() << std::hex << w.pciexbar);
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.hardware.pci.pciexbar = w.pciexbar;
    board.hardware.pci.ecam_fixed_base = 0xE0000000;  // where the driver reads PCIEXBAR itself
    board.hardware.lpc.bios_cntl = 0x0B;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(m.Hw().lpc.BiosCntl(), 0x03);
    size_t at_live_window = 0;
    for (const auto *r : m.Ctx().trace.Select("mmio", "Write8")) at_live_window += r->U("address") == w.bios_cntl;
    EXPECT_EQ(at_live_window, 1u);
  }
}

}  // namespace
