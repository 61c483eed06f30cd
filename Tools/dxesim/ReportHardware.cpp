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

// "3,000,000,000": digits in groups of three.
struct Grouped {
  // Puts a comma before each digit that has a multiple of three digits from it to the end: for
  // 1234567 the count is 7, so commas go in at i = 1 (6 left) and i = 4 (3 left), giving
  // "1,234,567". The largest uint64_t has 20 digits and takes 6 commas, 26 characters, which fits
  // in text.
  explicit Grouped(uint64_t v) {
    char digits[20];
    const auto end = fmt::format_to(digits, FMT_COMPILE("{}"), v);
    const size_t count = static_cast<size_t>(end - digits);
    for (size_t i = 0; i < count; ++i) {
      if (i != 0 && (count - i) % 3 == 0) text[size++] = ',';
      text[size++] = digits[i];
    }
  }
  // The view points into this object and has no terminating zero. A temporary Grouped lives until
  // the end of the full expression, so its view may be passed to a call but not stored.
  std::string_view View() const { return {text, size}; }
  char text[27];
  size_t size = 0;
};

// The driver's timer reads: its 32-bit port reads other than CONFIG_ADDRESS.
struct TimerReads {
  uint64_t port = 0;
  size_t count = 0;
  bool floated = false;
};

// Takes the first port in the bus's list that is not 0xCF8 and ignores later ones. If there is
// none, the count stays 0, which HardwareSection treats as "timer not read".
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

}  // namespace

void HardwareSection(Machine &m, Report &r) {
  Hardware &hw = m.Hw();
  const HardwareConfig &cfg = hw.config;
  const uint64_t hz = cfg.cpu.tsc_hz;
  const uint64_t freq = DRIVER_VALUE(m, mTscFrequency);
  const void *entry = m.BootServices().ConfigurationTable(&gTscFrequencyTableGuid);
  // The table entry is read as a bare 64-bit frequency in Hz, so whatever is published under this
  // GUID must point to at least 8 readable bytes.
  const uint64_t published = entry != nullptr ? *static_cast<const uint64_t *>(entry) : 0;
  const TimerReads timer = FindTimerReads(hw.bus);

  // The source is inferred, not recorded by the driver: a frequency together with timer reads
  // counts as measured, and one without them as adopted. A zero frequency is "none" even if the
  // timer was read.
  const std::string_view source = freq == 0 ? "none" : timer.count != 0 ? "measured" : "adopted";

  r.Begin("TSC and hardware");
  r.Row("TSC rate of the board", r.Join(Grouped(hz).View(), " Hz"));
  if (freq == 0) {
    r.Row("TSC frequency", timer.count != 0 ? "none: the PM timer did not run, nothing was measured"
                                            : "none");
    r.Fact("tsc.error_ppm", "none");
  } else {
    // Both values are converted to double before the subtraction, so a frequency below the board
    // rate gives a negative result instead of wrapping around. For 3,000,030,000 Hz against
    // 3,000,000,000 Hz the result is 30,000 / 3e9 * 1e6 = 10.0 ppm, shown as "+10.0" in the row
    // and "10.0" in the fact.
    const double ppm = (static_cast<double>(freq) - static_cast<double>(hz)) / static_cast<double>(hz) * 1e6;
    // One float format for the row and the fact: the row's "{:+.1f}" is the fact's text with a
    // '+' before it unless it has a '-'.
    const std::string_view ppm_text = r.Format(FMT_COMPILE("{:.1f}"), ppm);
    r.Row("TSC frequency", r.Join(Grouped(freq).View(), " Hz, ", source == "measured" ? "measured" : "adopted from the configuration table",
                                  ppm_text.starts_with('-') ? " (" : " (+", ppm_text, " ppm against the board rate)"));
    r.Fact("tsc.error_ppm", ppm_text);
  }
  if (entry != nullptr) r.Row("Configuration table entry", r.Join(Grouped(published).View(), " Hz"));
  else r.Row("Configuration table entry", "absent");
  if (timer.count != 0)
    r.Row("PM timer", r.Join("port ", Hex(timer.port, 4), ", ", Grouped(timer.count).View(), " read", timer.count == 1 ? "" : "s",
                          timer.floated ? ", not decoded (read all ones)" : ""));
  else
    r.Row("PM timer", "not read");
  r.Fact("tsc.frequency_hz", freq);
  r.Fact("tsc.source", source);
  if (entry != nullptr) r.Fact("tsc.table_entry_hz", published);
  else r.Fact("tsc.table_entry_hz", "none");
  if (timer.count != 0) r.Fact("tsc.pm_timer_port", Hex(timer.port, 4));
  else r.Fact("tsc.pm_timer_port", "none");
  r.Fact("tsc.pm_timer_reads", timer.count);

  const LpcBridge &lpc = hw.lpc;
  // Without an LPC bridge the lpc.* facts are left out altogether, so a reader of the facts has to
  // cope with missing keys.
  if (lpc.Present()) {
    r.Row("LPC bridge 00:1F.0", r.Join("PMBASE ", Hex(lpc.Pmbase(), 4), ", ACPI_CNTL ", Hex(lpc.AcpiCntl(), 2), " (ACPI_EN ",
                                       (lpc.AcpiCntl() & 0x80) ? "set" : "clear", "), BIOS_CNTL ", Hex(lpc.BiosCntl(), 2),
                                       ", RCBA ", Hex(lpc.Rcba(), 8)));
    r.Fact("lpc.pmbase", Hex(lpc.Pmbase(), 4));
    r.Fact("lpc.acpi_cntl", Hex(lpc.AcpiCntl(), 2));
    r.Fact("lpc.bios_cntl", Hex(lpc.BiosCntl(), 2));
  } else {
    r.Row("LPC bridge 00:1F.0", "absent");
  }
  r.Row("Host bridge 00:00.0", r.Join("PCIEXBAR ", Hex(hw.host_bridge.Pciexbar(), 8)));

  std::string codes;
  for (const auto &w : hw.post_codes.Writes()) {
    // Writes to the other ports that the recorder covers are skipped. Each value gets two hex
    // digits per unit of width, so a write of width 2 shows four digits and its size stays
    // visible.
    if (w.port != PostCodePorts::kPort) continue;
    Append(codes, codes.empty() ? "" : ",", Hex(w.value, 2 * w.width));
  }
  const std::string_view kept = r.Join(codes);
  // With no writes the row says "none" while the fact below holds an empty list.
  r.Row("Post codes at port 0x80", codes.empty() ? "none" : kept);
  r.Row("CMOS upper bank 0x6F", r.Join(Hex(hw.cmos.Byte(0x6F), 2)));
  r.Fact("post_codes", kept);
  r.Fact("cmos.post_code", Hex(hw.cmos.Byte(0x6F), 2));
}

}  // namespace sim::dxesim
