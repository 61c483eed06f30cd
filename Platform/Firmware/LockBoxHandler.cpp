#include "Firmware/LockBoxHandler.h"

#include <cstring>

#include "Firmware/GuidNames.h"
#include "Trace/TraceAddress.h"
#include "Trace/StatusNames.h"
#include "Guids.h"
#include "Library/LockBoxLib.h"

namespace sim {

namespace {

constexpr uint64_t kHeaderSize = sizeof(LOCK_BOX_REQUEST_HEADER);
constexpr uint64_t kCommHeaderSize = LOCK_BOX_COMMUNICATE_HEADER_SIZE;

const char *CommandName(uint32_t command) {
  switch (command) {
    case LOCK_BOX_CMD_SAVE: return "save";
    case LOCK_BOX_CMD_SET_ATTRIBUTES: return "set-attributes";
  }
  return "unknown";
}

// The size doubles as the validity test: 0 tells Handle that the command is unknown, and it
// answers EFI_UNSUPPORTED.
uint64_t RequestSize(uint32_t command) {
  switch (command) {
    case LOCK_BOX_CMD_SAVE: return sizeof(LOCK_BOX_SAVE_REQUEST);
    case LOCK_BOX_CMD_SET_ATTRIBUTES: return sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST);
  }
  return 0;
}

// Touches nothing but ReturnStatus, and uses memcpy because data need not be aligned. The caller
// must already know that the message holds a full header.
void Answer(uint8_t *data, EFI_STATUS status) {
  std::memcpy(data + OFFSET_OF(LOCK_BOX_REQUEST_HEADER, ReturnStatus), &status, sizeof(status));
}

}  // namespace

// Both registrations capture this, so the handler must outlive any dispatch from the SMM model.
LockBoxHandler::LockBoxHandler(Context &ctx, SmmModel &smm, std::function<bool(uint64_t, uint64_t)> readable)
    : ctx_(ctx), smm_(smm), readable_(std::move(readable)) {
  smm_.RegisterRootSmiHandler(gLockBoxMessageGuid, "lockbox",
                              [this](uint8_t *data, uint64_t *size, uint64_t comm_size,
                                     std::vector<TraceField> &notes) { return Handle(data, size, comm_size, notes); });
  smm_.AddPlatformNotify(gEfiSmmReadyToLockProtocolGuid, "lockbox", [this] { locked_ = true; });
}

const LockBox *LockBoxHandler::Find(const EFI_GUID &guid) const {
  for (const auto &b : boxes_)
    if (GuidEquals(b.guid, guid)) return &b;
  return nullptr;
}

// The pointer is good only until Save next appends, since push_back can move the boxes.
LockBox *LockBoxHandler::FindMutable(const EFI_GUID &guid) {
  for (auto &b : boxes_)
    if (GuidEquals(b.guid, guid)) return &b;
  return nullptr;
}

uint64_t LockBoxHandler::BytesHeld() const {
  uint64_t n = 0;
  for (const auto &b : boxes_) n += b.data.size();
  return n;
}

EFI_STATUS LockBoxHandler::Handle(uint8_t *data, uint64_t *data_size, uint64_t comm_size,
                                  std::vector<TraceField> &notes) {
  ++requests_;
  // The notes join the Communicate record: made only when it is kept.
  const bool kept = ctx_.trace.Wants(event::kSmmCommunicate);
  auto note = [&](TraceField field) {
    if (kept) notes.push_back(std::move(field));
  };
  const uint64_t size = *data_size;
  // Too short to hold the request header: there is no ReturnStatus to answer in.
  if (size < kHeaderSize) {
    note({"refused", std::string("message shorter than the request header")});
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_REQUEST_HEADER header;
  std::memcpy(&header, data, sizeof(header));
  if (kept) notes.push_back({"command", std::string(CommandName(header.Command))});
  const uint64_t expected = RequestSize(header.Command);
  if (expected == 0) {
    Answer(data, EFI_UNSUPPORTED);
    note({"ReturnStatus", static_cast<uint64_t>(EFI_UNSUPPORTED)});
    return EFI_SUCCESS;
  }
  // Each command has one size, and all three size fields must say it.
  if (header.DataLength != expected || size != expected || comm_size != kCommHeaderSize + expected) {
    note({"refused", std::string("sizes do not match the command")});
    note({"DataLength", static_cast<uint64_t>(header.DataLength)});
    Answer(data, EFI_INVALID_PARAMETER);
    note({"ReturnStatus", static_cast<uint64_t>(EFI_INVALID_PARAMETER)});
    return EFI_INVALID_PARAMETER;
  }
  if (locked_ && !smm_.SmmCodeRunning()) {
    ++refused_locked_;
    note({"refused", std::string("locked at SMM ready-to-lock; sent from outside SMM")});
    Answer(data, EFI_ACCESS_DENIED);
    note({"ReturnStatus", static_cast<uint64_t>(EFI_ACCESS_DENIED)});
    return EFI_SUCCESS;
  }
  const EFI_STATUS status = header.Command == LOCK_BOX_CMD_SAVE ? Save(data, notes) : SetAttributes(data, notes);
  Answer(data, status);
  note({"ReturnStatus", static_cast<uint64_t>(status)});
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::Save(uint8_t *data, std::vector<TraceField> &notes) {
  LOCK_BOX_SAVE_REQUEST req;
  std::memcpy(&req, data, sizeof(req));
  // The notes join the Communicate record: named only when it is kept.
  if (ctx_.trace.Wants(event::kSmmCommunicate)) {
    notes.push_back({"lockbox", GuidName(req.Guid)});
    notes.push_back(AddressField("Buffer", req.Buffer));
    notes.push_back({"Length", req.Length});
  }
  if (req.Buffer == 0 || req.Length == 0) return EFI_INVALID_PARAMETER;
  if (req.Length > UINT64_MAX - req.Buffer) return EFI_INVALID_PARAMETER;
  // Data is taken only from ordinary memory: never from SMRAM, never from nowhere.
  if (smm_.SmramOverlaps(req.Buffer, req.Length) || !readable_(req.Buffer, req.Length)) return EFI_ACCESS_DENIED;
  if (Find(req.Guid) != nullptr) return EFI_ALREADY_STARTED;  // the first copy stays
  if (req.Length > kCapacity - BytesHeld()) return EFI_OUT_OF_RESOURCES;
  LockBox box;
  box.guid = req.Guid;
  box.address = req.Buffer;
  const auto *src = reinterpret_cast<const uint8_t *>(req.Buffer);
  box.data.assign(src, src + req.Length);
  boxes_.push_back(std::move(box));
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::SetAttributes(uint8_t *data, std::vector<TraceField> &notes) {
  LOCK_BOX_SET_ATTRIBUTES_REQUEST req;
  std::memcpy(&req, data, sizeof(req));
  if (ctx_.trace.Wants(event::kSmmCommunicate)) {
    notes.push_back({"lockbox", GuidName(req.Guid)});
    notes.push_back({"Attributes", req.Attributes});
  }
  if ((req.Attributes & ~LOCK_BOX_ATTR_RESTORE_IN_PLACE) != 0) return EFI_INVALID_PARAMETER;
  LockBox *box = FindMutable(req.Guid);
  if (box == nullptr) return EFI_NOT_FOUND;
  box->attributes = req.Attributes;
  return EFI_SUCCESS;
}

size_t LockBoxHandler::RestoreInPlace() {
  size_t n = 0;
  for (auto &box : boxes_) {
    if ((box.attributes & LOCK_BOX_ATTR_RESTORE_IN_PLACE) == 0) continue;
    // The range is checked again because the answer may differ from the one at save time. A box
    // that fails is traced with EFI_ACCESS_DENIED, skipped and kept.
    const bool ok = readable_(box.address, box.data.size()) && !smm_.SmramOverlaps(box.address, box.data.size());
    ctx_.trace.Record(event::kLockBoxRestoreInPlace,
                      {{"lockbox", GuidName(box.guid)},
                       AddressField("address", box.address),
                       {"length", static_cast<uint64_t>(box.data.size())},
                       {"status", static_cast<uint64_t>(ok ? EFI_SUCCESS : EFI_ACCESS_DENIED)}});
    if (!ok) continue;
    std::memcpy(reinterpret_cast<void *>(box.address), box.data.data(), box.data.size());
    ++box.restores;
    ++n;
  }
  return n;
}

}  // namespace sim
