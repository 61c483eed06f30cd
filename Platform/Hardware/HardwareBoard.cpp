/*
 * Board text is read into a HardwareConfig, one optional table per group of settings.
 * ParseHardware hands each table to its parser through Section, and every parser passes the value
 * already in the config as the fallback, so a board file states only what differs. Register values
 * are also checked against the bits the modelled register can hold, and a bad one is reported
 * under its own key.
 */
#include "Hardware/HardwareBoard.h"

#include "BoardText/TomlReader.h"

#include <fmt/format.h>

#include "Hardware/HostBridge.h"
#include "Hardware/LpcBridge.h"
#include "Hardware/PciHost.h"
#include "Hardware/PmTimer.h"

namespace sim {

namespace {

constexpr uint64_t kOneSecondPs = 1'000'000'000'000ull;

// A register value whose read-only bits are given as something other than what they read.
void CheckBits(TomlSection &s, std::string_view key, uint64_t value, uint64_t allowed,
               const char *what) {
  // With allowed 0x3F, a value of 0xC1 leaves 0xC0, and those are the bits the message names.
  if ((value & ~allowed) != 0)
    s.Fail(key, fmt::format("0x{:X} sets bits 0x{:X}, which {}", value, value & ~allowed, what));
}

// The zero test runs on the result, so a fallback of 0 fails as well when the key is absent.
uint64_t NonZero(TomlSection &s, std::string_view key, uint64_t fallback, uint64_t max) {
  uint64_t v = s.U64(key, fallback, max);
  if (v == 0) s.Fail(key, "must not be 0");
  return v;
}

void ParseCpu(TomlSection &s, CpuConfig &c) {
  c.tsc_hz = NonZero(s, "tsc_hz", c.tsc_hz, 100'000'000'000ull);
  c.interrupts_enabled = s.Bool("interrupts_enabled", c.interrupts_enabled);
}

// The costs are picoseconds, each capped at one second, and 0 is accepted. The SPI clock is a
// frequency and may not be 0.
void ParseTiming(TomlSection &s, TimingTable &t) {
  t.port_io_ps = s.U64("port_io_ps", t.port_io_ps, kOneSecondPs);
  t.pci_cfg_ps = s.U64("pci_cfg_ps", t.pci_cfg_ps, kOneSecondPs);
  t.mmio_ps = s.U64("mmio_ps", t.mmio_ps, kOneSecondPs);
  t.tsc_read_ps = s.U64("tsc_read_ps", t.tsc_read_ps, kOneSecondPs);
  t.pause_ps = s.U64("pause_ps", t.pause_ps, kOneSecondPs);
  t.cpu_op_ps = s.U64("cpu_op_ps", t.cpu_op_ps, kOneSecondPs);
  t.spi_clock_hz = NonZero(s, "spi_clock_hz", t.spi_clock_hz, 1'000'000'000ull);
}

void ParsePci(TomlSection &s, PciHostConfig &p) {
  p.pciexbar = static_cast<uint32_t>(s.U64("pciexbar", p.pciexbar, 0xFFFFFFFF));
  const unsigned length = HostBridge::PciexbarLength(p.pciexbar);
  // The reserved length has to be reported before the bit check below, whose mask and message both
  // depend on the window size that the length selects.
  if (HostBridge::PciexbarWindowSize(length) == 0)
    s.Fail("pciexbar", fmt::format("0x{:X} selects LENGTH 3, which is reserved (0: 256 MiB, 1: 128 MiB, 2: 64 MiB)",
                                   p.pciexbar));
  CheckBits(s, "pciexbar", p.pciexbar, HostBridge::PciexbarLowHeld(length),
            fmt::format("PCIEXBAR does not have with a {} MiB window (bits 25:3 and the base bits below the "
                        "window read 0)",
                        HostBridge::PciexbarWindowSize(length) >> 20)
                .c_str());
  // An absent key leaves the setting as it was, which differs from writing 0: that is aligned and
  // sets a fixed window at address 0. A base of 0xE0000000 passes, while 0xE8000000 is off by
  // 0x08000000 and fails.
  if (auto base = s.OptU64("ecam_fixed_base", 0xFFFFFFFF)) {
    if (*base % PciHost::kEcamSize != 0)
      s.Fail("ecam_fixed_base", fmt::format("0x{:X} is not aligned to the 256 MiB window", *base));
    p.ecam_fixed_base = static_cast<uint32_t>(*base);
  }
  p.host_bridge_device_id =
      static_cast<uint16_t>(s.U64("host_bridge_device_id", p.host_bridge_device_id, 0xFFFF));
}

// The register values are checked even when present is false, so a board without the bridge still
// needs valid ones.
void ParseLpc(TomlSection &s, LpcConfig &l) {
  l.present = s.Bool("present", l.present);
  l.device_id = static_cast<uint16_t>(s.U64("device_id", l.device_id, 0xFFFF));
  l.pmbase = static_cast<uint16_t>(s.U64("pmbase", l.pmbase, 0xFFFF));
  // Bit 0 is added to the mask so that a value given with it set is accepted: 0x401 passes, 0x402
  // does not.
  CheckBits(s, "pmbase", l.pmbase, LpcBridge::kPmbaseWritable | 1,
            "PMBASE does not have (bits 6:1 read 0; the base is bits 15:7)");
  l.acpi_cntl = static_cast<uint8_t>(s.U64("acpi_cntl", l.acpi_cntl, 0xFF));
  CheckBits(s, "acpi_cntl", l.acpi_cntl, LpcBridge::kAcpiCntlWritable,
            "ACPI_CNTL does not have (bit 7 ACPI_EN, bits 2:0 SCI_IRQ_SEL)");
  l.bios_cntl = static_cast<uint8_t>(s.U64("bios_cntl", l.bios_cntl, 0xFF));
  CheckBits(s, "bios_cntl", l.bios_cntl, 0x3F, "BIOS_CNTL does not have (bits 7:6 are reserved)");
  l.rcba = static_cast<uint32_t>(s.U64("rcba", l.rcba, 0xFFFFFFFF));
  CheckBits(s, "rcba", l.rcba, LpcBridge::kRcbaWritable,
            "RCBA does not have (bits 13:1 read 0; the base is bits 31:14)");
}

void ParsePmTimer(TomlSection &s, PmTimerConfig &p) {
  p.stopped = s.Bool("stopped", p.stopped);
  p.start = static_cast<uint32_t>(s.U64("start", p.start, PmTimer::kMask));
}

void ParseTsc(TomlSection &s, TscTableConfig &t) {
  // No upper limit is passed here, and without the key the field keeps what it held.
  if (auto hz = s.OptU64("table_entry_hz")) t.table_entry_hz = *hz;
}

// A missing table skips the parser altogether, so its checks do not run on the values already in
// config. Finish comes last, once the parser has asked for its keys.
template <typename Config, typename Fn>
void Section(TomlSection &root, std::string_view key, Config &config, Fn parse) {
  if (auto s = root.OptTable(key)) {
    parse(*s, config);
    s->Finish();
  }
}

}  // namespace

void ParseHardware(TomlSection &root, HardwareConfig &hardware) {
  // Parsing works on a copy that is assigned back after the last section, so an exception on the
  // way leaves the caller's config untouched.
  HardwareConfig hw = hardware;
  Section(root, "cpu", hw.cpu, ParseCpu);
  Section(root, "timing", hw.timing, ParseTiming);
  Section(root, "pci", hw.pci, ParsePci);
  Section(root, "lpc", hw.lpc, ParseLpc);
  Section(root, "pm_timer", hw.pm_timer, ParsePmTimer);
  Section(root, "tsc", hw.tsc, ParseTsc);
  hardware = hw;
}

}  // namespace sim
