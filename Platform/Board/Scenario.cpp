/*
 * Keeps the list of scenario actions and supplies the argument readers they share.
 * FindScenarioAction matches a step to its action by name; the action's check can read the
 * arguments ahead of time, and its run reads them again from the same text. StepError throws for
 * an argument that cannot be used, while StepFailed records a diagnostic when an operation is
 * refused. Handles from named install steps stay in the machine under their names for later steps.
 * RegisterAllScenarioActions must run before the built-in actions can be found.
 */
#include "Board/Scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "BoardText/NumberText.h"
#include "BoardText/TomlReader.h"
#include "Firmware/GuidNames.h"
#include "Board/ImageSteps.h"
#include "Board/SmmSteps.h"
#include "Trace/StatusNames.h"

namespace sim {

namespace {

// The list is built on the first call, so registration does not depend on the order in which
// static objects are initialised.
std::vector<ScenarioAction> &Registry() {
  static std::vector<ScenarioAction> actions;
  return actions;
}

std::vector<uint8_t> StepBytes(const BoardConfig &board, const ScenarioStep &step, std::string_view key) {
  std::string problem;
  auto bytes = ParseHexByteText(StepStr(step, key), &problem);
  // StepError does not return, so the dereference below is reached only with a parsed value.
  if (!bytes) StepError(board, step, key, problem);
  return *bytes;
}

// A step that could not do what it says is a board problem the report must show.
void StepFailed(Machine &m, const ScenarioStep &step, const std::string &what) {
  // Returns to the caller, unlike StepError, so a caller that cannot go on has to return by
  // itself.
  m.Ctx().Diagnose("scenario-step-failed", fmt::format("{} (line {}): {}", step.action, step.line, what));
}

std::string GuidArgText(const ScenarioStep &step) { return StepStr(step, "guid"); }

// Parses the GUID just for the exception that a bad one raises; the value is dropped.
void CheckGuid(const BoardConfig &board, const ScenarioStep &step) { (void)StepGuid(board, step, "guid"); }

// The handle a step names: an existing scenario handle, or (create) a new one the step fills.
EFI_HANDLE *NamedHandle(Machine &m, const ScenarioStep &step, bool create) {
  // Returns a pointer to the map's own entry, so an install that writes through it also stores the
  // handle under its name. Null means that the step names no handle or, without create, that the
  // name is unknown.
  auto &handles = m.ScenarioHandles();
  const std::string name = StepStr(step, "handle");
  if (name.empty()) return nullptr;
  auto it = handles.find(name);
  if (it == handles.end()) {
    if (!create) return nullptr;
    // The entry starts as a null handle, which asks the protocol install to create a new one. If
    // that install fails, the name can stay behind with a null handle.
    it = handles.emplace(name, nullptr).first;
  }
  return &it->second;
}

void InstallProtocol(Machine &m, const ScenarioStep &step) {
  const EFI_GUID guid = StepGuid(m.Board(), step, "guid");
  const uint64_t size = StepU64(m.Board(), step, "interface_size", 0);
  // Trigger protocols (ready-to-lock and the like) carry no interface; a size gives an opaque,
  // zeroed one for consumers that only test for presence.
  void *iface = nullptr;
  if (size != 0) {
    iface = m.BootServices().PlatformAllocate(size);
    // Cleared over its full size, because consumers may look at an interface that nothing else
    // here fills in.
    std::memset(iface, 0, size);
  }
  EFI_HANDLE fresh = nullptr;
  EFI_HANDLE *handle = NamedHandle(m, step, true);
  // Without a name the new handle goes to a local variable and is forgotten after the step. It can
  // then be reached only through the protocols it carries.
  if (handle == nullptr) handle = &fresh;
  const EFI_STATUS status = m.BootServices().PlatformInstallProtocol(handle, &guid, iface);
  if (EFI_ERROR(status)) StepFailed(m, step, fmt::format("installing {} failed with {}", GuidArgText(step), StatusName(status)));
}

void UninstallProtocol(Machine &m, const ScenarioStep &step) {
  const EFI_GUID guid = StepGuid(m.Board(), step, "guid");
  EFI_HANDLE handle = nullptr;
  if (step.args.contains("handle")) {
    EFI_HANDLE *named = NamedHandle(m, step, false);
    // The second test catches a name left with a null handle by a failed install.
    if (named == nullptr || *named == nullptr) {
      StepFailed(m, step, fmt::format("no scenario handle named '{}'", StepStr(step, "handle")));
      return;
    }
    handle = *named;
  } else {
    const auto handles = m.BootServices().HandlesWith(&guid);
    // Without a name the GUID has to point to exactly one handle. With none there is nothing to
    // remove, and with two or more the choice would be arbitrary, so the step fails and reports
    // the count.
    if (handles.size() != 1) {
      StepFailed(m, step, fmt::format("{} handles carry {}; name the handle", handles.size(), GuidArgText(step)));
      return;
    }
    handle = handles.front();
  }
  // Uninstalling needs the interface pointer as well as the GUID, so the installed one is looked
  // up first.
  void *iface = m.BootServices().HandleInterface(handle, &guid);
  const EFI_STATUS status = m.BootServices().PlatformUninstallProtocol(handle, &guid, iface);
  if (EFI_ERROR(status))
    StepFailed(m, step, fmt::format("uninstalling {} failed with {}", GuidArgText(step), StatusName(status)));
  // A handle whose last protocol went is gone; a later step naming it makes a new one.
  const auto live = m.BootServices().Handles();
  // Runs after the uninstall so that the list of live handles reflects it. All names are swept,
  // not just the step's own, because a handle found by GUID may also have a name, or several.
  // Keeping a stale entry would make a later install use a handle that no longer exists. The
  // iterator comes from erase or from ++, never both.
  for (auto it = m.ScenarioHandles().begin(); it != m.ScenarioHandles().end();)
    if (std::find(live.begin(), live.end(), it->second) == live.end())
      it = m.ScenarioHandles().erase(it);
    else
      ++it;
}

void InstallConfigurationTable(Machine &m, const ScenarioStep &step) {
  const EFI_GUID guid = StepGuid(m.Board(), step, "guid");
  // Stays null without data, and installing a null table is how UEFI removes an entry.
  void *table = nullptr;
  if (step.args.contains("data")) {
    const auto bytes = StepBytes(m.Board(), step, "data");
    // Empty data still gets one byte, so that the entry has an address and is not taken for a
    // removal. The copy is needed because bytes ends with this block, and runtime services data
    // remains in place after boot services end.
    table = m.BootServices().PlatformAllocate(bytes.empty() ? 1 : bytes.size(), EfiRuntimeServicesData);
    std::memcpy(table, bytes.data(), bytes.size());
  }
  const EFI_STATUS status = m.BootServices().PlatformInstallConfigurationTable(&guid, table);
  if (EFI_ERROR(status))
    StepFailed(m, step, fmt::format("configuration table {} failed with {}", GuidArgText(step), StatusName(status)));
}

constexpr std::array<std::pair<std::string_view, uint64_t>, 4> kTimeUnits = {
    {{"ps", 1}, {"ns", 1000}, {"us", 1000000}, {"ms", 1000000000}}};

// Interfaces are opaque zeroed blocks; protocol tables are a few hundred bytes.
constexpr uint64_t kMaxInterfaceSize = 0x100000;
// One step lets at most a second pass: a boot that runs 2 s of virtual time counts as hung.
constexpr uint64_t kMaxAdvancePs = 1'000'000'000'000ull;

// Serves as both check and run of advance-time, so the limits are the same when the board is read
// and when the step executes. An optional tells a given zero from a missing time: ns = 0 is
// accepted, no unit at all is an error.
uint64_t AdvanceTimePs(const BoardConfig &board, const ScenarioStep &step) {
  std::optional<uint64_t> ps;
  for (const auto &[unit, scale] : kTimeUnits) {
    if (!step.args.contains(std::string(unit))) continue;
    if (ps) StepError(board, step, unit, "give the time in one unit only");
    const uint64_t v = StepU64(board, step, unit, 0);
    // Dividing the limit avoids overflow in v * scale. For ms the limit is 1'000'000'000'000 /
    // 1'000'000'000 = 1000, so 1000 passes and 1001 throws.
    if (v > kMaxAdvancePs / scale)
      StepError(board, step, unit, fmt::format("at most 1 s of virtual time per step ({} {})", kMaxAdvancePs / scale, unit));
    ps = v * scale;
  }
  if (!ps) StepError(board, step, "action", "advance-time needs one of ps, ns, us or ms");
  return *ps;
}

// The initialisers follow the member order of ScenarioAction: name, help, required keys, optional
// keys, run, check. An empty check means that the action has no argument values to test early.
void RegisterGenericScenarioActions() {
  RegisterScenarioAction({"install-protocol",
                          "install a protocol (no interface, or an opaque zeroed one of interface_size bytes) on a "
                          "new handle or on the scenario handle named by handle; its notifies fire",
                          {"guid"},
                          {"handle", "interface_size"},
                          InstallProtocol,
                          [](const BoardConfig &b, const ScenarioStep &s) {
                            CheckGuid(b, s);
                            // The size limit is enforced here and not in InstallProtocol, which
                            // allocates whatever size it reads.
                            if (StepU64(b, s, "interface_size", 0) > kMaxInterfaceSize)
                              StepError(b, s, "interface_size",
                                        fmt::format("an interface of at most 0x{:X} bytes", kMaxInterfaceSize));
                          }});
  RegisterScenarioAction({"uninstall-protocol",
                          "uninstall a protocol from the scenario handle named by handle, or from the one handle "
                          "that carries it",
                          {"guid"},
                          {"handle"},
                          UninstallProtocol,
                          CheckGuid});
  RegisterScenarioAction({"install-configuration-table",
                          "add or replace a configuration table entry with a copy of data (hex bytes); without "
                          "data the entry is removed",
                          {"guid"},
                          {"data"},
                          InstallConfigurationTable,
                          [](const BoardConfig &b, const ScenarioStep &s) {
                            CheckGuid(b, s);
                            // Decodes the bytes and drops them, so malformed hex is reported
                            // before the scenario starts.
                            if (s.args.contains("data")) (void)StepBytes(b, s, "data");
                          }});
  RegisterScenarioAction({"signal-event-group",
                          "signal every event of an event group",
                          {"guid"},
                          {},
                          [](Machine &m, const ScenarioStep &s) {
                            const EFI_GUID guid = StepGuid(m.Board(), s, "guid");
                            m.BootServices().PlatformSignalEventGroup(&guid);
                          },
                          CheckGuid});
  RegisterScenarioAction({"exit-boot-services",
                          "signal the exit-boot-services group, then end boot services",
                          {},
                          {},
                          [](Machine &m, const ScenarioStep &s) {
                            const EFI_STATUS status = m.BootServices().PlatformExitBootServices();
                            if (EFI_ERROR(status))
                              StepFailed(m, s, fmt::format("ExitBootServices failed with {}", StatusName(status)));
                          },
                          {}});
  RegisterScenarioAction({"advance-time",
                          "let virtual time pass (one of ps, ns, us, ms)",
                          {},
                          {"ps", "ns", "us", "ms"},
                          [](Machine &m, const ScenarioStep &s) { m.Ctx().clock.Advance(AdvanceTimePs(m.Board(), s)); },
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)AdvanceTimePs(b, s); }});
}

}  // namespace

void RegisterScenarioAction(ScenarioAction action) {
  auto &actions = Registry();
  for (auto &a : actions)
    if (a.name == action.name) {
      // An action with a known name replaces the old one in place, so the last registration wins
      // and the list order stays. Pointers from FindScenarioAction then see the new action.
      a = std::move(action);
      return;
    }
  // Growing the vector may move its elements, so a pointer from FindScenarioAction must not be
  // kept across a registration.
  actions.push_back(std::move(action));
}

const ScenarioAction *FindScenarioAction(std::string_view name) {
  for (const auto &a : Registry())
    if (a.name == name) return &a;
  return nullptr;
}

const std::vector<ScenarioAction> &ScenarioActions() { return Registry(); }

void RegisterAllScenarioActions() {
  static bool done = false;
  if (done) return;
  // Further calls return early, so an action replaced after the first call is not overwritten by
  // the built-in one.
  done = true;
  // The generic actions go first, so an area that registers the same name takes precedence.
  RegisterGenericScenarioActions();
  // Each area's actions:
  RegisterEdidScenarioActions();
  RegisterSmmScenarioActions();
  RegisterImageScenarioActions();
}

uint64_t StepU64(const BoardConfig &board, const ScenarioStep &step, std::string_view key, uint64_t fallback) {
  auto it = step.args.find(std::string(key));
  // The fallback covers a missing key only and is returned unchecked. A key that is present but
  // malformed is an error.
  if (it == step.args.end()) return fallback;
  auto v = ParseUnsignedText(it->second);
  if (!v) StepError(board, step, key, fmt::format("'{}' is not a non-negative integer", it->second));
  return *v;
}

std::string StepStr(const ScenarioStep &step, std::string_view key, std::string fallback) {
  auto it = step.args.find(std::string(key));
  return it == step.args.end() ? fallback : it->second;
}

EFI_GUID StepGuid(const BoardConfig &board, const ScenarioStep &step, std::string_view key) {
  const std::string text = StepStr(step, key);
  if (auto guid = ParseGuid(text)) return *guid;
  // Needs no return after it, since StepError is declared noreturn.
  StepError(board, step, key,
            fmt::format("'{}' is neither a known GUID name (e.g. EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL) nor a GUID in "
                        "text form (60FF8964-E906-41D0-AFED-F241E974E08E)",
                        text));
}

void StepError(const BoardConfig &board, const ScenarioStep &step, std::string_view key, const std::string &message) {
  // Points at the argument's own line if known, otherwise at the step's, as for a missing
  // argument. With an empty path and key "ns" the error names "scenario.ns".
  auto it = step.arg_lines.find(std::string(key));
  const int line = it != step.arg_lines.end() ? it->second : step.line;
  const std::string path = step.path.empty() ? std::string("scenario") : step.path;
  throw BoardError(board.source, line, path + "." + std::string(key), message);
}

}  // namespace sim
