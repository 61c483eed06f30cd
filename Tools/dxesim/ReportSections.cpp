/*
 * Reads the state a finished machine run left behind and turns it into titled report sections,
 * with rows for people and keyed facts for tools. Each section function takes the Machine and the
 * Report, opens its title with Begin and then adds rows, so the row helpers for EDID data must run
 * after their caller's Begin. The scenario, timer and fault sections return before Begin when they
 * have nothing to show, which keeps empty titles out. RegisterAllReportSections ties these
 * functions and those of the other report sources into one ordered list, and it has to run before
 * a report is built from that list.
 */
#include "ReportSections.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "Board/DevicePathText.h"
#include "Board/EdidBoard.h"
#include "Board/EdidDecode.h"
#include "Board/Machine.h"
#include "Board/PlatformTimers.h"
#include "Hardware/Hardware.h"
#include "Board/Report.h"
#include "Trace/StatusNames.h"
#include "Guids.h"

namespace sim::dxesim {

namespace {

const char *Bool(bool v) { return v ? "true" : "false"; }

// The enum value is the index into kNames, so the names must stay in the order of EFI_MEMORY_TYPE:
// 4 gives "EfiBootServicesData". Values past the table, such as 15 or the OEM and OS ranges, fall
// back to "memory type 15" and the like.
std::string MemoryTypeName(EFI_MEMORY_TYPE type) {
  static constexpr const char *kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",         "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory"};
  const auto i = static_cast<size_t>(type);
  return i < std::size(kNames) ? kNames[i] : fmt::format(FMT_COMPILE("memory type {}"), i);
}

std::string Revision(uint32_t rev) {
  const uint32_t major = rev >> 16, minor = rev & 0xFFFF;
  // UEFI writes 2.7 as minor 70 and 2.3.1 as minor 31.
  std::string text = minor % 10 == 0 ? fmt::format(FMT_COMPILE("{}.{}"), major, minor / 10)
                                     : fmt::format(FMT_COMPILE("{}.{}.{}"), major, minor / 10, minor % 10);
  return fmt::format(FMT_COMPILE("{} (0x{:08X})"), text, rev);
}

// Virtual time is kept in picoseconds, so a millisecond is 1e9 of them: 2,500,000,000 prints as
// "2.500 ms".
std::string Ms(uint64_t ps) { return fmt::format(FMT_COMPILE("{:.3f} ms"), static_cast<double>(ps) / 1e9); }

void BoardSection(Machine &m, Report &r) {
  const BoardConfig &b = m.Board();
  r.Begin("Board");
  r.Row("Name", b.name);
  if (!b.description.empty()) r.Row("Description", b.description);
  r.Row("Source", b.source);
  r.TextFact("board.name", b.name);
}

void ImageSection(Machine &m, Report &r) {
  const LoadedImageConfig &img = m.Board().image;
  r.Begin("Image");
  r.Row("System table revision", Revision(img.system_table_revision));
  r.Row("Image memory", fmt::format(FMT_COMPILE("code {}, data {}"), MemoryTypeName(img.code_type), MemoryTypeName(img.data_type)));
  r.Row("Loaded image protocol", img.has_loaded_image ? "on the image handle" : "absent");
  r.Row("Entry point returned", StatusName(m.EntryStatus()));
  r.Row("Lifecycle state", LifecycleName(m.State()));
  r.Row("Virtual time at end", Ms(m.Ctx().clock.Now()));
  r.Fact("state", LifecycleName(m.State()));
  r.Fact("entry_status", StatusName(m.EntryStatus()));
  // The fact keeps the exact picosecond count, which the rounded row above loses.
  r.Fact("time_ps", fmt::format(FMT_COMPILE("{}"), m.Ctx().clock.Now()));
}

// Declared ahead because EdidProtocolSection calls it before its definition. It sits in the
// unnamed namespace like the definition, so both name the same function.
void OverrideRecordRows(Machine &m, Report &r);

// The driver's own handle is the one carrying the protocol that is no video output child.
void EdidProtocolSection(Machine &m, Report &r) {
  BootServicesModel &boot = m.BootServices();
  const EdidBoard &edid = m.Edid();
  std::vector<std::string> own;
  for (EFI_HANDLE h : boot.HandlesWith(&gEfiEdidOverrideProtocolGuid))
    if (edid.FindChild(h) == nullptr) own.push_back(boot.HandleName(h));
  r.Begin("EDID override protocol");
  std::string handles;
  for (const auto &h : own) handles += (handles.empty() ? "" : ", ") + h;
  // The remark about a handle of its own is added for exactly one handle. Several are listed with
  // commas and without it, so an unexpected second installation stands out.
  r.Row("Installed on", own.empty() ? "no handle" : handles + (own.size() == 1 ? " (a handle of its own)" : ""));
  r.Row("Board EDID source calls", fmt::format(FMT_COMPILE("{}"), edid.SourceCalls()));
  OverrideRecordRows(m, r);
  r.Fact("edid.protocol_handle", own.empty() ? "none" : handles);
  r.Fact("edid.source_calls", fmt::format(FMT_COMPILE("{}"), edid.SourceCalls()));
}

// Shows at most the first eight bytes, with " ..." when more follow: 128 bytes print as eight
// pairs and the dots, exactly eight print without them. The null test comes before the size test,
// so a null pointer reads "NULL" whatever its size. The caller must pass a size that is really
// readable.
std::string EdidSummary(const uint8_t *edid, uint64_t size) {
  if (edid == nullptr) return "NULL";
  if (size == 0) return "none";
  const size_t shown = std::min<uint64_t>(size, 8);
  std::string hex;
  for (size_t i = 0; i < shown; ++i) hex += fmt::format(FMT_COMPILE("{}{:02X}"), i ? " " : "", edid[i]);
  if (size > shown) hex += " ...";
  return hex;
}

// The decoded EDID and what is wrong with it, as rows of the current section.
void EdidRows(Report &r, const uint8_t *edid, uint64_t size) {
  if (edid == nullptr || size == 0) return;
  const std::span<const uint8_t> bytes(edid, size);
  // A failed decode leaves no info to take problems from, so the size check alone supplies the
  // rows in that case.
  if (auto info = DecodeEdid(bytes)) {
    r.Row("EDID decoded", EdidInfoText(*info));
    for (const auto &p : info->problems) r.Row("EDID problem", p);
  } else {
    for (const auto &p : EdidSizeProblems(bytes)) r.Row("EDID problem", p);
  }
}

// The board EDID source's record: its EDID decoded, and a checksum or size that does not hold.
void OverrideRecordRows(Machine &m, Report &r) {
  const auto &record = m.Edid().GetRecord();
  // Without a record no edid.record.* facts are written at all, which differs from facts that say
  // "false".
  if (!record) {
    r.Row("Board override record", "none");
    return;
  }
  r.Row("Board override record", fmt::format(FMT_COMPILE("EdidSize {}, {} EDID bytes, attributes 0x{:08X}"), record->edid_size,
                                             record->edid_bytes, record->attributes));
  // edid_size is what the record claims and edid_bytes is what lies behind its pointer. Every read
  // below is bounded by edid_bytes, so a record that claims 256 bytes but holds 128 is reported as
  // a problem and not read past its end.
  if (record->edid_size != record->edid_bytes)
    r.Row("EDID problem", fmt::format(FMT_COMPILE("the record's EdidSize says {} bytes; {} bytes are behind its pointer"),
                                      record->edid_size, record->edid_bytes));
  EdidRows(r, record->edid, record->edid_bytes);
  // EdidRows returns nothing, so the EDID is decoded again for the facts. A null pointer is paired
  // with length 0 to keep the span valid.
  const auto info = DecodeEdid(std::span<const uint8_t>(record->edid, record->edid ? record->edid_bytes : 0));
  // The order matters: the pointer is tested before a span is built over it. The size counts as
  // valid when the claim equals the real length and the size check finds no problem.
  const bool size_ok = record->edid_size == record->edid_bytes && record->edid &&
                       EdidSizeProblems(std::span<const uint8_t>(record->edid, record->edid_bytes)).empty();
  r.Fact("edid.record.size", fmt::format(FMT_COMPILE("{}"), record->edid_size));
  r.Fact("edid.record.size_valid", Bool(size_ok));
  // An EDID that cannot be decoded also reports "false" here, so this fact alone does not tell a
  // bad checksum from a bad size.
  r.Fact("edid.record.checksum_valid", Bool(info && info->checksum_valid));
  if (info) {
    r.TextFact("edid.record.manufacturer", info->manufacturer);
    r.Fact("edid.record.product", fmt::format(FMT_COMPILE("0x{:04X}"), info->product));
    if (info->preferred)
      r.Fact("edid.record.preferred", fmt::format(FMT_COMPILE("{}x{}"), info->preferred->h_active, info->preferred->v_active));
  }
}

void VideoOutputSections(Machine &m, Report &r) {
  BootServicesModel &boot = m.BootServices();
  const EdidBoard &edid = m.Edid();
  for (const auto &child : edid.Children()) {
    const std::string key = "edid." + child.name;
    r.Begin(fmt::format(FMT_COMPILE("Video output {}"), child.name));
    r.Row("Handle", boot.HandleName(child.handle));
    r.Row("Device path", child.device_path == nullptr ? "none (no device path protocol)"
                                                      : DevicePathToText(child.device_path, child.device_path_size));
    // The loop keeps the last matching call, and the rows below describe that one alone; earlier
    // calls show up just in the count. The pointer goes into the list returned by Calls(), so that
    // list must stay unchanged until the rows are written.
    const EdidBoard::Call *last = nullptr;
    size_t calls = 0;
    for (const auto &call : edid.Calls())
      if (call.child == child.name) {
        last = &call;
        ++calls;
      }
    r.Fact(key + ".calls", fmt::format(FMT_COMPILE("{}"), calls));
    if (last == nullptr) {
      r.Row("GetEdid", "not called");
      r.Fact(key + ".status", "not called");
    } else {
      const GetEdidResult &g = last->result;
      // When the protocol was not found no GetEdid call gave a status, so g.status is passed over.
      const std::string status = g.protocol_found ? StatusName(g.status) : "protocol not found";
      r.Row("GetEdid", calls == 1 ? status : fmt::format(FMT_COMPILE("{} (last of {} calls)"), status, calls));
      r.Fact(key + ".status", status);
      r.Fact(key + ".outputs_written", Bool(g.outputs_written));
      if (g.outputs_written) {
        r.Row("Attributes", fmt::format(FMT_COMPILE("0x{:08X}"), g.attributes));
        r.Row("EDID size", fmt::format(FMT_COMPILE("{} bytes"), g.edid_size));
        const auto &record = edid.GetRecord();
        // Decided by pointer identity with the buffer the board answered with, not by comparing
        // contents, so an identical copy elsewhere counts as "other". The null test stops two null
        // pointers from matching.
        const bool is_record = record && g.edid != nullptr && g.edid == edid.AnsweredEdid();
        // The size came from the driver and may exceed the buffer, so it is capped: 256 reported
        // over a 128-byte record gives 128. For a foreign pointer it is 0, and that memory is not
        // touched.
        const uint64_t readable = is_record ? std::min<uint64_t>(g.edid_size, record->edid_bytes) : 0;
        r.Row("EDID", is_record ? EdidSummary(g.edid, readable) + ", the board record's bytes"
                                : fmt::format(FMT_COMPILE("{} pointer, not the board record's"), g.edid ? "another" : "NULL"));
        if (is_record) EdidRows(r, g.edid, readable);
        r.Fact(key + ".attributes", fmt::format(FMT_COMPILE("0x{:X}"), g.attributes));
        r.Fact(key + ".size", fmt::format(FMT_COMPILE("{}"), g.edid_size));
        r.Fact(key + ".edid_pointer", is_record ? "record" : g.edid ? "other" : "null");
      } else {
        r.Row("Outputs", "untouched");
      }
    }
    const bool carries = boot.HandleInterface(child.handle, &gEfiEdidOverrideProtocolGuid) != nullptr;
    // The count is kept apart from the present state. The row shows it when the child carries the
    // protocol, while the fact states it in either case.
    const unsigned installs = boot.InstallCount(child.handle, &gEfiEdidOverrideProtocolGuid);
    r.Row("Override protocol on child",
          carries ? fmt::format(FMT_COMPILE("installed ({} installation{})"), installs, installs == 1 ? "" : "s") : "no");
    r.Fact(key + ".override_installed", Bool(carries));
    r.Fact(key + ".override_installs", fmt::format(FMT_COMPILE("{}"), installs));
  }
}

void ScenarioSection(Machine &m, Report &r) {
  const auto &steps = m.Board().scenario;
  if (steps.empty()) return;
  r.Begin("Scenario");
  for (const auto &step : steps) {
    std::string args;
    // Arguments follow the action as " key=value" pairs, so an action with a=1 and b=2 reads
    // "action a=1 b=2".
    for (const auto &[k, v] : step.args) args += fmt::format(FMT_COMPILE(" {}={}"), k, v);
    r.Row(fmt::format(FMT_COMPILE("line {}"), step.line), step.action + args);
  }
  r.Fact("scenario.steps", fmt::format(FMT_COMPILE("{}"), steps.size()));
}

// A microsecond is 1e6 picoseconds: 1,250,000 prints as "1.250 us".
std::string Us(uint64_t ps) { return fmt::format(FMT_COMPILE("{:.3f} us"), static_cast<double>(ps) / 1e6); }

// The board's timers of other modules: when each came due, when its notify ran, and what it
// interrupted (the interaction recorded last before it).
void TimersSection(Machine &m, Report &r) {
  const auto &timers = m.Timers().Timers();
  if (timers.empty()) return;
  r.Begin("Platform timers");
  for (const auto &t : timers) {
    const std::string key = fmt::format(FMT_COMPILE("timer.{}"), t.config.name);
    // A timer's step is optional; one without a step is still listed, as running "nothing".
    const std::string what = t.config.step ? t.config.step->action : "nothing";
    // A timer that did not run gets no ran_at_ns or after fact; its runs fact of 0 is what tells a
    // tool so.
    if (t.runs.empty()) {
      r.Row(t.config.name, fmt::format(FMT_COMPILE("due {}, TPL {}, runs {}: never ran"), Us(t.config.due_ps), t.config.tpl, what));
    } else {
      // The row and the timing facts describe the first run; any later ones show up in the runs
      // fact alone.
      const auto &run = t.runs.front();
      r.Row(t.config.name, fmt::format(FMT_COMPILE("due {}, TPL {}, runs {}: ran at {}, after {}"), Us(t.config.due_ps),
                                       t.config.tpl, what, Us(run.time_ps), run.after));
      // Whole nanoseconds, rounded down: 1,999 ps becomes 1.
      r.Fact(key + ".ran_at_ns", fmt::format(FMT_COMPILE("{}"), run.time_ps / 1000));
      r.Fact(key + ".after", run.after);
    }
    r.Fact(key + ".runs", fmt::format(FMT_COMPILE("{}"), t.runs.size()));
  }
  // These totals come after the early return above, so a board without platform timers reports no
  // cpu.timer_interrupts fact even if the CPU counted some.
  r.Row("Timer interrupts taken", fmt::format(FMT_COMPILE("{}"), m.Hw().cpu.TimerInterrupts()));
  r.Fact("cpu.timer_interrupts", fmt::format(FMT_COMPILE("{}"), m.Hw().cpu.TimerInterrupts()));
}

void FaultSection(Machine &m, Report &r) {
  const auto &rules = m.Ctx().faults.Rules();
  if (rules.empty()) return;
  r.Begin("Injected faults");
  const auto &counts = m.Ctx().faults.Counts();
  for (const auto &rule : rules) {
    const auto it = counts.find(rule.point);
    // A point that was not reached may have no entry in counts, which is taken as 0.
    const uint64_t reached = it == counts.end() ? 0 : it->second;
    // An occurrence of 0 means every call, so one call is enough to have fired. Otherwise the
    // count must get as far as the chosen call: with occurrence 3, two calls read "never reached"
    // and three read "failed".
    const bool fired = rule.occurrence == 0 ? reached > 0 : reached >= rule.occurrence;
    const std::string which = rule.occurrence == 0 ? "every call" : fmt::format(FMT_COMPILE("call {}"), rule.occurrence);
    r.Row(rule.point, fmt::format(FMT_COMPILE("{}: {} (reached {} time{})"), which, fired ? "failed" : "never reached", reached,
                                  reached == 1 ? "" : "s"));
  }
}

void DiagnosticsSection(Machine &m, Report &r) {
  const auto &diags = m.Ctx().diags.All();
  const auto &warnings = m.Ctx().diags.Warnings();
  r.Begin("Diagnostics");
  // The text stands in for missing rows; the two count facts below are written in either case, so
  // tools can rely on finding them.
  if (diags.empty() && warnings.empty()) r.Text("none");
  for (const auto &d : diags) r.Row(d.code, fmt::format(FMT_COMPILE("{} (at {})"), d.message, Ms(d.time_ps)));
  // Warnings: misuse the driver makes by design; each says why it is allowed.
  for (const auto &w : warnings) r.Row("warning " + w.code, fmt::format(FMT_COMPILE("{} (at {})"), w.message, Ms(w.time_ps)));
  r.Fact("diagnostics", fmt::format(FMT_COMPILE("{}"), diags.size()));
  r.Fact("warnings", fmt::format(FMT_COMPILE("{}"), warnings.size()));
}

}  // namespace

// ReportFirmware.cpp
void FirmwareDataSection(Machine &m, Report &r);
// ReportSmm.cpp
void SmmReportSections(Machine &m, Report &r);
// ReportHardware.cpp
void HardwareSection(Machine &m, Report &r);
// ReportFlash.cpp
void FlashReportSections(Machine &m, Report &r);
// ReportFlashImage.cpp
void FlashImageSection(Machine &m, Report &r);

// The flag lets several callers ask for registration without handing each section over twice. The
// order of the calls below is the order of the report, so a new section goes where it should be
// shown. Functions from other sources are declared outside the unnamed namespace above, since
// inside it they would be different functions with no definition.
void RegisterAllReportSections() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterReportSection("board", BoardSection);
  RegisterReportSection("image", ImageSection);
  RegisterReportSection("driver build", DriverBuildSection);
  RegisterReportSection("edid", EdidProtocolSection);
  RegisterReportSection("video-outputs", VideoOutputSections);
  // Each area's sections:
  RegisterReportSection("firmware-data", FirmwareDataSection);
  RegisterReportSection("smm", SmmReportSections);
  RegisterReportSection("hardware", HardwareSection);
  RegisterReportSection("flash-image", FlashImageSection);
  RegisterReportSection("flash", FlashReportSections);

  RegisterReportSection("scenario", ScenarioSection);
  RegisterReportSection("timers", TimersSection);
  RegisterReportSection("faults", FaultSection);
  RegisterReportSection("diagnostics", DiagnosticsSection);
}

}  // namespace sim::dxesim
