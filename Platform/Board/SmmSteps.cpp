/*
 * Adds the scenario actions for SMM ready-to-lock, the runtime address registry, virtual
 * addressing, boot script tables and S3 resume. Argument readers such as TableStepArgs are used
 * twice, by an action's check for their exceptions and by its run for their values.
 * CheckSmmScenario looks at the board as a whole and compares the registry setting with the steps
 * that install it. Firmware calls that fail while a step runs become diagnostics, not exceptions.
 */
#include "Board/SmmSteps.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Board/Machine.h"
#include "Board/Scenario.h"
#include "BoardText/TomlReader.h"
#include "Firmware/DxeServices.h"
#include "Firmware/LowMemory.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/SmmBoard.h"
#include "Trace/StatusNames.h"
#include "Guids.h"
#include "Library/BootScriptLib.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 0x1000;

bool PageAligned(uint64_t v) { return v % kPage == 0; }

void StepFailed(Machine &m, const ScenarioStep &step, const std::string &what) {
  m.Ctx().Diagnose("scenario-step-failed", fmt::format("{} (line {}): {}", step.action, step.line, what));
}

void InstallTrigger(Machine &m, const ScenarioStep &step, bool smm) {
  // A null handle makes the install create a new one. The protocol has no interface, since its
  // arrival alone is the signal.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status;
  if (smm)
    status = m.Smm().Smm().PlatformInstallProtocol(&handle, &gEfiSmmReadyToLockProtocolGuid, nullptr);
  else
    status = m.BootServices().PlatformInstallProtocol(&handle, &gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  if (EFI_ERROR(status)) StepFailed(m, step, fmt::format("the install failed with {}", StatusName(status)));
}

std::optional<uint8_t> ClobberArg(const BoardConfig &board, const ScenarioStep &step) {
  // No value and zero differ: without clobber no fill byte is passed on, while clobber = 0 asks
  // for a fill with zeros.
  if (!step.args.contains("clobber")) return std::nullopt;
  const uint64_t v = StepU64(board, step, "clobber", 0);
  // Tested before the cast, which would otherwise turn 0x100 into 0.
  if (v > 0xFF) StepError(board, step, "clobber", "the fill byte is 0 to 0xFF");
  return static_cast<uint8_t>(v);
}

std::vector<uint8_t> HexArg(const BoardConfig &board, const ScenarioStep &step, std::string_view key) {
  std::string hex;
  // Separators are dropped wherever they stand, even inside a pair: "AA:55 0_1" becomes "AA5501"
  // and gives three bytes.
  for (char c : StepStr(step, key))
    if (c != ' ' && c != '_' && c != ':') hex.push_back(c);
  // An even length guarantees that each substr below yields two characters.
  if (hex.empty() || hex.size() % 2 != 0) StepError(board, step, key, "expected a nonempty string of hex digit pairs");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    // Both characters are tested first because stoul stops at the first bad one and would read
    // "1g" as 1. The casts are needed since isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      StepError(board, step, key, "expected a string of hex digit pairs");
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

// A module that records boot script entries: its table, and the published block pointing at it.
struct TableArgs {
  std::vector<uint8_t> table;
  uint32_t script_length = 0;
  uint64_t table_space = 0;
};

TableArgs TableStepArgs(const BoardConfig &board, const ScenarioStep &step) {
  TableArgs a;
  a.table = HexArg(board, step, "table");
  // The recorded length defaults to the size of the table but may be set apart from it, to more or
  // fewer bytes than the step supplies.
  const uint64_t length = StepU64(board, step, "script_length", a.table.size());
  // This also keeps the sum below from wrapping, as length now fits in 32 bits.
  if (length > UINT32_MAX) StepError(board, step, "script_length", "ScriptLength is a 32-bit count");
  a.script_length = static_cast<uint32_t>(length);
  // The space must satisfy three lower bounds at once: the fixed minimum, the bytes supplied, and
  // the recorded length plus a terminating entry.
  const uint64_t need = std::max<uint64_t>({kMinBootScriptTableSpace, a.table.size(), length + BOOT_SCRIPT_TERMINATE_LENGTH});
  // The default rounds need up to a multiple of 16: 0x1234 + 15 = 0x1243, and clearing the low
  // four bits gives 0x1240. An explicit table_space is not rounded.
  a.table_space = StepU64(board, step, "table_space", (need + 15) & ~uint64_t{15});
  // The upper limit applies to the default too, so a script_length of 0x2000000 fails here
  // although it passed the 32-bit test.
  if (a.table_space < need || a.table_space > 0x1000000)
    StepError(board, step, "table_space",
              fmt::format("the table needs 0x{:X} bytes with its terminating entry (at most 0x1000000)", need));
  return a;
}

void WriteBootScriptTable(Machine &m, const ScenarioStep &step) {
  const TableArgs a = TableStepArgs(m.Board(), step);
  // An unset PCD and one holding 0 are treated alike: no block has been published.
  uint64_t address = m.Pcd().Value(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN).value_or(0);
  // The address is written through further down, so the whole state block has to lie in the
  // machine's memory. A bad address ends the step before anything is allocated.
  if (address != 0 && !m.BootServices().Memory().Contains(address, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    StepFailed(m, step, fmt::format("{} holds 0x{:X}, which is no memory of this machine",
                                    PcdTokenName(PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN), address));
    return;
  }
  if (address == 0) {
    // Nobody published a block: the module creates and publishes one, as the driver would.
    void *page = m.BootServices().PlatformAllocate(0x1000, EfiACPIMemoryNVS);
    address = reinterpret_cast<uint64_t>(page);
    // Publishing the address lets a later boot-script-table step find this block and reuse it.
    m.Pcd().PiProtocol()->Set64(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN, address);
  }
  // A new table is allocated on every run, and the block is pointed at it. The copy fits because
  // table_space is at least the table's size; the bytes after it are not written here.
  auto *table = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(a.table_space, EfiACPIMemoryNVS));
  std::memcpy(table, a.table.data(), a.table.size());
  auto *block = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(address);
  block->TableAddress = reinterpret_cast<uint64_t>(table);
  // This is the length from the step, which need not match the bytes copied above.
  block->ScriptLength = a.script_length;
  m.Ctx().trace.Record(
      event::kBootScriptTable,
      {{"block", address}, {"table", block->TableAddress}, {"ScriptLength", uint64_t{a.script_length}}});
}

std::optional<uint64_t> OffsetArg(const BoardConfig &board, const ScenarioStep &step) {
  // Without the argument the result is empty and the configured default applies. An explicit 0 is
  // passed on as an offset of zero, since it is page aligned.
  if (!step.args.contains("offset")) return std::nullopt;
  const uint64_t v = StepU64(board, step, "offset", 0);
  if (!PageAligned(v)) StepError(board, step, "offset", "the virtual offset is not page aligned");
  return v;
}

}  // namespace

void CheckSmmScenario(TomlSection &root, const BoardConfig &board) {
  // A platform timer's notify may install it too.
  std::vector<const ScenarioStep *> steps;
  // Pointers are collected, not copies, so board must outlive this function's use of them.
  // Scenario steps come before timer steps, which decides which install counts as the second.
  for (const auto &step : board.scenario) steps.push_back(&step);
  for (const auto &timer : board.timers)
    if (timer.step) steps.push_back(&*timer.step);
  // Late needs exactly one install, Absent allows none or one, and Present allows none.
  size_t installs = 0;
  for (const ScenarioStep *s : steps) {
    const ScenarioStep &step = *s;
    if (step.action != "install-registry") continue;
    ++installs;
    if (board.smm.runtime.registry == RegistryPresence::Present)
      StepError(board, step, "action", "the registry is installed at load ([runtime] registry = \"present\")");
    // Thrown at the second install found, so the error points to that step and not to the first.
    if (installs > 1) StepError(board, step, "action", "the registry is installed once");
  }
  // Can be decided only after the loop, when all steps and timers have been counted.
  if (board.smm.runtime.registry == RegistryPresence::Late && installs == 0) {
    auto t = root.OptTable("runtime");
    t->Fail("registry", "registry = \"late\" needs an \"install-registry\" scenario step or timer");
  }
}

// Actions without arguments have no check. The others check with the same reader that run uses, so
// both apply the same limits.
void RegisterSmmScenarioActions() {
  RegisterScenarioAction({"install-dxe-smm-ready-to-lock",
                          "install EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL on a new handle (its notifies fire; with SMM Base2 the "
                          "SMM foundation's runs first and installs EFI_SMM_READY_TO_LOCK_PROTOCOL in SMM)",
                          {},
                          {},
                          [](Machine &m, const ScenarioStep &s) { InstallTrigger(m, s, false); },
                          {}});
  RegisterScenarioAction({"install-smm-ready-to-lock",
                          "install EFI_SMM_READY_TO_LOCK_PROTOCOL alone in the SMM protocol database (SMM notifies fire)",
                          {},
                          {},
                          [](Machine &m, const ScenarioStep &s) { InstallTrigger(m, s, true); },
                          {}});
  RegisterScenarioAction(
      {"install-registry",
       "install RUNTIME_ADDRESS_REGISTRY_PROTOCOL (board [runtime] registry = \"late\" or \"absent\")",
       {},
       {},
       [](Machine &m, const ScenarioStep &s) {
         // Nothing here guards against a repeated install; CheckSmmScenario rejects such boards by
         // counting the steps.
         const EFI_STATUS status = m.Smm().Registry().Install();
         if (EFI_ERROR(status)) StepFailed(m, s, fmt::format("the install failed with {}", StatusName(status)));
       },
       {}});
  RegisterScenarioAction({"set-virtual-address-map",
                          "switch to virtual addressing as an OS does: map every runtime range at physical + offset "
                          "(default [runtime] virtual_offset) and call SetVirtualAddressMap",
                          {},
                          {"offset"},
                          [](Machine &m, const ScenarioStep &s) {
                            // The offset is read again here because the check threw its result
                            // away.
                            const EFI_STATUS status = m.Smm().SwitchToVirtual(m.DxeServices(), OffsetArg(m.Board(), s));
                            if (EFI_ERROR(status))
                              StepFailed(m, s, fmt::format("SetVirtualAddressMap failed with {}", StatusName(status)));
                          },
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)OffsetArg(b, s); }});
  RegisterScenarioAction({"boot-script-table",
                          "play a module that records boot script entries: a table (hex bytes) in ACPI NVS memory, "
                          "and the published state block's TableAddress and ScriptLength pointing at it (the module "
                          "creates and publishes the block when none is)",
                          {"table"},
                          {"script_length", "table_space"},
                          WriteBootScriptTable,
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)TableStepArgs(b, s); }});
  RegisterScenarioAction({"s3-resume",
                          "resume from S3: the lock box handler writes every restore-in-place lock box back; with "
                          "clobber, their memory is first filled with that byte",
                          {},
                          {"clobber"},
                          [](Machine &m, const ScenarioStep &s) { m.Smm().S3Resume(ClobberArg(m.Board(), s)); },
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)ClobberArg(b, s); }});
}

}  // namespace sim
