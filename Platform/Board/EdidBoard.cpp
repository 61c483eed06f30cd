#include "Board/EdidBoard.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "Board/DevicePathText.h"
#include "Board/Machine.h"
#include "Board/Scenario.h"
#include "Guids.h"
#include "Protocol/EdidOverride.h"
#include "DriverLink/GuestCall.h"

namespace sim {

namespace {

// Bytes copied into low memory, where the driver can reach them.
uint8_t *PlaceBytes(BootServicesModel &boot, const std::vector<uint8_t> &bytes) {
  // Empty input gives a null pointer, which is how a record without EDID bytes or a child without
  // a path appears later.
  if (bytes.empty()) return nullptr;
  auto *p = static_cast<uint8_t *>(boot.PlatformAllocate(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// The bytes the board's text stood for (parsed when the board was read or the text given).
const std::vector<uint8_t> &PathBytes(const std::string &what, const DevicePathConfig &path) {
  if (!path.Problem().empty())
    throw std::invalid_argument(fmt::format("{}: device path \"{}\": {}", what, path.Text(), path.Problem()));
  return path.Bytes();
}

}  // namespace

EdidBoard::EdidBoard(Context &ctx, BootServicesModel &boot, const std::vector<VideoChildConfig> &children,
                     const std::optional<EdidRecordConfig> &record)
    : ctx_(ctx) {
  // The record first: nothing is installed for a board whose record cannot be built.
  if (record) {
    Record r;
    r.attributes = record->attributes;
    r.edid_bytes = record->edid.size();
    r.edid_size = record->edid_size.value_or(record->edid.size());
    r.status = record->status;
    if (record->device_path_bytes) {
      if (auto problem = DevicePathWalkProblem(*record->device_path_bytes))
        throw std::invalid_argument("edid: device_path_bytes: " + *problem);
      r.device_path_bytes = *record->device_path_bytes;
    } else if (record->device_path) {
      r.device_path_bytes = PathBytes("edid", *record->device_path);
    }
    r.edid = PlaceBytes(boot, record->edid);
    r.device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PlaceBytes(boot, r.device_path_bytes));
    record_ = std::move(r);
  }

  // Every path checked before anything is installed.
  for (const auto &c : children)
    if (!c.device_path.Problem().empty()) PathBytes("child " + c.name, c.device_path);

  children_.reserve(children.size());
  for (const auto &c : children) {
    Child child;
    child.name = c.name;
    child.device_path_size = c.device_path.Bytes().size();
    child.device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PlaceBytes(boot, c.device_path.Bytes()));
    if (child.device_path != nullptr)
      boot.PlatformInstallProtocol(&child.handle, &gEfiDevicePathProtocolGuid, child.device_path);
    // What a graphics driver puts on each video output child; no display EDID was read here.
    auto *discovered = static_cast<EFI_EDID_DISCOVERED_PROTOCOL *>(boot.PlatformAllocate(sizeof(EFI_EDID_DISCOVERED_PROTOCOL)));
    discovered->SizeOfEdid = 0;
    discovered->Edid = nullptr;
    boot.PlatformInstallProtocol(&child.handle, &gEfiEdidDiscoveredProtocolGuid, discovered);
    children_.push_back(std::move(child));
  }
}

// Returns the first match as a pointer into children_, or null when there is none.
const EdidBoard::Child *EdidBoard::FindChild(std::string_view name) const {
  for (const auto &c : children_)
    if (c.name == name) return &c;
  return nullptr;
}

const EdidBoard::Child *EdidBoard::FindChild(EFI_HANDLE handle) const {
  for (const auto &c : children_)
    if (c.handle == handle) return &c;
  return nullptr;
}

bool EdidBoard::SourceCallEntered() {
  ++source_calls_;
  return ctx_.faults.ShouldFail(FaultPoint("board.BoardGetEdidOverride"));
}

// An injected fault comes first, then a board without a record, then the record's own status. On
// the error paths `out` is left untouched.
EFI_STATUS EdidBoard::AnswerGetEdidOverride(EDID_OVERRIDE_RECORD *out) {
  if (SourceCallEntered()) {
    NoteSourceAnswer(EFI_NOT_FOUND, nullptr, true);
    return EFI_NOT_FOUND;
  }
  if (!record_) {
    NoteSourceAnswer(EFI_UNSUPPORTED, nullptr, false);
    return EFI_UNSUPPORTED;
  }
  const EFI_STATUS status = record_->status;
  // EFI_ERROR is false for warning codes as well as for success, so a record with a warning status
  // still fills the output.
  if (!EFI_ERROR(status)) {
    out->Attributes = record_->attributes;
    out->EdidSize = record_->edid_size;
    out->Edid = record_->edid;
    out->DevicePath = record_->device_path;
  }
  NoteSourceAnswer(status, EFI_ERROR(status) ? nullptr : out, false);
  return status;
}

void EdidBoard::NoteSourceAnswer(EFI_STATUS status, const EDID_OVERRIDE_RECORD *filled, bool injected) {
  std::vector<TraceField> fields;
  if (filled != nullptr) {
    // Only a filled answer updates this; a failed one keeps the earlier pointer.
    answered_edid_ = filled->Edid;
    // For the board's own path the exact size is known. Any other path is measured by walking it,
    // at most 4096 bytes.
    const bool board_path = record_ && filled->DevicePath == record_->device_path;
    const size_t path_size = filled->DevicePath == nullptr ? 0
                             : board_path                  ? record_->device_path_bytes.size()
                                                           : DevicePathWalkedSize(filled->DevicePath);
    fields.push_back({"attributes", uint64_t(filled->Attributes)});
    fields.push_back({"edid_size", uint64_t(filled->EdidSize)});
    fields.push_back({"device_path", filled->DevicePath ? DevicePathToText(filled->DevicePath, path_size)
                                                        : std::string("NULL")});
  }
  if (injected) fields.push_back({"fault", std::string("injected")});
  fields.push_back({"status", uint64_t(status)});
  ctx_.trace.Record(event::kBoardGetEdidOverride, std::move(fields));
}

// Compares the placed path with the copy taken at construction. Without a path there is nothing to
// change, so the answer is true.
bool EdidBoard::RecordPathIntact() const {
  if (!record_ || record_->device_path == nullptr) return true;
  return std::memcmp(record_->device_path, record_->device_path_bytes.data(), record_->device_path_bytes.size()) == 0;
}

GetEdidResult PlatformGetEdid(Machine &machine, EFI_HANDLE child) {
  BootServicesModel &boot = machine.BootServices();
  EdidBoard &board = machine.Edid();
  const EdidBoard::Child *known = board.FindChild(child);
  std::string name = known ? known->name : boot.HandleName(child);

  GetEdidResult result;
  auto *protocol = static_cast<EFI_EDID_OVERRIDE_PROTOCOL *>(boot.LocateInterface(&gEfiEdidOverrideProtocolGuid));
  if (protocol == nullptr) {
    machine.Ctx().trace.Record(event::kGetEdid, {{"child", name}, {"status", uint64_t(EFI_NOT_FOUND)}});
    return result;
  }
  result.protocol_found = true;

  // Outputs start as values no driver would write, so an untouched output shows.
  constexpr uint32_t kAttrUnset = 0xA5A5A5A5u;
  constexpr UINTN kSizeUnset = 0xA5A5A5A5A5A5A5A5ull;
  UINT8 *const kEdidUnset = reinterpret_cast<UINT8 *>(uintptr_t(0xA5A5A5A5A5A5A5A5ull));
  UINT32 attributes = kAttrUnset;
  UINTN size = kSizeUnset;
  UINT8 *edid = kEdidUnset;
  EFI_HANDLE handle = child;

  uint64_t pool_before = boot.PoolBytesInUse();
  uint64_t mark = boot.PoolMark();
  guest::Call(reinterpret_cast<const void *>(protocol->GetEdid),
              [&] { result.status = protocol->GetEdid(protocol, &handle, &attributes, &size, &edid); });
  boot.NotePoolLeaks("GetEdid", mark);
  uint64_t pool_after = boot.PoolBytesInUse();
  result.pool_delta = int64_t(pool_after) - int64_t(pool_before);
  result.outputs_written = attributes != kAttrUnset || size != kSizeUnset || edid != kEdidUnset;
  if (result.outputs_written) {
    result.attributes = attributes;
    result.edid_size = size;
    result.edid = edid;
  }

  // The record takes its number either way; its fields are made only when it is kept.
  std::vector<TraceField> fields;
  if (machine.Ctx().trace.Wants(event::kGetEdid)) {
    fields.reserve(4);
    fields.push_back({"child", name});
    if (result.outputs_written) {
      fields.push_back({"attributes", uint64_t(attributes)});
      fields.push_back({"edid_size", uint64_t(size)});
    }
    fields.push_back({"status", uint64_t(result.status)});
  }
  machine.Ctx().trace.Record(event::kGetEdid, std::move(fields));

  board.NoteCall(name, result);
  if (!board.RecordPathIntact())
    machine.Ctx().Diagnose("edid-record-changed",
                           fmt::format("GetEdid for child {} changed the board record's device path", name));
  return result;
}

GetEdidResult PlatformGetEdid(Machine &machine, std::string_view child) {
  const EdidBoard::Child *c = machine.Edid().FindChild(child);
  if (c == nullptr) throw std::invalid_argument(fmt::format("no video output child named '{}'", child));
  return PlatformGetEdid(machine, c->handle);
}

// Each call is traced and checked: a count in the millions would only fill memory.
constexpr uint64_t kMaxGetEdidRepeat = 100'000;

void RegisterEdidScenarioActions() {
  ScenarioAction action;
  action.name = "get-edid";
  action.help = "a graphics driver calls GetEdid for the video output child `child`, `repeat` times (default 1)";
  action.required = {"child"};
  action.optional = {"repeat"};
  // Works on the board configuration alone and needs no machine. The upper limit on repeat is
  // enforced here; the loop in `run` has none of its own.
  action.check = [](const BoardConfig &board, const ScenarioStep &step) {
    std::string child = StepStr(step, "child");
    std::string names;
    if (!HasChildNamed(board, child, names))
      StepError(board, step, "child", fmt::format("no [[child]] named '{}' (children: {})", child, names));
    const uint64_t repeat = StepU64(board, step, "repeat", 1);
    if (repeat == 0 || repeat > kMaxGetEdidRepeat)
      StepError(board, step, "repeat", fmt::format("repeat must be from 1 to {}", kMaxGetEdidRepeat));
  };
  action.run = [](Machine &machine, const ScenarioStep &step) {
    std::string child = StepStr(step, "child");
    uint64_t repeat = StepU64(machine.Board(), step, "repeat", 1);
    // Looked up before the loop so that an unknown name is reported against the scenario step, not
    // as the plain exception from PlatformGetEdid.
    if (machine.Edid().FindChild(child) == nullptr)
      StepError(machine.Board(), step, "child", fmt::format("no [[child]] named '{}'", child));
    for (uint64_t i = 0; i < repeat; ++i) PlatformGetEdid(machine, std::string_view(child));
  };
  RegisterScenarioAction(std::move(action));
}

}  // namespace sim
