// The hardware model on its own: the bus, the PCI host, the bridges' registers, the PM timer,
// the processor, port 0x80 and CMOS, driven through the bus as the processor would.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "Hardware/FlashBoard.h"
#include "HardwareModel/HardwareTestRig.h"
#include "Library/HardwareAccessLib.h"

namespace sim {
namespace {

using test::HardwareRig;

// The simulated clock counts picoseconds.
constexpr uint64_t kSecondPs = 1'000'000'000'000ull;

// bdf_reg is already in CONFIG_ADDRESS layout, not an ECAM offset: bus in bits 23:16, device in
// 15:11, function in 10:8, register in 7:2. Register 0x40 of 00:1F.0 is 0xF840 here and 0xF8040 in
// ECAM.
void SelectConfig(Bus &bus, uint32_t bdf_reg) { bus.PortWrite(0xCF8, 4, 0x80000000u | bdf_reg); }

TEST(PciHostTest, ConfigAddressHoldsOnlyEnableAndAddressBitsAndAnswersDwordsOnly) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  bus.PortWrite(0xCF8, 4, 0xFFFFFFFF);
  // Bits 30:24 and 1:0 are not stored, so 0xFFFFFFFF reads back as 0x80FFFFFC.
  EXPECT_EQ(bus.PortRead(0xCF8, 4), 0x80FFFFFCu);
  // Byte and word accesses at 0xCF8-0xCFB are other chipset registers: they float here.
  bus.PortWrite(0xCF8, 1, 0x00);
  bus.PortWrite(0xCFA, 2, 0x0000);
  EXPECT_EQ(bus.PortRead(0xCF9, 1), 0xFFu);
  EXPECT_EQ(rig.hw.pci.ConfigAddress(), 0x80FFFFFCu);
  // The last record is the byte read at 0xCF9, because ConfigAddress() looks at the model without
  // a bus access.
  EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "none");
}

TEST(PciHostTest, ConfigDataFloatsWhileTheEnableBitIsClear) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  bus.PortWrite(0xCF8, 4, 0x0000F840);  // LPC PMBASE, enable clear
  EXPECT_EQ(bus.PortRead(0xCFC, 4), 0xFFFFFFFFu);
  bus.PortWrite(0xCFC, 2, 0x1800);
  // Had the write got through, PMBASE would now hold 0x1801.
  EXPECT_EQ(rig.hw.lpc.Pmbase(), 0x0401);
  // The same dword with the enable bit set: now the data port answers with the untouched value.
  SelectConfig(bus, 0xF840);
  EXPECT_EQ(bus.PortRead(0xCFC, 4), 0x00000401u);
}

TEST(PciHostTest, ByteLanesReachTheLatchedDwordPlusTheLaneOffset) {
  HardwareConfig cfg;
  cfg.lpc.rcba = 0xFED1C001;
  HardwareRig rig(cfg);
  Bus &bus = rig.hw.bus;
  SelectConfig(bus, 0xF8F0);  // RCBA dword
  // The lanes run from the low byte up: 0xFED1C001 gives 01, C0, D1, FE.
  EXPECT_EQ(bus.PortRead(0xCFC, 1), 0x01u);
  EXPECT_EQ(bus.PortRead(0xCFD, 1), 0xC0u);
  EXPECT_EQ(bus.PortRead(0xCFE, 1), 0xD1u);
  EXPECT_EQ(bus.PortRead(0xCFF, 1), 0xFEu);
  EXPECT_EQ(bus.PortRead(0xCFE, 2), 0xFED1u);
  // A word at lane 1 takes bytes 1 and 2 of the dword, here 0xC0 and 0xD1.
  EXPECT_EQ(bus.PortRead(0xCFD, 2), 0xD1C0u);
  // Bytes past 0xCFF belong to no register of the dword.
  EXPECT_EQ(bus.PortRead(0xCFE, 4), 0xFFFFFED1u);
  // A word write at lane 2 changes only bytes 2-3.
  bus.PortWrite(0xCFE, 2, 0xFEC0);
  // The lower half 0xC001, with the enable bit, is untouched by the word write.
  EXPECT_EQ(rig.hw.lpc.Rcba(), 0xFEC0C001u);
}

TEST(PciHostTest, AbsentFunctionsReadAllOnesOnBothMechanisms) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  // Device 1 shifted left by 11 is 0x0800.
  SelectConfig(bus, 0x0800);  // 00:01.0
  EXPECT_EQ(bus.PortRead(0xCFC, 4), 0xFFFFFFFFu);
  SelectConfig(bus, 0x01F800);  // 01:1F.0
  EXPECT_EQ(bus.PortRead(0xCFC, 2), 0xFFFFu);
  // ECAM gives 1 MiB to a bus and 4 KiB to a function, so 0x100000 past the base is bus 1 and
  // 0xF9000 is function 1 of device 0x1F.
  EXPECT_EQ(bus.MemoryRead(0xE0100000, 4), 0xFFFFFFFFu);  // bus 1, 00.0
  EXPECT_EQ(bus.MemoryRead(0xE00F9000, 4), 0xFFFFFFFFu);  // 00:1F.1
  EXPECT_EQ(bus.MemoryRead(0xE00F8000, 4), 0x1C448086u);  // 00:1F.0 is there
  EXPECT_EQ(bus.MemoryRead(0xE0000000, 4), 0x01008086u);  // and 00:00.0
}

TEST(PciHostTest, EcamReachesTwelveRegisterBitsThePortMechanismEight) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  HardwareRig rig(cfg);
  Bus &bus = rig.hw.bus;
  EXPECT_EQ(bus.MemoryRead(0xE00F8044, 1), 0x80u);
  EXPECT_EQ(bus.MemoryRead(0xE00F8144, 1), 0x00u);  // extended space: a different register
  // Nothing in the extended space takes a write, and a write there reaches no register below.
  bus.MemoryWrite(0xE00F8144, 1, 0x7F);
  bus.MemoryWrite(0xE00F8FFC, 4, 0xFFFFFFFF);
  EXPECT_EQ(bus.MemoryRead(0xE00F8144, 1), 0x00u);
  EXPECT_EQ(bus.MemoryRead(0xE00F8FFC, 4), 0x00u);
  EXPECT_EQ(bus.MemoryRead(0xE00F8044, 1), 0x80u);
  EXPECT_EQ(bus.MemoryRead(0xE00F80FC, 4), 0x00u);
  // CONFIG_ADDRESS has no room for register bits 11:8.
  bus.PortWrite(0xCF8, 4, 0x80000000u | 0xF800u | 0x144u);
  EXPECT_EQ(rig.hw.pci.ConfigAddress(), 0x8000F944u);  // bit 8 lands in the function field
  SelectConfig(bus, 0xF844);
  EXPECT_EQ(bus.PortRead(0xCFC, 1), 0x80u);
}

TEST(PciHostTest, EcamFollowsPciexbarAsItIsWritten) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  // The write goes through the window it moves, so the next access has to use the new base.
  bus.MemoryWrite(0xE0000060, 4, 0xF0000001);
  EXPECT_EQ(bus.MemoryRead(0xE0000000, 4), 0xFFFFFFFFu);
  EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "none");
  EXPECT_EQ(bus.MemoryRead(0xF0000060, 4), 0xF0000001u);
  // With the window gone, PCIEXBAR can be reached only through 0xCF8/0xCFC, which the following
  // steps use to bring it back.
  bus.MemoryWrite(0xF0000060, 4, 0xF0000000);  // enable off: no window at all
  EXPECT_EQ(bus.MemoryRead(0xF0000060, 4), 0xFFFFFFFFu);
  SelectConfig(bus, 0x60);
  EXPECT_EQ(bus.PortRead(0xCFC, 4), 0xF0000000u);
  bus.PortWrite(0xCFC, 4, 0xE0000001);
  EXPECT_EQ(bus.MemoryRead(0xE0000060, 4), 0xE0000001u);
  SelectConfig(bus, 0x64);  // base bits 38:32
  bus.PortWrite(0xCFC, 4, 0x1);
  // The base is now 0x1E0000000: the high dword supplies bit 32, while the low dword still reads
  // 0xE0000001.
  EXPECT_EQ(bus.MemoryRead(0x1E0000060, 4), 0xE0000001u);
}

// LENGTH sizes the window and decides which base bits exist; a reserved LENGTH decodes nothing.
TEST(PciHostTest, EcamWindowHasTheSizePciexbarLengthSelects) {
  struct Case {
    uint32_t pciexbar;
    uint64_t base, size;
  } cases[] = {
      {0xE0000001, 0xE0000000, 256ull << 20},
      {0xE8000003, 0xE8000000, 128ull << 20},
      {0xF8000005, 0xF8000000, 64ull << 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pciexbar);
    HardwareConfig cfg;
    cfg.pci.pciexbar = c.pciexbar;
    // A value other than the default 0x08, so reading 0x0B back shows that the window reached this
    // rig's bridge.
    cfg.lpc.bios_cntl = 0x0B;
    HardwareRig rig(cfg);
    Bus &bus = rig.hw.bus;
    EXPECT_EQ(rig.hw.host_bridge.EcamWindow().base, c.base);
    EXPECT_EQ(rig.hw.host_bridge.EcamWindow().size, c.size);
    EXPECT_EQ(bus.MemoryRead(c.base + 0xF80DC, 1), 0x0Bu) << "BIOS_CNTL of 00:1F.0";
    EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "ecam");
    // For the 128 MiB window at 0xE8000000 this is 0xF0000000, one byte past the end.
    bus.MemoryRead(c.base + c.size, 4);  // the first bus past the window
    EXPECT_NE(rig.ctx.trace.Records().back().S("decode"), "ecam");
  }

  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  // The 64 MiB code goes in together with a base that uses bits 27:26, which this LENGTH makes
  // available.
  bus.MemoryWrite(0xE0000060, 4, 0xDC000005);  // 64 MiB at 0xDC000000
  EXPECT_EQ(bus.MemoryRead(0xDC000060, 4), 0xDC000005u);
  bus.MemoryWrite(0xDC000060, 1, 0x01);  // back to 256 MiB: bits 27:26 become mask bits
  // Only the low byte was written, yet the base dropped from 0xDC000000 to 0xD0000000: the new
  // LENGTH masks the stored bits too.
  EXPECT_EQ(rig.hw.host_bridge.Pciexbar(), 0xD0000001u);
  EXPECT_EQ(bus.MemoryRead(0xD0000060, 4), 0xD0000001u);
  bus.MemoryWrite(0xD0000060, 1, 0x07);  // reserved LENGTH
  // The enable bit is still set here; the reserved LENGTH alone reduces the window to size 0.
  EXPECT_EQ(rig.hw.host_bridge.EcamWindow().size, 0u);
  EXPECT_EQ(bus.MemoryRead(0xD0000060, 4), 0xFFFFFFFFu);
}

TEST(PciHostTest, FixedWindowStaysWherePciexbarMovedAway) {
  HardwareConfig cfg;
  cfg.pci.pciexbar = 0xF0000001;
  cfg.pci.ecam_fixed_base = 0xE0000000;
  HardwareRig rig(cfg);
  Bus &bus = rig.hw.bus;
  // Both windows lead to the same register, so the data cannot tell them apart and the decode name
  // is checked as well. PcieCfgRead32 loads from 0xE0000000 whatever PCIEXBAR holds, so it needs
  // this second window when PCIEXBAR points elsewhere.
  EXPECT_EQ(bus.MemoryRead(0xE0000060, 4), 0xF0000001u);
  EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "ecam-fixed");
  EXPECT_EQ(bus.MemoryRead(0xF0000060, 4), 0xF0000001u);
  EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "ecam");
}

TEST(PciHostTest, FixedWindowAtPciexbarsBaseIsNoConflict) {
  HardwareConfig cfg;
  cfg.pci.ecam_fixed_base = 0xE0000000;
  HardwareRig rig(cfg);
  EXPECT_EQ(rig.hw.bus.MemoryRead(0xE0000000, 4), 0x01008086u);
  // Two windows over the same addresses would otherwise look like two devices answering one
  // access, which the bus reports as a decode conflict.
  EXPECT_TRUE(rig.ctx.diags.Empty());
}

struct MaskCase {
  const char *name;
  uint32_t ecam;      // ECAM offset of the register
  unsigned width;
  uint64_t written;
  // What the same lane returns after the write, with read-only and reserved bits in place.
  uint64_t reads;
};

class RegisterMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RegisterMaskTest, ReadOnlyBitsStayAsTheyAre) {
  const MaskCase &c = GetParam();
  HardwareConfig cfg;
  cfg.lpc.bios_cntl = 0x18;  // TSS strapped, SRC = 10b
  HardwareRig rig(cfg);
  // Through CONFIG_ADDRESS/CONFIG_DATA: a PCIEXBAR write must not move the path it is read by.
  Bus &bus = rig.hw.bus;
  // Turns the ECAM offset into CONFIG_ADDRESS layout: 0xF80DC becomes 0xF800 | 0xDC = 0xF8DC. The
  // masks drop the bus and register bits 11:8, so table entries must lie on bus 0 below register
  // 0x100.
  uint32_t latch = ((c.ecam & 0xFF000) >> 4) | (c.ecam & 0xFC);
  SelectConfig(bus, latch);
  // The low two bits pick the lane, e.g. 0xF800E goes to port 0xCFE.
  bus.PortWrite(static_cast<uint16_t>(0xCFC + (c.ecam & 3)), c.width, c.written);
  EXPECT_EQ(bus.PortRead(static_cast<uint16_t>(0xCFC + (c.ecam & 3)), c.width), c.reads);
}

// Writing 0 to BIOS_CNTL, which starts at 0x18, clears SRC but leaves the strapped bit 4, hence
// 0x10; writing 0xFF loses bits 7:6. For PCIEXBAR the LENGTH written in the same access decides
// the base mask: 0xFFFFFFFB selects 128 MiB and keeps bit 27, giving 0xF8000003, while the
// reserved code keeps only bits 31:28.
INSTANTIATE_TEST_SUITE_P(
    Bridges, RegisterMaskTest,
    ::testing::Values(
        MaskCase{"LpcIds", 0xF8000, 4, 0, 0x1C448086},
        MaskCase{"PmbaseAllOnes", 0xF8040, 4, 0xFFFFFFFF, 0x0000FF81},
        MaskCase{"PmbaseLowBitsDropped", 0xF8040, 2, 0x1800, 0x1801},
        MaskCase{"AcpiCntl", 0xF8044, 1, 0xFF, 0x87},
        MaskCase{"BiosCntlTssReadOnly", 0xF80DC, 1, 0x00, 0x10},
        MaskCase{"BiosCntlReservedBits", 0xF80DC, 1, 0xFF, 0x3F},
        MaskCase{"Rcba", 0xF80F0, 4, 0xFFFFFFFF, 0xFFFFC001},
        MaskCase{"HostIds", 0x00000, 4, 0, 0x01008086},
        MaskCase{"PciexbarLengthReserved", 0x00060, 4, 0xFFFFFFFF, 0xF0000007},
        MaskCase{"Pciexbar256MiB", 0x00060, 4, 0xFFFFFFF9, 0xF0000001},
        MaskCase{"Pciexbar128MiB", 0x00060, 4, 0xFFFFFFFB, 0xF8000003},
        MaskCase{"Pciexbar64MiB", 0x00060, 4, 0xFFFFFFFD, 0xFC000005},
        MaskCase{"PciexbarHigh", 0x00064, 4, 0xFFFFFFFF, 0x0000007F},
        MaskCase{"LpcHeaderType", 0xF800E, 1, 0x00, 0x80}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LpcBridgeTest, BiosLockEnableAndSmmBwpStaySetOnceSet) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  // This also clears SRC, which the default 0x08 had set, so only the two lock bits can remain
  // after the next write.
  bus.MemoryWrite(0xE00F80DC, 1, 0x23);  // BIOSWE, BLE, SMM_BWP
  bus.MemoryWrite(0xE00F80DC, 1, 0x00);
  EXPECT_EQ(rig.hw.lpc.BiosCntl(), 0x22);  // BIOSWE clears, the locks do not
}

TEST(LpcBridgeTest, RcbaWindowFollowsTheRegister) {
  HardwareRig rig;
  EXPECT_EQ(rig.hw.lpc.RcbaWindow().base, 0xFED1C000u);
  EXPECT_EQ(rig.hw.lpc.RcbaWindow().size, 0x4000u);
  rig.hw.bus.MemoryWrite(0xE00F80F0, 4, 0xFED1C000);
  // Only the enable bit was cleared; a disabled window is reported with size 0, as for ECAM.
  EXPECT_EQ(rig.hw.lpc.RcbaWindow().size, 0u);
}

TEST(PmTimerTest, DecodedOnlyWhileAcpiEnIsSetAndWherePmbaseSays) {
  HardwareRig rig;  // PMBASE 0x0401, ACPI_EN clear
  Bus &bus = rig.hw.bus;
  // The timer sits at offset 8 of the ACPI range; bit 0 of PMBASE is not part of the address, so
  // 0x0401 puts it at 0x0408.
  EXPECT_EQ(bus.PortRead(0x0408, 4), 0xFFFFFFFFu);
  EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "none");
  bus.MemoryWrite(0xE00F8044, 1, 0x80);
  uint64_t t = bus.PortRead(0x0408, 4);
  EXPECT_EQ(rig.ctx.trace.Records().back().S("decode"), "acpi-io");
  // An exact comparison, so no tick may fall between the value the bus returned and this look at
  // the counter.
  EXPECT_EQ(t, rig.hw.pm_timer.Counter());
  bus.MemoryWrite(0xE00F8040, 2, 0x1800);  // PMBASE moves while decoded
  // The old address stops answering as soon as PMBASE is written; no second enable is needed.
  EXPECT_EQ(bus.PortRead(0x0408, 4), 0xFFFFFFFFu);
  t = bus.PortRead(0x1808, 4);
  EXPECT_EQ(t, rig.hw.pm_timer.Counter());
  bus.MemoryWrite(0xE00F8044, 1, 0x00);
  EXPECT_EQ(bus.PortRead(0x1808, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(rig.ctx.diags.Empty());
}

TEST(PmTimerTest, CountsAt3579545HzExactlyAndWrapsAt24Bits) {
  HardwareConfig cfg;
  cfg.pm_timer.start = 0xFFFFF0;
  HardwareRig rig(cfg);
  PmTimer &timer = rig.hw.pm_timer;
  EXPECT_EQ(timer.CounterAt(0), 0xFFFFF0u);
  EXPECT_EQ(timer.CounterAt(279'365), 0xFFFFF0u);  // one tick is 279365.2 ps
  EXPECT_EQ(timer.CounterAt(279'366), 0xFFFFF1u);
  EXPECT_EQ(timer.CounterAt(16 * 279'366), 0x000000u);
  EXPECT_EQ(timer.CounterAt(kSecondPs), (0xFFFFF0u + 3'579'545u) & 0xFFFFFFu);
  // No drift: an hour is exactly 3600 seconds of ticks.
  EXPECT_EQ(PmTimer::TicksAt(3600 * kSecondPs), 3600ull * 3'579'545ull);
  // The 64-bit product and the split into seconds and a remainder floor as the exact product
  // does, on both sides of where the product stops fitting and up to the top of the clock.
  constexpr uint64_t kLastFitting = UINT64_MAX / 3'579'545u;
  const uint64_t times[] = {1, 279'366, kSecondPs - 1, kSecondPs + 279'365, kLastFitting - 1, kLastFitting,
                            kLastFitting + 1, 7 * kSecondPs + 999'999'999'999, UINT64_MAX / 3, UINT64_MAX - 1,
                            UINT64_MAX};
  for (uint64_t t : times) {
    const auto exact = static_cast<uint64_t>(static_cast<unsigned __int128>(t) * 3'579'545u / kSecondPs);
    EXPECT_EQ(PmTimer::TicksAt(t), exact) << t;
  }
}

TEST(PmTimerTest, StoppedTimerHoldsItsValueAndResumesFromIt) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  cfg.pm_timer.stopped = true;
  cfg.pm_timer.start = 0x123456;
  HardwareRig rig(cfg);
  EXPECT_EQ(rig.hw.bus.PortRead(0x0408, 4), 0x123456u);
  rig.ctx.clock.Advance(kSecondPs);
  EXPECT_EQ(rig.hw.bus.PortRead(0x0408, 4), 0x123456u);
  // Counting goes on from the held value; the second spent stopped is not made up.
  rig.hw.pm_timer.SetStopped(false);
  rig.ctx.clock.Advance(kSecondPs);
  // The port reads take simulated time as well, hence the tolerance of one tick. The sum is
  // 4'772'591, far below the 24-bit wrap.
  EXPECT_NEAR(static_cast<double>(rig.hw.pm_timer.Counter()), 0x123456 + 3'579'545.0, 1.0);
}

// The PM timer's hardware fault points, each fired at the second read of PM1_TMR; a
// microsecond passes between reads. Read through the bus and through the driver's primitive (the
// TSC calibration's path, where the bus calls the timer directly): either way every read reaches
// all four points, whether a rule names one of them or none does.
TEST(PmTimerTest, InjectedFaultsChangeWhatLaterReadsGive) {
  const struct {
    const char *point;  // nullptr: no rule
    std::function<void(const std::vector<uint64_t> &)> check;
  } cases[] = {
      {nullptr, [](const auto &v) { EXPECT_LT(v[0], v[1]); EXPECT_LT(v[3], v[4]); }},
      {"pmtimer.Stopped", [](const auto &v) { EXPECT_EQ(v[1], v[2]); EXPECT_EQ(v[2], v[3]); }},
      {"pmtimer.Backwards",
       [](const auto &v) {
         const uint64_t back = (v[0] - v[1]) & 0xFFFFFF;
         EXPECT_LT(back, sim::PmTimer::kBackwardsJump) << "back, less the ticks passed";
         EXPECT_GT(back, sim::PmTimer::kBackwardsJump - 16);
         EXPECT_GT(v[3], v[2]) << "and running on";
       }},
      {"pmtimer.Alternating",
       [](const auto &v) {
         EXPECT_NE(v[1], v[2]);
         EXPECT_EQ(v[1], v[3]);
         EXPECT_EQ(v[2], v[4]);
       }},
      {"lpc.AcpiDecode", [](const auto &v) { EXPECT_EQ(v[1], 0xFFFFFFFFu); EXPECT_EQ(v[4], 0xFFFFFFFFu); }},
  };
  for (const bool primitive : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(fmt::format("{} through {}", c.point != nullptr ? c.point : "no rule",
                               primitive ? "PortIn32" : "Bus::PortRead"));
      HardwareConfig cfg;
      cfg.lpc.acpi_cntl = 0x80;
      HardwareRig rig(cfg);
      if (c.point != nullptr) rig.ctx.faults.Add({c.point, 2});
      std::vector<uint64_t> reads;
      for (int i = 0; i < 5; ++i) {
        rig.ctx.clock.Advance(1'000'000);
        reads.push_back(primitive ? PortIn32(0x0408) : rig.hw.bus.PortRead(0x0408, 4));
      }
      c.check(reads);
      for (const char *point : {"lpc.AcpiDecode", "pmtimer.Stopped", "pmtimer.Backwards", "pmtimer.Alternating"})
        EXPECT_EQ(rig.ctx.faults.Count(point), 5u) << point << " is consulted at every read";
    }
  }
}

// The hooks answer the usual PM1_TMR read and PAUSE inline and leave the rest to the bus and the
// processor: either way an access has the same effects, at the bounds of a run too (a bound's
// handler here only notes where it was called, and the run goes on).
TEST(PmTimerTest, ReadsAndPausesThroughTheHooksDoWhatTheFullPathDoes) {
  const struct Case {
    const char *what;
    uint64_t access_ps;  // of a port access and of a pause
    uint64_t call_limit;
    uint64_t time_limit_ps;
    bool trace_on;
    const char *first_stop;  // nullptr: no bound is met
    std::vector<TraceEvent> kept_off = {};
  } cases[] = {
      {"no bound near", 1000, UINT64_MAX, UINT64_MAX, false, nullptr},
      {"the trace on", 1000, UINT64_MAX, UINT64_MAX, true, nullptr},
      {"no time passing: the call limit", 0, 3, UINT64_MAX, false, "calls at step 1"},
      {"the time limit", 1000, UINT64_MAX, 7'500, false, "time at step 3"},
      {"the trace on, no time passing", 0, 3, UINT64_MAX, true, "calls at step 1"},
      {"the trace on, the time limit", 1000, UINT64_MAX, 7'500, true, "time at step 3"},
      {"both kept with the trace off", 1000, UINT64_MAX, UINT64_MAX, false, nullptr, {event::kIn32, event::kPause}},
      {"both kept with the trace off, the time limit", 1000, UINT64_MAX, 7'500, false, "time at step 3",
       {event::kIn32, event::kPause}},
  };
  struct Run : test::AccessEffects {
    uint64_t pauses = 0, reached = 0, dword_reads = 0;
  };
  const auto run = [](const Case &c, bool hooks) {
    HardwareConfig cfg;
    cfg.lpc.acpi_cntl = 0x80;
    cfg.timing.port_io_ps = c.access_ps;
    cfg.timing.pause_ps = c.access_ps;
    HardwareRig rig(cfg);
    rig.ctx.trace.Enable(c.trace_on);
    rig.ctx.trace.KeepWhenOff(c.kept_off);
    rig.ctx.trace.BeginSpan("calibration", "test");  // the records' depth is 1
    test::BoundStops stops;
    rig.ctx.trace.SetCallLimit(c.call_limit, test::BoundStops::Calls, &stops);
    rig.ctx.clock.SetLimit(c.time_limit_ps, test::BoundStops::Time, &stops);
    Run r;
    Cpu &cpu = rig.hw.cpu;
    for (; stops.step < 6; ++stops.step) {
      if (hooks) {
        r.values.push_back(PortIn32(0x0408));
        SpinPause();
      } else {
        r.values.push_back(rig.hw.bus.PortRead(0x0408, 4));
        cpu.PreemptionPoint();
        cpu.Pause();
        cpu.PreemptionPoint();
      }
    }
    r.Finish(rig.ctx, cpu, stops);
    r.pauses = cpu.PauseCount();
    r.reached = rig.ctx.faults.Count("pmtimer.Alternating");
    for (const auto &t : rig.hw.bus.PortDwordReads()) r.dword_reads += t.count;
    return r;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Run full = run(c, false);
    const Run hooked = run(c, true);
    test::ExpectSameEffects(hooked, full);
    EXPECT_EQ(std::tie(hooked.pauses, hooked.reached, hooked.dword_reads),
              std::tie(full.pauses, full.reached, full.dword_reads))
        << "pauses, fault point reached, dword reads";
    EXPECT_EQ(full.stops.empty() ? "none" : full.stops.front(), c.first_stop != nullptr ? c.first_stop : "none");
    EXPECT_EQ(full.reached, 6u);
    EXPECT_EQ(full.dword_reads, 6u);
    EXPECT_EQ(full.records.empty(), !c.trace_on && c.kept_off.empty()) << "records kept";
  }
}

// The hook answers a PM1_TMR read inline once the bus has noted that the port reads the timer,
// and the timer and the bounds of the run say the read is quiet; it makes a PAUSE inline while no
// bound is met. Both make their record there when it is kept. Each case changes one thing those
// depend on between the second and the third of four turns of a read and a pause, with the
// trace off, on, or keeping one of the two with the trace off: the turns after it must have what
// the full path gives them (a bus read, a pause, each with its preemption point), record for
// record, and differ from the turns with nothing changed, so each change shows.
TEST(PmTimerTest, AQuietReadSeesEveryChangeOfWhatMakesItQuiet) {
  struct Stops : test::BoundStops {
    bool in32_kept_off = false;  // as the run started
  };
  using Change = std::function<void(HardwareRig &, Stops &)>;
  static const uint64_t due_from_0 = 0;  // a firmware timer due from time 0 on
  const struct Case {
    const char *what;
    Change change;
  } cases[] = {
      {"the trace switched on, or off", [](HardwareRig &rig, Stops &) { rig.ctx.trace.Enable(!rig.ctx.trace.Enabled()); }},
      {"In32 kept with the trace off, or no longer",
       [](HardwareRig &rig, Stops &stops) {
         rig.ctx.trace.KeepWhenOff(stops.in32_kept_off ? std::vector<TraceEvent>{} : std::vector<TraceEvent>{event::kIn32});
       }},
      {"a rule stopping the timer", [](HardwareRig &rig, Stops &) { rig.ctx.faults.Add({"pmtimer.Stopped", 3}); }},
      {"a rule sending it back", [](HardwareRig &rig, Stops &) { rig.ctx.faults.Add({"pmtimer.Backwards", 3}); }},
      {"a rule making it alternate", [](HardwareRig &rig, Stops &) { rig.ctx.faults.Add({"pmtimer.Alternating", 3}); }},
      {"a rule dropping the decode", [](HardwareRig &rig, Stops &) { rig.ctx.faults.Add({"lpc.AcpiDecode", 3}); }},
      {"a rule for the last read", [](HardwareRig &rig, Stops &) { rig.ctx.faults.Add({"pmtimer.Stopped", 4}); }},
      // The fault fires at a read of the bus; the hooks' reads after it alternate all the same.
      {"the counter alternating, then restarted",
       [](HardwareRig &rig, Stops &) {
         rig.ctx.faults.Add({"pmtimer.Alternating", 3});
         rig.hw.bus.PortRead(0x0408, 4);
         rig.hw.pm_timer.SetStopped(false);
       }},
      {"the counter stopped", [](HardwareRig &rig, Stops &) { rig.hw.pm_timer.SetStopped(true); }},
      {"the counter stopped and restarted",
       [](HardwareRig &rig, Stops &) {
         rig.hw.pm_timer.SetStopped(true);
         rig.ctx.clock.Advance(kSecondPs);
         rig.hw.pm_timer.SetStopped(false);
       }},
      // Through ECAM, so no port access decodes in between.
      {"PMBASE moved", [](HardwareRig &rig, Stops &) { rig.hw.bus.MemoryWrite(0xE00F8040, 4, 0x0500); }},
      {"ACPI_EN cleared", [](HardwareRig &rig, Stops &) { rig.hw.bus.MemoryWrite(0xE00F8044, 1, 0x00); }},
      // CONFIG_DATA, where an access costs another time than at the timer.
      {"a byte read of another port", [](HardwareRig &rig, Stops &) { rig.hw.bus.PortRead(0xCFC, 1); }},
      {"a dword read of another port", [](HardwareRig &rig, Stops &) { rig.hw.bus.PortRead(0xCFC, 4); }},
      {"a time limit before the next read",
       [](HardwareRig &rig, Stops &stops) {
         rig.ctx.clock.SetLimit(rig.ctx.clock.Now(), Stops::Time, static_cast<test::BoundStops *>(&stops));
       }},
      {"the read's time taken by a record, the call limit 0",
       [](HardwareRig &rig, Stops &stops) {
         const uint64_t now = rig.ctx.clock.Now();
         rig.ctx.clock.Reset();
         rig.ctx.clock.Advance(now - 1'000'000 - rig.hw.bus.Timing().port_io_ps);  // the read then ends at now
         rig.ctx.trace.SetCallLimit(0, Stops::Calls, static_cast<test::BoundStops *>(&stops));
       }},
      {"the clock set back before the counter's restart",
       [](HardwareRig &rig, Stops &) {
         rig.hw.pm_timer.SetStopped(true);
         rig.hw.pm_timer.SetStopped(false);
         rig.ctx.clock.Reset();
       }},
      {"past the first 5 s", [](HardwareRig &rig, Stops &) { rig.ctx.clock.Advance(6 * kSecondPs); }},
      {"a timer interrupt due",
       [](HardwareRig &rig, Stops &) { rig.hw.cpu.AttachTimerInterrupts(due_from_0, [] { return true; }, [] {}); }},
  };
  // How the trace starts: a quiet read or pause then skips its record, makes it, or makes it as
  // one kept with the trace off.
  const struct Mode {
    const char *what;
    bool on;
    std::vector<TraceEvent> kept_off;
  } modes[] = {
      {"the trace off", false, {}},
      {"the trace on", true, {}},
      {"In32 kept with the trace off", false, {event::kIn32}},
      {"Pause kept with the trace off", false, {event::kPause}},
  };
  struct Run : test::AccessEffects {
    std::vector<std::string> reached, tallies;
    uint64_t pauses = 0;
    bool operator==(const Run &) const = default;
  };
  const auto run = [](const Mode &mode, const Change &change, bool hooks) {
    HardwareConfig cfg;
    cfg.lpc.acpi_cntl = 0x80;
    HardwareRig rig(cfg);
    rig.ctx.trace.Enable(mode.on);
    rig.ctx.trace.KeepWhenOff(mode.kept_off);
    rig.ctx.trace.BeginSpan("calibration", "test");  // the records' depth is 1
    Stops stops;
    stops.in32_kept_off = !mode.kept_off.empty() && mode.kept_off.front().op == event::kIn32.op;
    Run r;
    for (; stops.step < 4; ++stops.step) {
      if (stops.step == 2) change(rig, stops);
      rig.ctx.clock.Advance(1'000'000);
      if (hooks) {
        r.values.push_back(PortIn32(0x0408));
        SpinPause();
      } else {
        r.values.push_back(rig.hw.bus.PortRead(0x0408, 4));
        rig.hw.cpu.PreemptionPoint();
        rig.hw.cpu.Pause();
        rig.hw.cpu.PreemptionPoint();
      }
    }
    r.Finish(rig.ctx, rig.hw.cpu, stops);
    for (const FaultCount &c : rig.ctx.faults.Reached()) r.reached.push_back(fmt::format("{} {}", c.point, c.count));
    for (const auto &t : rig.hw.bus.PortDwordReads())
      r.tallies.push_back(fmt::format("{:X} {}{}", t.port, t.count, t.floated ? " floated" : ""));
    r.pauses = rig.hw.cpu.PauseCount();
    return r;
  };
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.what);
    const Change none = [](HardwareRig &, Stops &) {};
    const Run unchanged = run(mode, none, true);
    EXPECT_TRUE(unchanged == run(mode, none, false));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const Run full = run(mode, c.change, false);
      const Run hooked = run(mode, c.change, true);
      test::ExpectSameEffects(hooked, full);
      EXPECT_EQ(hooked.reached, full.reached);
      EXPECT_EQ(hooked.tallies, full.tallies);
      EXPECT_EQ(hooked.pauses, full.pauses);
      EXPECT_FALSE(full == unchanged) << "the change shows in the turns after it";
    }
  }
}

// The hook answers a 16-bit read of an SPI status word inline while the controller, the trace
// and the bounds of the run say it is quiet. A JEDEC ID cycle runs through sixteen polls of SSFS
// (it ends at the eleventh); each case changes one thing before the fourth poll, and the polls
// must have what the full path (a bus read and a preemption point) gives them.
TEST(SpiStatusPollTest, APollThroughTheHookDoesWhatTheFullPathDoes) {
  using Stops = test::BoundStops;
  struct Rig {
    Context ctx;
    Hardware hw{ctx, HardwareConfig{}};
    FlashConfig config;
    FlashHardware flash{ctx, config, hw.bus, hw.lpc, hw.config.timing};
    HostBusBinding binding{hw};
    uint64_t spibar = (hw.config.lpc.rcba & ~1u) + 0x3800;
  };
  using Change = std::function<void(Rig &, Stops &)>;
  static const uint64_t due_from_0 = 0;
  const struct Case {
    const char *what;
    Change change;
  } cases[] = {
      {"the trace on", [](Rig &rig, Stops &) { rig.ctx.trace.Enable(true); }},
      {"Read16 kept with the trace off", [](Rig &rig, Stops &) { rig.ctx.trace.KeepWhenOff({event::kRead16}); }},
      {"a time limit before the next poll",
       [](Rig &rig, Stops &stops) { rig.ctx.clock.SetLimit(rig.ctx.clock.Now(), Stops::Time, &stops); }},
      {"the poll's time taken by a record, the call limit 0",
       [](Rig &rig, Stops &stops) {
         const uint64_t now = rig.ctx.clock.Now();
         rig.ctx.clock.Reset();
         rig.ctx.clock.Advance(now - rig.hw.bus.Timing().mmio_ps);  // the poll then ends at now
         rig.ctx.trace.SetCallLimit(0, Stops::Calls, &stops);
       }},
      {"RCBA moved: the old SPI BAR floats", [](Rig &rig, Stops &) { rig.hw.lpc.Write(0xF0, 4, 0xFED00001); }},
      {"a read of another register", [](Rig &rig, Stops &) { rig.hw.bus.MemoryRead(rig.spibar + 0x04, 2); }},
      {"the cycle's end passed", [](Rig &rig, Stops &) { rig.ctx.clock.Advance(2'000'000); }},
      {"a timer interrupt due",
       [](Rig &rig, Stops &) { rig.hw.cpu.AttachTimerInterrupts(due_from_0, [] { return true; }, [] {}); }},
  };
  struct Run : test::AccessEffects {
    uint64_t cycles = 0;
    bool operator==(const Run &) const = default;
  };
  const auto run = [](const Change &change, bool hooks) {
    Rig rig;
    rig.hw.spi = &rig.flash.Spi();
    rig.ctx.trace.Enable(false);
    Bus &bus = rig.hw.bus;
    bus.MemoryWrite(rig.spibar + 0x98, 4, 0x9F);  // OPMENU entry 0: read ID
    bus.MemoryWrite(rig.spibar + 0x08, 4, 0);
    bus.MemoryWrite(rig.spibar + 0x91, 2, 0x4200 | 0x0002);  // three data bytes, SCGO
    Stops stops;
    Run r;
    for (; stops.step < 16; ++stops.step) {
      if (stops.step == 3) change(rig, stops);
      if (hooks) {
        r.values.push_back(MmioLoad16(rig.spibar + 0x90));
      } else {
        r.values.push_back(bus.MemoryRead(rig.spibar + 0x90, 2));
        rig.hw.cpu.PreemptionPoint();
      }
    }
    r.Finish(rig.ctx, rig.hw.cpu, stops);
    r.cycles = rig.flash.Spi().Cycles().size();
    return r;
  };
  const Run unchanged = run([](Rig &, Stops &) {}, true);
  EXPECT_TRUE(unchanged == run([](Rig &, Stops &) {}, false));
  ASSERT_EQ(unchanged.values.size(), 16u);
  EXPECT_EQ(unchanged.values[0] & 1, 1u) << "SCIP while the cycle runs";
  EXPECT_EQ(unchanged.values[15] & 0x5, 0x4u) << "CDS once it has ended";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Run full = run(c.change, false);
    const Run hooked = run(c.change, true);
    test::ExpectSameEffects(hooked, full);
    EXPECT_EQ(hooked.cycles, full.cycles);
    EXPECT_FALSE(full == unchanged) << "the change shows in the polls after it";
  }
}

TEST(PmTimerTest, OtherAcpiRegistersAreReportedAsUnmodelled) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  HardwareRig rig(cfg);
  EXPECT_EQ(rig.hw.bus.PortRead(0x0400, 2), 0xFFFFu);  // PM1_STS
  rig.hw.bus.PortWrite(0x0408, 4, 0);                 // PM1_TMR is read-only: accepted, no effect
  // Only the PM1_STS read is reported; the write to PM1_TMR adds nothing.
  EXPECT_EQ(rig.ctx.diags.Count("unmodelled-register"), 1u);
}

TEST(PmTimerTest, AbsentLpcBridgeDecodesNoAcpiRange) {
  HardwareConfig cfg;
  cfg.lpc.present = false;
  // ACPI_EN is set to show that the missing bridge, not a clear enable bit, keeps the range
  // undecoded.
  cfg.lpc.acpi_cntl = 0x80;
  HardwareRig rig(cfg);
  EXPECT_EQ(rig.hw.bus.MemoryRead(0xE00F8044, 1), 0xFFu);
  EXPECT_EQ(rig.hw.bus.PortRead(0x0408, 4), 0xFFFFFFFFu);
}

TEST(CpuTest, TscFollowsTheClockExactlyAtTheBoardRate) {
  // Rates that do not divide evenly into picoseconds are included, since a rounded tick length
  // would miss the exact count. Seven seconds in picoseconds times any of these rates exceeds 64
  // bits.
  for (uint64_t hz : {2'400'000'000ull, 3'333'333'333ull, 1'000'000'007ull}) {
    HardwareConfig cfg;
    cfg.cpu.tsc_hz = hz;
    HardwareRig rig(cfg);
    EXPECT_EQ(rig.hw.cpu.TscAt(kSecondPs), hz);
    EXPECT_EQ(rig.hw.cpu.TscAt(7 * kSecondPs) - rig.hw.cpu.TscAt(6 * kSecondPs), hz);
    uint64_t before = rig.ctx.clock.Now();
    uint64_t tsc = rig.hw.cpu.Rdtsc();
    EXPECT_EQ(rig.ctx.clock.Now(), before + cfg.timing.tsc_read_ps);
    // The cost is charged first and the counter sampled afterwards, so the value belongs to the
    // end of the instruction.
    EXPECT_EQ(tsc, rig.hw.cpu.TscAt(rig.ctx.clock.Now()));
  }
}

TEST(CpuTest, InterruptFlagInRflags) {
  HardwareRig rig;
  Cpu &cpu = rig.hw.cpu;
  // 0x202 is the interrupt flag, bit 9, plus bit 1, which reads 1 on x86; after Cli only 0x002 is
  // left.
  EXPECT_EQ(cpu.ReadFlags(), 0x202u);
  cpu.Cli();
  EXPECT_EQ(cpu.ReadFlags(), 0x002u);
  cpu.Sti();
  // InterruptsEnabled() asks the model directly and leaves no ReadFlags in the trace below.
  EXPECT_TRUE(cpu.InterruptsEnabled());
  EXPECT_EQ(test::HardwareLines(rig.ctx.trace),
            (std::vector<std::string>{"ReadFlags -> 202", "Cli", "ReadFlags -> 2", "Sti"}));
}

TEST(BusTest, EachAccessCostsItsTimingEntry) {
  HardwareConfig cfg;
  // Four different costs, so a charge from the wrong timing entry shows. Ports 0xCF8 and 0xCFC are
  // charged as configuration accesses, not as port I/O, and undecoded accesses cost as much as
  // decoded ones.
  cfg.timing.port_io_ps = 1000;
  cfg.timing.pci_cfg_ps = 300;
  cfg.timing.mmio_ps = 70;
  cfg.timing.pause_ps = 9;
  HardwareRig rig(cfg);
  Bus &bus = rig.hw.bus;
  struct Step {
    std::function<void()> access;
    uint64_t cost;
  } steps[] = {
      {[&] { bus.PortRead(0x80, 1); }, 1000},      // a device on LPC
      {[&] { bus.PortRead(0x1234, 2); }, 1000},    // floating port
      {[&] { bus.PortRead(0xCF8, 4); }, 300},
      {[&] { bus.PortWrite(0xCFC, 1, 0); }, 300},
      {[&] { bus.MemoryRead(0xE0000000, 4); }, 70},
      {[&] { bus.MemoryWrite(0x1000, 1, 0); }, 70},  // floating memory
      {[&] { rig.hw.cpu.Pause(); }, 9},
  };
  for (auto &s : steps) {
    uint64_t before = rig.ctx.clock.Now();
    s.access();
    EXPECT_EQ(rig.ctx.clock.Now() - before, s.cost);
  }
}

TEST(BusTest, FloatingAccessesAreRecordedToo) {
  HardwareRig rig;
  rig.hw.bus.PortWrite(0x1234, 2, 0xABCD);
  rig.hw.bus.MemoryWrite(0x1000, 4, 5);
  // The 5 written before is not kept anywhere: undecoded memory reads as ones over the full width.
  EXPECT_EQ(rig.hw.bus.MemoryRead(0x1000, 8), ~0ull);
  EXPECT_EQ(test::HardwareLines(rig.ctx.trace),
            (std::vector<std::string>{"Out16 1234 <- ABCD", "Write32 1000 <- 5",
                                      "Read64 1000 -> FFFFFFFFFFFFFFFF"}));
  for (const auto &r : rig.ctx.trace.Records()) EXPECT_EQ(r.S("decode"), "none");
}

TEST(BusTest, TwoDevicesDecodingOnePortIsReported) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  // Bit 0 is the register's fixed bit, so the range starts at port 0.
  cfg.lpc.pmbase = 0x0001;  // ACPI range 0x00-0x7F: over CMOS at 0x72
  HardwareRig rig(cfg);
  rig.hw.bus.PortRead(0x72, 1);
  rig.hw.bus.PortRead(0x72, 1);
  // Two conflicting reads of the same port give one report.
  EXPECT_EQ(rig.ctx.diags.Count("decode-conflict"), 1u);
}

// A bus reuses its last decode over the whole window of a claim no other window overlaps; where
// windows overlap, the first claim still answers each address and the conflict is reported.
TEST(BusTest, ALastDecodeHoldsOnlyWhereItsWindowIsAlone) {
  struct Device : BusTarget {
    std::vector<uint64_t> offsets;
    bool Read(uint64_t offset, unsigned, uint64_t &value) override {
      offsets.push_back(offset);
      value = offset;
      return true;
    }
    bool Write(uint64_t offset, unsigned, uint64_t) override {
      offsets.push_back(offset);
      return true;
    }
  } small, large, alone;
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  bus.ClaimMemory("small", Bus::Fixed(0x10000, 0x100), small);  // first: it wins where they overlap
  bus.ClaimMemory("large", Bus::Fixed(0x10000, 0x1000), large);
  bus.ClaimMemory("alone", Bus::Fixed(0x20000, 0x100), alone);
  struct Step {
    uint64_t address;
    Device *answers;
    uint64_t offset;
  } steps[] = {
      {0x20010, &alone, 0x10}, {0x20000, &alone, 0x0}, {0x200FC, &alone, 0xFC},
      {0x10800, &large, 0x800}, {0x10010, &small, 0x10}, {0x10800, &large, 0x800},
      {0x10020, &small, 0x20}, {0x20100, nullptr, 0},  // just past the lone window: nobody decodes it
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(fmt::format("0x{:X}", s.address));
    std::vector<size_t> before = {small.offsets.size(), large.offsets.size(), alone.offsets.size()};
    const uint64_t value = bus.MemoryRead(s.address, 4);
    std::vector<size_t> after = {small.offsets.size(), large.offsets.size(), alone.offsets.size()};
    Device *devices[] = {&small, &large, &alone};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], devices[i] == s.answers ? 1u : 0u);
    EXPECT_EQ(value, s.answers != nullptr ? s.offset : 0xFFFFFFFFu);
    if (s.answers != nullptr) {
      EXPECT_EQ(s.answers->offsets.back(), s.offset);
    }
  }
  bus.MemoryWrite(0x10030, 2, 1);  // a write follows the same decode
  EXPECT_EQ(small.offsets.back(), 0x30u);
  EXPECT_EQ(rig.ctx.diags.Count("decode-conflict"), 1u);
}

// With the trace off only the named accesses are kept, whatever was kept before; every access
// still takes its sequence number.
TEST(BusTest, TraceOffKeepsTheAccessesNamedAndNumbersThemAll) {
  struct Case {
    const char *what;
    std::vector<TraceEvent> kept;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing named", {}, {}},
      {"one op", {event::kWrite32}, {"Write32 1000 <- 5"}},
      {"a whole channel", {{"port", ""}}, {"Out16 1234 <- ABCD", "In32 1234 -> FFFFFFFF"}},
      {"ops of two channels", {event::kIn32, event::kRead64, event::kPause},
       {"In32 1234 -> FFFFFFFF", "Read64 1000 -> FFFFFFFFFFFFFFFF", "Pause"}},
  };
  for (const Case &c : cases)
    for (const bool named_while_off : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, named while the trace is {}", c.what, named_while_off ? "off" : "on"));
      HardwareRig rig;
      Trace &trace = rig.ctx.trace;
      trace.Enable(false);
      trace.KeepWhenOff({event::kWrite64, {"cpu", ""}});  // replaced by the case's list below
      if (named_while_off) {
        trace.KeepWhenOff(c.kept);
      } else {
        trace.Enable(true);
        trace.KeepWhenOff(c.kept);
        trace.Enable(false);
      }
      const uint64_t first = trace.NextSeq();
      rig.hw.bus.PortWrite(0x1234, 2, 0xABCD);
      rig.hw.bus.MemoryWrite(0x1000, 4, 5);
      rig.hw.bus.PortRead(0x1234, 4);
      rig.hw.bus.MemoryRead(0x1000, 8);
      rig.hw.cpu.Pause();
      EXPECT_EQ(test::HardwareLines(trace), c.lines);
      EXPECT_EQ(trace.NextSeq() - first, 5u);
    }
}

// A kept record owns its fields however many there are (the first three live in the record, the
// rest on the heap) and whichever kind of value: copies, moves and a field added afterwards keep
// every one, in order.
TEST(TraceTest, RecordsKeepEveryFieldThroughCopiesAndMoves) {
  struct Case {
    const char *what;
    size_t fields;
  } cases[] = {{"none", 0},
               {"one", 1},
               {"two: the record grows for its own field", 2},
               {"as many as the record holds", 3},
               {"one more", 4},
               {"many", 9}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Trace trace;
    std::vector<TraceField> fields;
    std::vector<std::string> want;  // each field as ToString writes it
    for (size_t i = 0; i < c.fields; ++i) {
      const TraceFieldName name = TraceFieldName::Keep(fmt::format("f{}", i));
      if (i % 3 == 0) {
        fields.emplace_back(name, uint64_t{i});
        want.push_back(fmt::format(" f{}=0x{:X}", i, i));
      } else if (i % 3 == 1) {
        // Every other one too long to be held in the value: on the heap.
        const std::string text = fmt::format("owned{}{}", i, i % 2 == 0 ? std::string(20, '+') : "");
        fields.emplace_back(name, text);
        want.push_back(fmt::format(" f{}={}", i, text));
      } else {
        fields.emplace_back(name, TraceKeptText::Of(fmt::format("kept{}", i)));
        want.push_back(fmt::format(" f{}=kept{}", i, i));
      }
    }
    const uint64_t seq = trace.Record("test", "Op", std::move(fields)).seq;
    TraceFields &amended = trace.Amend(seq)->fields;
    amended.push_back({"extra", uint64_t{7}});
    want.push_back(" extra=0x7");
    amended.push_back(amended.front());  // one of the record's own fields, even as the record grows
    want.push_back(want.front());
    TraceRecord copy = trace.Records().back();
    const Trace moved = std::move(trace);
    TraceRecord assigned;
    assigned = copy;
    const TraceRecord taken = std::move(copy);
    const std::string line = "Op" + fmt::format("{}", fmt::join(want, ""));
    for (const TraceRecord *r : std::initializer_list<const TraceRecord *>{&moved.Records().back(), &assigned, &taken})
      EXPECT_EQ(r->ToString(), line);
  }
}

// A record of numbers given owned text afterwards, through a field reached for writing, frees
// that text with the record (the sanitizer suites see a leak otherwise), inline or grown.
TEST(TraceTest, FieldsGivenOwnedTextLaterAreFreedWithTheRecord) {
  for (const size_t count : {size_t{1}, size_t{5}}) {
    SCOPED_TRACE(count);
    Trace trace;
    std::vector<TraceField> fields;
    for (size_t i = 0; i < count; ++i) fields.emplace_back(TraceFieldName::Keep(fmt::format("f{}", i)), uint64_t{i});
    const uint64_t seq = trace.Record("test", "Op", std::move(fields)).seq;
    TraceFields &amended = trace.Amend(seq)->fields;
    amended[0].value = std::string(64, 'a');  // longer than any small-string room
    amended.front().value = std::string(64, 'b');
    for (TraceField &f : amended) f.value = std::string(64, 'c');
    EXPECT_EQ(trace.Records().back().fields[count - 1].Text(), std::string(64, 'c'));
  }
}

// A field's value reads the same through every copy, move and assignment, whichever form holds
// it: a number, text kept for the run (a view, which copies share), or owned text, held in the
// value up to 15 bytes and on the heap beyond (each copy owns its own).
TEST(TraceTest, ValuesKeepTheirMeaningThroughCopiesMovesAndAssignments) {
  const std::string kept = "text kept for the run";
  struct Case {
    const char *what;
    TraceValue value;
    std::optional<uint64_t> number;
    std::string text;
    bool owned;
  };
  const Case cases[] = {
      {"zero", uint64_t{0}, 0, "", false},
      {"all 64 bits", ~uint64_t{0}, ~uint64_t{0}, "", false},
      {"kept text", TraceKeptText::Of(kept), std::nullopt, kept, false},
      {"empty owned text", std::string(), std::nullopt, "", true},
      {"owned text with a NUL inside", std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3), true},
      {"as much owned text as the value holds", std::string(15, 'a'), std::nullopt, std::string(15, 'a'), true},
      {"a byte more: on the heap", std::string(16, 'b'), std::nullopt, std::string(16, 'b'), true},
      {"long owned text", std::string(300, 'c'), std::nullopt, std::string(300, 'c'), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto expect = [&](const TraceValue &v, const char *how) {
      SCOPED_TRACE(how);
      EXPECT_EQ(v.Number(), c.number);
      EXPECT_EQ(v.Text(), c.text);
      EXPECT_EQ(v.OwnsText(), c.owned);
      // Owned text is the value's own: a copy reads its own bytes. Kept text is a view.
      if (&v != &c.value && !c.text.empty()) {
        EXPECT_EQ(v.Text().data() == c.value.Text().data(), !c.owned);
      }
    };
    expect(c.value, "as made");
    const TraceValue copy(c.value);
    expect(copy, "copied");
    // Over each form, so whatever the value held before is let go.
    for (const Case &before : cases) {
      TraceValue assigned = before.value;
      assigned = c.value;
      expect(assigned, before.what);
      TraceValue moved_in = before.value;
      TraceValue source = c.value;
      moved_in = std::move(source);
      expect(moved_in, "moved in");
    }
    TraceValue self = c.value;
    const TraceValue &same = self;
    self = same;
    expect(self, "assigned itself");
    TraceValue source = c.value;
    const TraceValue taken(std::move(source));
    expect(taken, "moved");
    source = c.value;  // a moved-from value takes a new one
    expect(source, "given again");
  }
}

// The records of the events KeepWhenOff names are found by their list with the trace on as
// with it off, those recorded before the list was named included; with no list, every record.
// A trace takes over the room an earlier trace of the thread left (a fault walk's boots): it holds
// its own records only, made through either way of keeping one, and text the earlier records
// owned is theirs to free.
TEST(TraceTest, ATraceInTheRoomOfAnEarlierOneHoldsOnlyItsOwnRecords) {
  {
    Trace earlier;
    for (int i = 0; i < 9000; ++i)  // past the first room, so it grew
      earlier.Record(event::kPmTimerFault, {{"fault", std::string(40, static_cast<char>('a' + i % 26))}});
  }
  for (const bool emplace_first : {false, true}) {
    Trace later;
    if (emplace_first) later.Emplace(Flagged(event::kIn32), std::pair<TraceFieldName, uint64_t>{"port", 0x408});
    later.Record(event::kPmTimerFault, {{"fault", std::string("stopped")}});
    ASSERT_EQ(later.Records().size(), emplace_first ? 2u : 1u);
    EXPECT_EQ(later.Records().front().seq, 0u);
    EXPECT_EQ(later.Records().back().S("fault"), "stopped");
  }
}

TEST(TraceTest, RecordsKeptWhenOffAreFoundTheSameWithTheTraceOnOrOff) {
  auto visit = [](bool on, bool named_first) {
    HardwareConfig cfg;
    cfg.lpc.acpi_cntl = 0x80;
    HardwareRig rig(cfg);
    Trace &trace = rig.ctx.trace;
    const std::vector<TraceEvent> kept = {{"pcd", {}}, event::kPause};
    trace.Enable(on);
    if (named_first) trace.KeepWhenOff(kept);
    trace.Record("pcd", "Get32", {{"token", uint64_t{1}}});
    rig.hw.bus.PortRead(0x408, 4);
    rig.hw.cpu.Pause();
    trace.Record("boot", "AllocatePool", {});
    if (!named_first) trace.KeepWhenOff(kept);
    trace.Record("pcd", "Set32", {{"token", uint64_t{2}}});
    std::vector<std::string> seen;
    trace.ForEachKeptWhenOff([&](const TraceRecord &r) { seen.push_back(fmt::format("{}.{}@{}", r.channel, r.op, r.seq)); });
    return seen;
  };
  const std::vector<std::string> want = {"pcd.Get32@0", "cpu.Pause@2", "pcd.Set32@4"};
  EXPECT_EQ(visit(true, true), want);
  EXPECT_EQ(visit(false, true), want);
  EXPECT_EQ(visit(true, false), want);  // a list named late still finds the earlier records

  Trace all;
  all.Record("boot", "AllocatePool", {});
  all.Record("pcd", "Get32", {});
  size_t visited = 0;
  all.ForEachKeptWhenOff([&](const TraceRecord &) { ++visited; });
  EXPECT_EQ(visited, 2u);
}

// An access's record names its decode with text kept for the run: a record copied out still
// names it once its machine is gone.
TEST(TraceTest, AccessRecordsNameTheirDecodeAfterTheirMachine) {
  TraceRecord kept;
  std::string decode;
  {
    HardwareConfig cfg;
    cfg.lpc.acpi_cntl = 0x80;
    HardwareRig rig(cfg);
    rig.hw.bus.PortRead(0x408, 4);
    kept = rig.ctx.trace.Records().back();
    decode = kept.S("decode");
  }
  EXPECT_TRUE(kept.Is(event::kIn32));
  EXPECT_NE(decode, "none");
  EXPECT_EQ(kept.S("decode"), decode);
}

// The report's timer read tally: per port in the order first read, alternating ports included.
TEST(BusTest, DwordReadsAreTalliedPerPort) {
  HardwareConfig cfg;
  cfg.lpc.acpi_cntl = 0x80;
  HardwareRig rig(cfg);
  for (uint16_t port : {0x408, 0x408, 0x1234, 0x408, 0xCF8, 0x1234}) rig.hw.bus.PortRead(port, 4);
  rig.hw.bus.PortRead(0x408, 2);  // not a dword read
  std::vector<std::tuple<uint16_t, size_t, bool>> tally;
  for (const Bus::DwordReads &r : rig.hw.bus.PortDwordReads()) tally.emplace_back(r.port, r.count, r.floated);
  EXPECT_EQ(tally, (std::vector<std::tuple<uint16_t, size_t, bool>>{
                       {0x408, 3, false}, {0x1234, 2, true}, {0xCF8, 1, false}}));
}

TEST(PostCodeAndCmosTest, WordWriteAtPort80ReachesBothPortsAndIsLogged) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  // The low byte 0x41 goes to port 0x80 and the high byte 0x12 to port 0x81.
  bus.PortWrite(0x80, 2, 0x1241);
  bus.PortWrite(0x80, 1, 0x55);
  EXPECT_EQ(rig.hw.post_codes.Latch80(), 0x55);
  EXPECT_EQ(rig.hw.post_codes.Latch81(), 0x12);
  EXPECT_EQ(bus.PortRead(0x80, 2), 0x1255u);
  // The log has one entry for an access, not for a byte: the word write is a single entry of width
  // 2.
  ASSERT_EQ(rig.hw.post_codes.Writes().size(), 2u);
  EXPECT_EQ(rig.hw.post_codes.Writes()[0].value, 0x1241u);
  EXPECT_EQ(rig.hw.post_codes.Writes()[0].width, 2u);
  EXPECT_EQ(rig.hw.post_codes.Writes()[1].value, 0x55u);
}

TEST(PostCodeAndCmosTest, UpperCmosBankByIndex) {
  HardwareRig rig;
  Bus &bus = rig.hw.bus;
  bus.PortWrite(0x72, 1, 0x6F);
  bus.PortWrite(0x73, 1, 0x41);
  bus.PortWrite(0x72, 1, 0xEF);  // bit 7 is not part of the index
  EXPECT_EQ(bus.PortRead(0x73, 1), 0x41u);
  // The low byte has to take effect first: it sets index 0x10, and then 0x99 is stored there. In
  // the other order 0x99 would land at the old index 0x6F, which the last check would catch.
  bus.PortWrite(0x72, 2, 0x9910);  // index then data
  EXPECT_EQ(rig.hw.cmos.Byte(0x10), 0x99);
  EXPECT_EQ(rig.hw.cmos.Byte(0x6F), 0x41);
}

}  // namespace
}  // namespace sim
