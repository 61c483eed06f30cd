// The access library's operations as the hardware sees them: which accesses each one makes, in
// which order, with which values, and what it returns.
#include <gtest/gtest.h>

#include "HardwareModel/HardwareTestRig.h"
#include "Library/HardwareAccessLib.h"

namespace sim {
namespace {

using test::HardwareLines;
using test::HardwareRig;
using Lines = std::vector<std::string>;

// The address has the ECAM layout: 0xF8047 is bus 0, device 0x1F, function 0, register 0x47.
// Shifting the bus/device/function part right by 4 and dropping the low two register bits gives
// 0x8000F844; the dropped bits (3) pick data port 0xCFC + 3. ACPI_CNTL is set to 0x80 so that a
// read of lane 0 by mistake would return 0x80 instead of 0x00.
TEST(PciCfgPortTest, Read8OfRegister47SelectsDword44AndReadsPortCff) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  HardwareRig rig(cfg);
  EXPECT_EQ(PciCfgRead8(0xF8047), 0x00);
  EXPECT_EQ(HardwareLines(rig.ctx.trace),
            (Lines{"ReadFlags -> 202", "Cli", "In32 CF8 -> 0", "Out32 CF8 <- 8000F844", "In8 CFF -> 0",
                   "Out32 CF8 <- 0", "Sti"}))
      << "InterruptsEnabled reads RFLAGS once before the CLI; the restore is an STI";
}

// The result is 64 bits wide so that 8-bit and 16-bit operations fit one table; narrower return
// values are zero-extended before the comparison.
struct PortCase {
  const char *name;
  std::function<uint64_t()> op;
  const char *config_address;  // what is written to CONFIG_ADDRESS
  // A read-modify-write makes two data accesses, which are written here joined by "; ".
  const char *data_access;     // the one access on CONFIG_DATA
  uint64_t result;
};

class PciCfgPortCaseTest : public ::testing::TestWithParam<PortCase> {};

// The default board's LPC bridge: PMBASE 0x00000401, ACPI_CNTL 0x00.
TEST_P(PciCfgPortCaseTest, SelectsTheDwordAndTheByteLane) {
  const PortCase &c = GetParam();
  // The operation takes no rig argument: the library reaches the machine that is bound, so the rig
  // has to exist before c.op() runs.
  HardwareRig rig;
  EXPECT_EQ(c.op(), c.result);
  Lines lines = HardwareLines(rig.ctx.trace);
  // ReadFlags, Cli, In32 CF8, Out32 CF8, data access(es), Out32 CF8, Sti.
  ASSERT_GE(lines.size(), 7u);
  // Index 3 follows ReadFlags, Cli and the In32 that saves the old CONFIG_ADDRESS.
  EXPECT_EQ(lines[3], std::string("Out32 CF8 <- ") + c.config_address);
  std::string data;
  // The last two lines, the restore of CONFIG_ADDRESS and the Sti, are left out. A plain read
  // gives 7 lines and one data access; PciCfgOr8 gives 8 lines, so indexes 4 and 5 are joined.
  for (size_t i = 4; i + 2 < lines.size(); ++i) data += (data.empty() ? "" : "; ") + lines[i];
  EXPECT_EQ(data, c.data_access);
}

// For 16-bit operations bit 0 of the address is ignored and bit 1 picks the port: 0xF8041 uses
// 0xCFC, 0xF8043 uses 0xCFE. Register 0x140 folds onto 0x40. Bus 5, device 2, function 3, register
// 0x0E gives 0x50000 + 0x1000 + 0x300 + 0x0C with the enable bit, on lane 2; no function answers
// there, hence 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Lanes, PciCfgPortCaseTest,
    ::testing::Values(
        PortCase{"Read8Lane0", [] { return PciCfgRead8(0xF8040); }, "8000F840", "In8 CFC -> 1", 0x01},
        PortCase{"Read8Lane1", [] { return PciCfgRead8(0xF8041); }, "8000F840", "In8 CFD -> 4", 0x04},
        PortCase{"Read16OddUsesEvenBelow", [] { return PciCfgRead16(0xF8041); }, "8000F840",
                 "In16 CFC -> 401", 0x0401},
        PortCase{"Read16Lane2", [] { return PciCfgRead16(0xF8043); }, "8000F840", "In16 CFE -> 0", 0},
        PortCase{"Or8Lane1", [] { return PciCfgOr8(0xF8045, 0x80); }, "8000F844",
                 "In8 CFD -> 0; Out8 CFD <- 80", 0x80},
        PortCase{"Write16Lane2", [] { return PciCfgWrite16(0xF80F2, 0xFEC0); }, "8000F8F0",
                 "Out16 CFE <- FEC0", 0xFEC0},
        PortCase{"Register144LosesBits8To11", [] { return PciCfgRead16(0xF8140); }, "8000F840",
                 "In16 CFC -> 401", 0x0401},
        PortCase{"AddressBits28UpIgnored", [] { return PciCfgRead8(0x7F00F8040ull); }, "8000F840",
                 "In8 CFC -> 1", 0x01},
        PortCase{"Bus5Device2Function3", [] { return PciCfgRead8(PCI_CFG_ADDRESS_OF(5, 2, 3, 0x0E)); },
                 "8005130C", "In8 CFE -> FF", 0xFF}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PciCfgPortTest, ConfigAddressAndInterruptFlagComeBackAsTheyWere) {
  // One operation of each kind. The two that write put back what the register holds by default, an
  // OR with 0 and PMBASE 0x0401, so only the latch and the interrupt flag are in question.
  const std::function<void()> ops[] = {
      [] { PciCfgRead8(0xF8044); },
      [] { PciCfgOr8(0xF80DC, 0x00); },
      [] { PciCfgRead16(0xF8040); },
      [] { PciCfgWrite16(0xF8040, 0x0401); },
  };
  for (bool enabled : {true, false}) {
    // Both values survive the latch's mask (bits 30:24 and 1:0 are not stored); a value outside it
    // could not be compared after the restore. The first one also has the enable bit clear.
    for (uint32_t before : {0x00000000u, 0x80000810u}) {
      for (const auto &op : ops) {
        HardwareConfig cfg;
        cfg.cpu.interrupts_enabled = enabled;
        HardwareRig rig(cfg);
        PortOut32(0xCF8, before);
        op();
        EXPECT_EQ(rig.hw.pci.ConfigAddress(), before);
        EXPECT_EQ(rig.hw.cpu.InterruptsEnabled(), enabled);
        // The flag is set explicitly either way; interrupts are off across the sequence.
        EXPECT_EQ(rig.ctx.trace.Ops("cpu").back(), (enabled ? sim::event::kSti : sim::event::kCli).op);
      }
    }
  }
}

TEST(PciCfgPortTest, Register100AndUpReachBitsThePortLosesOnlyThroughEcam) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  HardwareRig rig(cfg);
  EXPECT_EQ(PciCfgRead8(0xF8144), 0x80);        // register 0x44
  EXPECT_EQ(PcieCfgRead32(0xF8144), 0x00000000u);  // extended register 0x144
  // Register 0x44 fits both mechanisms, and here ECAM gives the same 0x80 as the port read.
  EXPECT_EQ(PcieCfgRead32(0xF8044), 0x00000080u);
}

TEST(PcieCfgTest, OneLoadAtTheFixedBasePlusTheUnmaskedAddress) {
  HardwareRig rig;
  // Offset 0x60 of 00:00.0 is PCIEXBAR itself, so the value read is the default window's own base
  // with its enable bit.
  EXPECT_EQ(PcieCfgRead32(0x60), 0xE0000001u);
  // If the address were cut to 28 bits, this would read 0xE0000060 again and return 0xE0000001.
  EXPECT_EQ(PcieCfgRead32(0x10000060), 0xFFFFFFFFu);  // 0xF0000060: nothing decodes there
  EXPECT_EQ(HardwareLines(rig.ctx.trace),
            (Lines{"Read32 E0000060 -> E0000001", "Read32 F0000060 -> FFFFFFFF"}));
}

TEST(MmioTest, EachOperationIsOneAccessOfItsWidth) {
  HardwareRig rig;  // the LPC bridge's registers through ECAM
  const uint64_t rcba = 0xE00F80F0;
  EXPECT_EQ(MmioLoad8(rcba + 1), 0xC0);
  EXPECT_EQ(MmioLoad16(rcba + 2), 0xFED1);
  EXPECT_EQ(MmioLoad32(rcba), 0xFED1C001u);
  // The low byte carries RCBA's enable bit, so this store turns the window off; byte 1 keeps its
  // 0xC0.
  EXPECT_EQ(MmioStore8(rcba, 0x00), 0x00);
  EXPECT_EQ(MmioStore16(rcba + 2, 0xFFFF), 0xFFFF);       // returns what it wrote,
  EXPECT_EQ(MmioStore32(0xE00F8000, 0x12345678), 0x12345678u);  // not what reads back
  EXPECT_EQ(MmioAndOr8(0xE00F80DC, 0xF3, 0x01), 0x01);      // BIOS_CNTL 0x08: SRC cleared, BIOSWE set
  EXPECT_EQ(HardwareLines(rig.ctx.trace),
            (Lines{"Read8 E00F80F1 -> C0", "Read16 E00F80F2 -> FED1", "Read32 E00F80F0 -> FED1C001",
                   "Write8 E00F80F0 <- 0", "Write16 E00F80F2 <- FFFF", "Write32 E00F8000 <- 12345678",
                   "Read8 E00F80DC -> 8", "Write8 E00F80DC <- 1"}));
  // The stores left 0xFFFFC000: upper half 0xFFFF, byte 1 still 0xC0, enable clear.
  EXPECT_EQ(rig.hw.lpc.Rcba(), 0xFFFFC000u);
}

TEST(PortTest, WritesReturnTheValueWrittenNotAReadBack) {
  HardwareRig rig;
  EXPECT_EQ(PortOut8(0x1234, 0x5A), 0x5A);  // floating
  EXPECT_EQ(PortOut16(0x1234, 0xBEEF), 0xBEEF);
  EXPECT_EQ(PortOut32(0x1234, 0xCAFEF00D), 0xCAFEF00Du);
  EXPECT_EQ(PciCfgWrite16(0xF8040, 0xFFFF), 0xFFFF);
  // PMBASE keeps bits 15:7 of the write and bit 0 reads 1, so 0xFFFF comes back as 0xFF81.
  EXPECT_EQ(PciCfgRead16(0xF8040), 0xFF81);
  // The return value is the computed 0x86 | 0x01, although the register does not take it.
  EXPECT_EQ(PciCfgOr8(0xF8000, 0x01), 0x87);  // vendor ID byte 0x86 is read-only
  EXPECT_EQ(PciCfgRead8(0xF8000), 0x86);
  EXPECT_EQ(PortIn8(0x1234), 0xFF);
  EXPECT_EQ(PortIn16(0x1234), 0xFFFF);
  EXPECT_EQ(PortIn32(0x1234), 0xFFFFFFFFu);
}

TEST(PortTest, PortOr8IsARead8ThenAWrite8OfThePort) {
  HardwareRig rig;
  PortOut8(0x80, 0x10);
  EXPECT_EQ(PortOr8(0xFFFF0080ull, 0x03), 0x13);  // only the low 16 bits select the port
  EXPECT_EQ(HardwareLines(rig.ctx.trace), (Lines{"Out8 80 <- 10", "In8 80 -> 10", "Out8 80 <- 13"}));
}

TEST(PostCodeTest, Emit41WritesPort80AsAWordThenCmosIndex6F) {
  HardwareRig rig;
  EXPECT_TRUE(PostCodeEnabled());
  EXPECT_EQ(PostCodeEmit(0x41), 0x41u);
  EXPECT_EQ(HardwareLines(rig.ctx.trace), (Lines{"Out16 80 <- 41", "Out8 72 <- 6F", "Out8 73 <- 41"}));
  // A word write to port 0x80 also covers port 0x81, so the code 0x41 puts 0x00 there.
  EXPECT_EQ(rig.hw.post_codes.Latch80(), 0x41);
  EXPECT_EQ(rig.hw.post_codes.Latch81(), 0x00);
  EXPECT_EQ(rig.hw.cmos.Byte(0x6F), 0x41);
  EXPECT_EQ(PostCodeEmit(0xABCD1234u), 0xABCD1234u);  // returns the code; ports get its low bits
  EXPECT_EQ(rig.hw.post_codes.Latch81(), 0x12);
  EXPECT_EQ(rig.hw.cmos.Byte(0x6F), 0x34);
}

TEST(ProcessorTest, TscPauseAndFlagsAreOneInstructionEach) {
  HardwareConfig cfg;
  cfg.cpu.tsc_hz = 1'000'000'000'000ull / 1000;  // one tick per nanosecond
  HardwareRig rig(cfg);
  // 5'000'000 ps are 5'000 ticks at this rate; the cost of the RDTSC is added before the counter
  // is sampled.
  rig.ctx.clock.Advance(5'000'000);
  EXPECT_EQ(TscRead(), 5'010u);  // the RDTSC itself costs 10 ns on the default timing
  SpinPause();
  EXPECT_EQ(CpuReadFlags(), 0x202u);
  EXPECT_TRUE(InterruptsEnabled());
  InterruptsDisable();
  EXPECT_FALSE(InterruptsEnabled());
  // Interrupts are already off, so the saved state is FALSE, yet a Cli is still issued.
  EXPECT_FALSE(InterruptsSaveAndDisable());
  EXPECT_TRUE(InterruptsRestore(TRUE));
  InterruptsEnable();
  // SaveAndDisable accounts for the fourth ReadFlags and second Cli; Restore(TRUE) and Enable give
  // one Sti each, without reading the flags first.
  EXPECT_EQ(rig.ctx.trace.Ops("cpu"),
            (Lines{"Rdtsc", "Pause", "ReadFlags", "ReadFlags", "Cli", "ReadFlags", "ReadFlags", "Cli", "Sti",
                   "Sti"}));
}

TEST(ProcessorTest, MulU64ByU32KeepsTheLow64BitsAndZeroExtends) {
  struct {
    UINT64 a;
    UINT32 b;
    UINT64 product;
  } cases[] = {
      {3, 1000, 3000},
      {0xFFFFFFFFFFFFFFFFull, 2, 0xFFFFFFFFFFFFFFFEull},
      {0x0000000100000000ull, 0xFFFFFFFFu, 0xFFFFFFFF00000000ull},  // no sign extension
      {0x4000000000000000ull, 4, 0},
      {2'400'000ull, 1000, 2'400'000'000ull},
  };
  // Overflow drops the bits above 63: 2^62 times 4 is 2^64, which leaves 0.
  for (const auto &c : cases) EXPECT_EQ(MulU64ByU32(c.a, c.b), c.product) << c.a << " * " << c.b;
}

// No rig is built here, and the result depends on no earlier rig still being bound. Reads give
// ones in the width of the access, while a write still returns its value.
TEST(HostBackEndTest, WithNoMachineBoundTheBusFloats) {
  EXPECT_EQ(PortIn32(0xCF8), 0xFFFFFFFFu);
  EXPECT_EQ(MmioLoad16(0xE0000000), 0xFFFF);
  EXPECT_EQ(PortOut8(0x80, 1), 1);
}

}  // namespace
}  // namespace sim
