// The hardware section of the report: the TSC frequency the driver took or measured, the PM
// timer it read, the LPC and host bridge registers as the boot left them, and the post codes.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "DriverState.h"
#include "Board/Machine.h"
#include "Board/Report.h"
#include "Guids.h"
#include "Hardware/Hardware.h"
#include "Library/TscFrequencyLib.h"

namespace sim::dxesim {

namespace {

// A comma goes in front of digit i when the digits still to come are a multiple of three. 1234567
// has seven digits, so commas land before i = 1 (six left) and i = 4 (three left), giving
// "1,234,567". The i != 0 test keeps a comma off the front of numbers such as 100.
std::string Grouped(uint64_t v) {
  std::string digits = fmt::format(FMT_COMPILE("{}"), v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The driver's timer reads: its 32-bit port reads other than CONFIG_ADDRESS.
struct TimerReads {
  uint64_t port = 0;
  // Zero means no timer read was found; port and floated then hold their defaults and are not
  // worth reporting.
  size_t count = 0;
  bool floated = false;
};

// Takes the first entry of PortDwordReads() that is not for 0xCF8 and ignores the rest, so a
// driver that reads two other ports is described by the first one listed. With no such entry the
// default TimerReads comes back, its count still 0.
TimerReads FindTimerReads(const Bus &bus) {
  TimerReads t;
  for (const Bus::DwordReads &reads : bus.PortDwordReads()) {
    if (reads.port == 0xCF8) continue;
    t.port = reads.port;
    t.count = reads.count;
    t.floated = reads.floated;
    break;
  }
  return t;
}

std::string PostCodeText(const PostCodePorts::Write &w) {
  // Two hex digits per unit of width: the value 5 prints as 0x05 at width 1 and as 0x0005 at width
  // 2.
  return fmt::format(FMT_COMPILE("0x{:0{}X}"), w.value, 2 * w.width);
}

}  // namespace

void HardwareSection(Machine &m, Report &r) {
  Hardware &hw = m.Hw();
  const HardwareConfig &cfg = hw.config;
  const uint64_t hz = cfg.cpu.tsc_hz;
  const uint64_t freq = DRIVER_VALUE(m, mTscFrequency);
  const void *entry = m.BootServices().ConfigurationTable(&gTscFrequencyTableGuid);
  // The 0 is a placeholder for a missing entry. The rows and facts below test entry itself, so a
  // published value of 0 shows as "0 Hz" and not as "absent".
  const uint64_t published = entry != nullptr ? *static_cast<const uint64_t *>(entry) : 0;
  const TimerReads timer = FindTimerReads(hw.bus);

  std::string source = "none";
  // The source is deduced, not asked of the driver: a nonzero frequency counts as measured if the
  // timer port was read at all, otherwise as adopted. With a frequency of 0 it stays "none" even
  // when reads took place.
  if (freq != 0) source = timer.count != 0 ? "measured" : "adopted";

  r.Begin("TSC and hardware");
  r.Row("TSC rate of the board", fmt::format(FMT_COMPILE("{} Hz"), Grouped(hz)));
  if (freq == 0) {
    r.Row("TSC frequency", timer.count != 0 ? "none: the PM timer did not run, nothing was measured"
                                            : "none");
    r.Fact("tsc.error_ppm", "none");
  } else {
    // Both values become double before the subtraction, because an unsigned difference would wrap
    // when the driver's value is below the board's. A board rate of 2,000,000,000 and a driver
    // value of 2,000,100,000 give +50.0 ppm.
    const double ppm = (static_cast<double>(freq) - static_cast<double>(hz)) / static_cast<double>(hz) * 1e6;
    r.Row("TSC frequency", fmt::format(FMT_COMPILE("{} Hz, {} ({:+.1f} ppm against the board rate)"), Grouped(freq),
                                       source == "measured" ? "measured" : "adopted from the configuration table",
                                       ppm));
    r.Fact("tsc.error_ppm", fmt::format(FMT_COMPILE("{:.1f}"), ppm));
  }
  r.Row("Configuration table entry",
        entry != nullptr ? fmt::format(FMT_COMPILE("{} Hz"), Grouped(published)) : std::string("absent"));
  if (timer.count != 0)
    r.Row("PM timer", fmt::format(FMT_COMPILE("port 0x{:04X}, {} read{}{}"), timer.port, Grouped(timer.count),
                                  timer.count == 1 ? "" : "s", timer.floated ? ", not decoded (read all ones)" : ""));
  else
    r.Row("PM timer", "not read");
  // Facts repeat the rows in a form that is easy to parse: plain digits without commas, and "none"
  // where there is no value.
  r.Fact("tsc.frequency_hz", fmt::format(FMT_COMPILE("{}"), freq));
  r.Fact("tsc.source", source);
  r.Fact("tsc.table_entry_hz", entry != nullptr ? fmt::format(FMT_COMPILE("{}"), published) : "none");
  r.Fact("tsc.pm_timer_port", timer.count != 0 ? fmt::format(FMT_COMPILE("0x{:04X}"), timer.port) : "none");
  r.Fact("tsc.pm_timer_reads", fmt::format(FMT_COMPILE("{}"), timer.count));

  const LpcBridge &lpc = hw.lpc;
  // Without the bridge just the "absent" row is written and the lpc.* facts are left out, so a
  // reader of the facts must allow for their absence.
  if (lpc.Present()) {
    r.Row("LPC bridge 00:1F.0", fmt::format("PMBASE 0x{:04X}, ACPI_CNTL 0x{:02X} (ACPI_EN {}), BIOS_CNTL 0x{:02X}, "
                                             "RCBA 0x{:08X}",
                                             lpc.Pmbase(), lpc.AcpiCntl(), (lpc.AcpiCntl() & 0x80) ? "set" : "clear",
                                             lpc.BiosCntl(), lpc.Rcba()));
    r.Fact("lpc.pmbase", fmt::format(FMT_COMPILE("0x{:04X}"), lpc.Pmbase()));
    r.Fact("lpc.acpi_cntl", fmt::format(FMT_COMPILE("0x{:02X}"), lpc.AcpiCntl()));
    r.Fact("lpc.bios_cntl", fmt::format(FMT_COMPILE("0x{:02X}"), lpc.BiosCntl()));
  } else {
    r.Row("LPC bridge 00:1F.0", "absent");
  }
  r.Row("Host bridge 00:00.0", fmt::format(FMT_COMPILE("PCIEXBAR 0x{:08X}"), hw.host_bridge.Pciexbar()));

  std::string codes;
  for (const auto &w : hw.post_codes.Writes()) {
    // Writes to other ports are recorded in the same list; skipping them here keeps them out of
    // both the row and the fact.
    if (w.port != PostCodePorts::kPort) continue;
    if (!codes.empty()) codes += ',';
    codes += PostCodeText(w);
  }
  r.Row("Post codes at port 0x80", codes.empty() ? "none" : codes);
  r.Row("CMOS upper bank 0x6F", fmt::format(FMT_COMPILE("0x{:02X}"), hw.cmos.Byte(0x6F)));
  // With no codes this fact is an empty string, while the row above says "none".
  r.Fact("post_codes", codes);
  r.Fact("cmos.post_code", fmt::format(FMT_COMPILE("0x{:02X}"), hw.cmos.Byte(0x6F)));
}

}  // namespace sim::dxesim
