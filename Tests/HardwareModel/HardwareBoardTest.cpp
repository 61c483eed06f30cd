// The hardware sections of a board file: values reach the configuration, bad values are one
// clear error naming the key.
#include <gtest/gtest.h>
#include "CaseName.h"

#include <fmt/format.h>

#include "Board/BoardConfig.h"
#include "BoardText/TomlReader.h"
#include "Hardware/HardwareBoard.h"

namespace sim {
namespace {

// Only the hardware sections are read; the rest of the BoardConfig keeps its defaults. A
// BoardError from the reader passes through to the caller, which the error tests rely on.
BoardConfig Parse(const std::string &text) {
  toml::table doc = ParseTomlText(text, "board.toml");
  TomlSection root(doc, "board.toml", "");
  BoardConfig board;
  ParseHardware(root, board.hardware);
  return board;
}

TEST(HardwareBoardTest, EveryKeyReachesTheConfiguration) {
  BoardConfig b = Parse(R"(
[cpu]
tsc_hz = 3_000_000_000
interrupts_enabled = false
[timing]
port_io_ps = 1
pci_cfg_ps = 2
mmio_ps = 3
tsc_read_ps = 4
pause_ps = 5
cpu_op_ps = 6
spi_clock_hz = 33_000_000
[pci]
pciexbar = 0xF0000001
ecam_fixed_base = 0xE0000000
host_bridge_device_id = 0x0150
[lpc]
present = true
device_id = 0x1E44
pmbase = 0x0400
acpi_cntl = 0x80
bios_cntl = 0x0B
rcba = 0xFED1C001
[pm_timer]
stopped = true
start = 0xFFFF00
[tsc]
table_entry_hz = 2_500_000_000
)");
  const HardwareConfig &h = b.hardware;
  EXPECT_EQ(h.cpu.tsc_hz, 3'000'000'000u);
  EXPECT_FALSE(h.cpu.interrupts_enabled);
  // The timing values are small and distinct so that three keys can share one check: 1 + 2 + 3
  // here, 4 * 5 * 6 in the next line.
  EXPECT_EQ(h.timing.port_io_ps + h.timing.pci_cfg_ps + h.timing.mmio_ps, 6u);
  EXPECT_EQ(h.timing.tsc_read_ps * h.timing.pause_ps * h.timing.cpu_op_ps, 120u);
  EXPECT_EQ(h.timing.spi_clock_hz, 33'000'000u);
  EXPECT_EQ(h.pci.pciexbar, 0xF0000001u);
  EXPECT_EQ(h.pci.ecam_fixed_base, 0xE0000000u);
  EXPECT_EQ(h.pci.host_bridge_device_id, 0x0150);
  EXPECT_EQ(h.lpc.device_id, 0x1E44);
  // Bit 0 of PMBASE may be left clear in the board file, and the configuration keeps the value as
  // written.
  EXPECT_EQ(h.lpc.pmbase, 0x0400);
  EXPECT_EQ(h.lpc.acpi_cntl, 0x80);
  EXPECT_EQ(h.lpc.bios_cntl, 0x0B);
  EXPECT_TRUE(h.pm_timer.stopped);
  EXPECT_EQ(h.pm_timer.start, 0xFFFF00u);
  EXPECT_EQ(h.tsc.table_entry_hz, 2'500'000'000u);
}

TEST(HardwareBoardTest, AbsentSectionsKeepTheDefaultBoard) {
  BoardConfig b = Parse("");
  // The clock rate is compared with a default-constructed configuration and so follows a changed
  // default. The literals below pin register defaults that other hardware tests use as expected
  // values.
  HardwareConfig d;
  EXPECT_EQ(b.hardware.cpu.tsc_hz, d.cpu.tsc_hz);
  EXPECT_EQ(b.hardware.lpc.pmbase, 0x0401);
  EXPECT_EQ(b.hardware.lpc.acpi_cntl, 0x00);
  EXPECT_EQ(b.hardware.pci.pciexbar, 0xE0000001u);
  // An absent key has to stay distinguishable from a given one: without it there is no fixed
  // window, and no table entry in the next check.
  EXPECT_FALSE(b.hardware.pci.ecam_fixed_base);
  EXPECT_FALSE(b.hardware.tsc.table_entry_hz);
}

// LENGTH decides which base bits PCIEXBAR has: a value is accepted only with bits the register holds.
TEST(HardwareBoardTest, PciexbarBaseBitsFollowTheWindowLength) {
  // LENGTH is bits 2:1 and bit 0 is the enable: 0x...1 selects 256 MiB, 0x...3 selects 128 MiB and
  // 0x...5 selects 64 MiB. Each halving of the window adds one base bit, first bit 27, then bit
  // 26.
  struct Case {
    uint32_t value;
    bool accepted;
  } cases[] = {
      {0xF8000005, true},   // 64 MiB at 0xF8000000
      {0xE8000003, true},   // 128 MiB at 0xE8000000
      {0xF8000001, false},  // bit 27 reads 0 with a 256 MiB window
      {0xFC000003, false},  // bit 26 reads 0 with a 128 MiB window
      {0xE0000007, false},  // LENGTH 3 is reserved
      {0xE0000009, false},  // bits 25:3 read 0
  };
  for (const Case &c : cases) {
    const std::string text = fmt::format("[pci]\npciexbar = 0x{:X}\n", c.value);
    SCOPED_TRACE(text);
    if (c.accepted) {
      EXPECT_EQ(Parse(text).hardware.pci.pciexbar, c.value);
      continue;
    }
    try {
      Parse(text);
      // This records the failure without leaving the test, so the remaining values are still
      // tried.
      ADD_FAILURE() << "accepted";
    } catch (const BoardError &e) {
      EXPECT_EQ(e.Key(), "pci.pciexbar") << e.what();
      // The key stands on the second line of the text, below its section header.
      EXPECT_EQ(e.Line(), 2) << e.what();
    }
  }
}

struct BadCase {
  const char *text;
  // The full dotted path, as the error reports it; a key at the top level has no dot.
  const char *key;
  int line;
};

class HardwareBoardErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(HardwareBoardErrorTest, NamesFileLineAndKey) {
  const BadCase &c = GetParam();
  try {
    Parse(c.text);
    // Reached only when nothing was thrown; FAIL ends this case.
    FAIL() << "accepted: " << c.text;
  } catch (const BoardError &e) {
    EXPECT_EQ(e.File(), "board.toml");
    EXPECT_EQ(e.Key(), c.key) << e.what();
    EXPECT_EQ(e.Line(), c.line) << e.what();
  }
}

// The cases cover a zero rate, an unknown key, a wrong type, register bits that cannot be set (bit
// 1 of PMBASE and RCBA, bit 6 of ACPI_CNTL), a start value past 24 bits and a value where a
// section belongs. The blank line in the PMBASE case shows that empty lines count. Test names are
// built from the key, and GoogleTest wants them unique, so a second case for one key would need
// another naming rule.
INSTANTIATE_TEST_SUITE_P(
    Keys, HardwareBoardErrorTest,
    ::testing::Values(BadCase{"[cpu]\ntsc_hz = 0\n", "cpu.tsc_hz", 2},
                      BadCase{"[cpu]\ntsc = 1\n", "cpu.tsc", 2},
                      BadCase{"[timing]\npause_ps = \"fast\"\n", "timing.pause_ps", 2},
                      BadCase{"[pci]\npciexbar = 0xF8000001\n", "pci.pciexbar", 2},
                      BadCase{"[pci]\necam_fixed_base = 0xE8000000\n", "pci.ecam_fixed_base", 2},
                      BadCase{"[lpc]\n\npmbase = 0x1802\n", "lpc.pmbase", 3},
                      BadCase{"[lpc]\nacpi_cntl = 0x40\n", "lpc.acpi_cntl", 2},
                      BadCase{"[lpc]\nrcba = 0xFED1C003\n", "lpc.rcba", 2},
                      BadCase{"[pm_timer]\nstart = 0x1000000\n", "pm_timer.start", 2},
                      BadCase{"cpu = 5\n", "cpu", 1}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return CaseName(info.param.key); });

}  // namespace
}  // namespace sim
