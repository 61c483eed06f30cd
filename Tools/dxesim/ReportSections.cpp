/*
 * Builds most of the report by reading the machine's state after the boot and storing it twice: as
 * rows for people and as keyed facts for tools. Each section function opens its section with
 * Begin, and the rows that follow belong to it, so helpers such as OverrideRecordRows and EdidRows
 * must be called after Begin. Text built on the way is joined or formatted through the report,
 * which keeps it, so the returned views can be used in both a row and a fact.
 * RegisterAllReportSections puts these functions and those of the other areas into one ordered
 * list.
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
#include "Firmware/GuidNames.h"
#include "Trace/StatusNames.h"
#include "Guids.h"

namespace sim::dxesim {

std::string_view StatusText(Report &r, EFI_STATUS status) {
  if (const auto name = KnownStatusName(status)) return *name;
  return r.Join(Hex(status));
}

// NULL is handled before the lookup, so a handle number of 0 is left to mean a handle that the
// boot services model does not know.
std::string_view HandleText(Report &r, const BootServicesModel &boot, EFI_HANDLE handle) {
  if (handle == nullptr) return "NULL";
  const uint64_t number = boot.HandleNumber(handle);
  return number == 0 ? std::string_view("invalid") : r.Join('#', number);
}

std::string_view GuidNameText(Report &r, const EFI_GUID &guid) {
  if (const auto name = KnownGuidName(guid)) return *name;
  return r.Format(FMT_COMPILE("{}"), GuidText(guid));
}

namespace {

const char *Bool(bool v) { return v ? "true" : "false"; }

// The table is indexed by the enum's numeric value, so its order must follow EFI_MEMORY_TYPE:
// EfiConventionalMemory is 7 and sits at index 7. Values from 15 up, such as OEM types, are
// printed as a number.
std::string_view MemoryTypeName(Report &r, EFI_MEMORY_TYPE type) {
  static constexpr const char *kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",         "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory"};
  const auto i = static_cast<size_t>(type);
  return i < std::size(kNames) ? kNames[i] : r.Format(FMT_COMPILE("memory type {}"), i);
}

std::string_view Revision(Report &r, uint32_t rev) {
  // The major version is in the upper 16 bits and the minor in the lower 16. 0x00020046 gives 2
  // and 70, shown as "2.7"; 0x0002001F gives 2 and 31, shown as "2.3.1".
  const uint32_t major = rev >> 16, minor = rev & 0xFFFF;
  // UEFI writes 2.7 as minor 70 and 2.3.1 as minor 31.
  if (minor % 10 == 0) return r.Join(major, '.', minor / 10, " (", Hex(rev, 8), ')');
  return r.Join(major, '.', minor / 10, '.', minor % 10, " (", Hex(rev, 8), ')');
}

// The virtual clock counts picoseconds; 10^9 of them make a millisecond.
constexpr uint64_t kPsPerMs = 1'000'000'000;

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
  r.Row("System table revision", Revision(r, img.system_table_revision));
  const std::string_view code = MemoryTypeName(r, img.code_type), data = MemoryTypeName(r, img.data_type);
  r.Row("Image memory", r.Join("code ", code, ", data ", data));
  r.Row("Loaded image protocol", img.has_loaded_image ? "on the image handle" : "absent");
  // The status and state texts are built once and used for both row and fact, so the two cannot
  // differ.
  const std::string_view status = StatusText(r, m.EntryStatus());
  const std::string_view state = r.Join(LifecycleName(m.State()));
  r.Row("Entry point returned", status);
  r.Row("Lifecycle state", state);
  r.Row("Virtual time at end", r.Join(Fixed3(m.Ctx().clock.Now(), kPsPerMs), " ms"));
  r.Fact("state", state);
  r.Fact("entry_status", status);
  r.Fact("time_ps", m.Ctx().clock.Now());
}

// Declared ahead of its definition because EdidProtocolSection places these rows in the middle of
// its own section.
void OverrideRecordRows(Machine &m, Report &r);

// The driver's own handle is the one carrying the protocol that is no video output child.
void EdidProtocolSection(Machine &m, Report &r) {
  BootServicesModel &boot = m.BootServices();
  const EdidBoard &edid = m.Edid();
  size_t own = 0;
  std::string handles;
  // The protocol may sit on video output handles too; FindChild filters those out. The counter
  // also picks the separator, so the first handle gets none and later ones get a comma.
  for (EFI_HANDLE h : boot.HandlesWith(&gEfiEdidOverrideProtocolGuid))
    if (edid.FindChild(h) == nullptr) Append(handles, own++ ? ", " : "", HandleText(r, boot, h));
  r.Begin("EDID override protocol");
  if (own == 0) r.Row("Installed on", "no handle");
  else r.Row("Installed on", r.Join(handles, own == 1 ? " (a handle of its own)" : ""));
  r.Row("Board EDID source calls", r.Join(edid.SourceCalls()));
  OverrideRecordRows(m, r);
  r.Fact("edid.protocol_handle", own == 0 ? std::string_view("none") : handles);
  r.Fact("edid.source_calls", edid.SourceCalls());
}

// Shows at most the first 8 bytes, the length of the fixed EDID header, and marks the rest with "
// ...". NULL and empty are told apart: a null pointer gives "NULL" whatever the size, while a
// valid pointer with size 0 gives "none".
std::string EdidSummary(const uint8_t *edid, uint64_t size) {
  if (edid == nullptr) return "NULL";
  if (size == 0) return "none";
  const size_t shown = std::min<uint64_t>(size, 8);
  std::string hex;
  for (size_t i = 0; i < shown; ++i) Append(hex, i ? " " : "", HexBytes({edid + i, 1}));
  if (size > shown) hex += " ...";
  return hex;
}

// The decoded EDID and what is wrong with it, as rows of the current section.
void EdidRows(Report &r, const uint8_t *edid, uint64_t size) {
  // Adds no row at all for missing data; the callers have already said that there is none.
  if (edid == nullptr || size == 0) return;
  const std::span<const uint8_t> bytes(edid, size);
  // If the bytes cannot be decoded there is no decoded row, and the size problems are listed as
  // the explanation instead.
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
  if (!record) {
    r.Row("Board override record", "none");
    return;
  }
  // edid_size is what the record claims and edid_bytes is what really lies behind its pointer.
  // Reads below are bounded by edid_bytes, so a record that claims too much is reported without
  // being overrun.
  r.Row("Board override record", r.Join("EdidSize ", record->edid_size, ", ", record->edid_bytes, " EDID bytes, attributes ",
                                        Hex(record->attributes, 8)));
  if (record->edid_size != record->edid_bytes)
    r.Row("EDID problem", FMT_COMPILE("the record's EdidSize says {} bytes; {} bytes are behind its pointer"), record->edid_size,
          record->edid_bytes);
  EdidRows(r, record->edid, record->edid_bytes);
  // A null pointer is paired with length 0, whatever edid_bytes says, so the decoder gets an empty
  // span rather than a null one with a length.
  const auto info = DecodeEdid(std::span<const uint8_t>(record->edid, record->edid ? record->edid_bytes : 0));
  // The order of the tests matters: the pointer is checked before a span is built from it. The
  // size is valid only if the claimed and real lengths agree and the length itself raises no
  // problem.
  const bool size_ok = record->edid_size == record->edid_bytes && record->edid &&
                       EdidSizeProblems(std::span<const uint8_t>(record->edid, record->edid_bytes)).empty();
  r.Fact("edid.record.size", record->edid_size);
  r.Fact("edid.record.size_valid", Bool(size_ok));
  // A record that cannot be decoded counts as having an invalid checksum, and its manufacturer and
  // product facts are left out.
  r.Fact("edid.record.checksum_valid", Bool(info && info->checksum_valid));
  if (info) {
    r.TextFact("edid.record.manufacturer", info->manufacturer);
    r.Fact("edid.record.product", Hex(info->product, 4));
    if (info->preferred) r.Fact("edid.record.preferred", FMT_COMPILE("{}x{}"), info->preferred->h_active, info->preferred->v_active);
  }
}

// Writes one section per video output. The facts "status", "outputs_written", "size" and
// "edid_pointer" are read back by the brief summary under these exact names, so renaming one here
// changes that summary.
void VideoOutputSections(Machine &m, Report &r) {
  BootServicesModel &boot = m.BootServices();
  const EdidBoard &edid = m.Edid();
  for (const auto &child : edid.Children()) {
    // The child's facts: "edid.<child>.<name>".
    auto key = [&](std::string_view name) { return r.Join("edid.", child.name, '.', name); };
    r.Begin(r.Join("Video output ", child.name));
    r.Row("Handle", HandleText(r, boot, child.handle));
    if (child.device_path == nullptr) r.Row("Device path", "none (no device path protocol)");
    else r.Row("Device path", DevicePathToText(child.device_path, child.device_path_size));
    // Calls are matched to the output by name. Only the last one is shown in detail; the earlier
    // ones survive in the count alone, as in "(last of 3 calls)".
    const EdidBoard::Call *last = nullptr;
    size_t calls = 0;
    for (const auto &call : edid.Calls())
      if (call.child == child.name) {
        last = &call;
        ++calls;
      }
    r.Fact(key("calls"), calls);
    if (last == nullptr) {
      r.Row("GetEdid", "not called");
      r.Fact(key("status"), "not called");
    } else {
      // g.status is used only if the protocol was found; otherwise the status text says so.
      const GetEdidResult &g = last->result;
      const std::string_view status =
          g.protocol_found ? StatusText(r, g.status) : std::string_view("protocol not found");
      if (calls == 1) r.Row("GetEdid", status);
      else r.Row("GetEdid", r.Join(status, " (last of ", calls, " calls)"));
      r.Fact(key("status"), status);
      r.Fact(key("outputs_written"), Bool(g.outputs_written));
      if (g.outputs_written) {
        r.Row("Attributes", r.Join(Hex(g.attributes, 8)));
        r.Row("EDID size", r.Join(g.edid_size, " bytes"));
        const auto &record = edid.GetRecord();
        // The returned pointer is followed only if it is the very one the board source answered
        // with. Another pointer is reported as "another" and its bytes are never read, since
        // nothing here knows how long they are.
        const bool is_record = record && g.edid != nullptr && g.edid == edid.AnsweredEdid();
        // Takes the smaller of the size the driver returned and the bytes the record really has.
        // If the driver returns 256 for a record of 128 bytes, 128 are read, while the size row
        // and fact still show 256.
        const uint64_t readable = is_record ? std::min<uint64_t>(g.edid_size, record->edid_bytes) : 0;
        if (is_record) r.Row("EDID", r.Join(EdidSummary(g.edid, readable), ", the board record's bytes"));
        else r.Row("EDID", r.Join(g.edid ? "another" : "NULL", " pointer, not the board record's"));
        if (is_record) EdidRows(r, g.edid, readable);
        r.Fact(key("attributes"), Hex(g.attributes));
        r.Fact(key("size"), g.edid_size);
        r.Fact(key("edid_pointer"), is_record ? "record" : g.edid ? "other" : "null");
      } else {
        r.Row("Outputs", "untouched");
      }
    }
    // Whether the handle carries the protocol now and how often it was installed are asked
    // separately, and the count is stored as a fact even when the row says "no".
    const bool carries = boot.HandleInterface(child.handle, &gEfiEdidOverrideProtocolGuid) != nullptr;
    const unsigned installs = boot.InstallCount(child.handle, &gEfiEdidOverrideProtocolGuid);
    if (carries)
      r.Row("Override protocol on child", r.Join("installed (", installs, " installation", installs == 1 ? "" : "s", ')'));
    else
      r.Row("Override protocol on child", "no");
    r.Fact(key("override_installed"), Bool(carries));
    r.Fact(key("override_installs"), installs);
  }
}

void ScenarioSection(Machine &m, Report &r) {
  const auto &steps = m.Board().scenario;
  if (steps.empty()) return;
  r.Begin("Scenario");
  std::string text;
  for (const auto &step : steps) {
    text = step.action;
    // Arguments are appended as " key=value" after the action, and the row's label is the step's
    // line in the scenario.
    for (const auto &[k, v] : step.args) Append(text, ' ', k, '=', v);
    r.Row(r.Format(FMT_COMPILE("line {}"), step.line), text);
  }
  r.Fact("scenario.steps", steps.size());
}

// Picoseconds to microseconds: 2,500,000 ps is 2.5 us.
double UsOf(uint64_t ps) { return static_cast<double>(ps) / 1e6; }

// The board's timers of other modules: when each came due, when its notify ran, and what it
// interrupted (the interaction recorded last before it).
void TimersSection(Machine &m, Report &r) {
  const auto &timers = m.Timers().Timers();
  // Without configured timers the whole section is skipped, including the interrupt count and its
  // fact at the end.
  if (timers.empty()) return;
  r.Begin("Platform timers");
  for (const auto &t : timers) {
    auto key = [&](std::string_view name) { return r.Format(FMT_COMPILE("timer.{}.{}"), t.config.name, name); };
    const std::string_view what = t.config.step ? std::string_view(t.config.step->action) : "nothing";
    if (t.runs.empty()) {
      r.Row(t.config.name, FMT_COMPILE("due {:.3f} us, TPL {}, runs {}: never ran"), UsOf(t.config.due_ps), t.config.tpl, what);
    } else {
      // Only the first run is described; the "runs" fact carries the total. A timer that never ran
      // has no "ran_at_ns" or "after" fact.
      const auto &run = t.runs.front();
      r.Row(t.config.name, FMT_COMPILE("due {:.3f} us, TPL {}, runs {}: ran at {:.3f} us, after {}"), UsOf(t.config.due_ps),
            t.config.tpl, what, UsOf(run.time_ps), run.after);
      // Integer division drops the part below a nanosecond: 2,500,999 ps is stored as 2500.
      r.Fact(key("ran_at_ns"), run.time_ps / 1000);
      r.Fact(key("after"), run.after);
    }
    r.Fact(key("runs"), t.runs.size());
  }
  r.Row("Timer interrupts taken", FMT_COMPILE("{}"), m.Hw().cpu.TimerInterrupts());
  r.Fact("cpu.timer_interrupts", m.Hw().cpu.TimerInterrupts());
}

void FaultSection(Machine &m, Report &r) {
  const auto &rules = m.Ctx().faults.Rules();
  if (rules.empty()) return;
  r.Begin("Injected faults");
  const auto &counts = m.Ctx().faults.Counts();
  for (const auto &rule : rules) {
    const auto it = counts.find(rule.point);
    const uint64_t reached = it == counts.end() ? 0 : it->second;
    // Occurrence 0 means that each call fails, so one call is enough for the rule to have fired.
    // Otherwise the point must be reached at least that many times: a rule for call 3 with 2 calls
    // counts as "never reached".
    const bool fired = rule.occurrence == 0 ? reached > 0 : reached >= rule.occurrence;
    const std::string_view outcome = fired ? "failed" : "never reached";
    if (rule.occurrence == 0)
      r.Row(rule.point, FMT_COMPILE("every call: {} (reached {} time{})"), outcome, reached, reached == 1 ? "" : "s");
    else
      r.Row(rule.point, FMT_COMPILE("call {}: {} (reached {} time{})"), rule.occurrence, outcome, reached, reached == 1 ? "" : "s");
  }
}

void DiagnosticsSection(Machine &m, Report &r) {
  const auto &diags = m.Ctx().diags.All();
  const auto &warnings = m.Ctx().diags.Warnings();
  r.Begin("Diagnostics");
  // "none" needs both lists to be empty, so a boot with warnings alone still shows them.
  if (diags.empty() && warnings.empty()) r.Text("none");
  for (const auto &d : diags) r.Row(d.code, r.Join(d.message, " (at ", Fixed3(d.time_ps, kPsPerMs), " ms)"));
  // Warnings: misuse the driver makes by design; each says why it is allowed.
  for (const auto &w : warnings)
    r.Row(r.Join("warning ", w.code), r.Join(w.message, " (at ", Fixed3(w.time_ps, kPsPerMs), " ms)"));
  r.Fact("diagnostics", diags.size());
  r.Fact("warnings", warnings.size());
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

// The static flag makes repeated calls harmless; without it a second call would register the list
// again. A new section goes in at the place where it should appear in the report.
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
