// The SMM lock box handler: named copies of data kept in SMRAM on behalf of boot-time modules.
// It answers the lock box messages (save, set attributes) that arrive over SMM communication
// with HeaderGuid gLockBoxMessageGuid, and at S3 resume writes every restore-in-place lock box
// back where it came from.
//
// A message whose sizes do not agree with its command (MessageLength, DataLength, the
// Communicate size) is refused without reading past it. A second save under a name answers
// EFI_ALREADY_STARTED and keeps the first copy; data is copied only from memory the machine has
// outside SMRAM. The handler locks at SMM ready-to-lock (its own SMM notify, registered when the
// machine starts): from then on a save or an attribute change sent from outside SMM answers
// EFI_ACCESS_DENIED and changes nothing, while one sent by SMM code still works.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Firmware/Smm.h"
#include "Trace/Context.h"

namespace sim {

struct LockBox {
  EFI_GUID guid{};
  uint64_t address = 0;       // where the data came from (restore in place writes it back there)
  std::vector<uint8_t> data;  // the copy
  uint64_t attributes = 0;
  uint64_t restores = 0;  // restore-in-place writes so far
};

class LockBoxHandler {
 public:
  // Bytes all lock boxes together may hold.
  static constexpr uint64_t kCapacity = 0x100000;

  // readable(address, length): the range is memory of the machine (outside SMRAM checks are the
  // handler's own). Registers itself with the SMM model for gLockBoxMessageGuid.
  LockBoxHandler(Context &ctx, SmmModel &smm, std::function<bool(uint64_t, uint64_t)> readable);
  LockBoxHandler(const LockBoxHandler &) = delete;
  LockBoxHandler &operator=(const LockBoxHandler &) = delete;

  const std::vector<LockBox> &Boxes() const { return boxes_; }
  const LockBox *Find(const EFI_GUID &guid) const;
  uint64_t BytesHeld() const;
  uint64_t Requests() const { return requests_; }
  bool Locked() const { return locked_; }
  // Requests refused because they came from outside SMM after the lock.
  uint64_t RefusedLocked() const { return refused_locked_; }

  // S3 resume: every restore-in-place lock box back to its address, in save order. Returns how
  // many were written. Traced on the "platform" channel.
  size_t RestoreInPlace();

  // The handler itself (what the SMM model dispatches to).
  EFI_STATUS Handle(uint8_t *data, uint64_t *data_size, uint64_t comm_size, std::vector<TraceField> &notes);

 private:
  EFI_STATUS Save(uint8_t *data, std::vector<TraceField> &notes);
  EFI_STATUS SetAttributes(uint8_t *data, std::vector<TraceField> &notes);
  LockBox *FindMutable(const EFI_GUID &guid);

  Context &ctx_;
  SmmModel &smm_;
  std::function<bool(uint64_t, uint64_t)> readable_;
  std::vector<LockBox> boxes_;
  uint64_t requests_ = 0;
  bool locked_ = false;
  uint64_t refused_locked_ = 0;
};

}  // namespace sim
