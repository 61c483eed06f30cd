// EFI_SMM_COMMUNICATION_PROTOCOL: a DXE caller hands a buffer that starts with the communicate
// header (HeaderGuid, MessageLength); the message data is copied into SMRAM, dispatched to the
// root SMI handler registered for HeaderGuid, and the handler's answer copied back.
//
// Statuses: EFI_SUCCESS once the message was delivered to a handler (its verdict travels in
// the message); EFI_NOT_FOUND when no handler takes HeaderGuid; EFI_INVALID_PARAMETER for a
// NULL buffer or sizes that do not hold the message; EFI_ACCESS_DENIED for a buffer or CommSize
// that overlaps SMRAM (left untouched); EFI_BAD_BUFFER_SIZE for a message larger than the SMM
// side takes, with *CommSize (or, without CommSize, MessageLength) set to what it takes.
//
// Communicate records one "smmcomm" record (with what the handler did) and can be made to fail
// ("smmcomm.Communicate": EFI_ACCESS_DENIED, the buffer untouched).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Firmware/BootServices.h"
#include "Firmware/Smm.h"
#include "Pi/Smm.h"
#include "Trace/Context.h"

namespace sim {

class SmmCommunicationModel {
 public:
  // The largest buffer the SMM side accepts, header included.
  static constexpr uint64_t kMaxCommBufferSize = 0x1000;
  static constexpr uint64_t kHeaderSize = 24;

  SmmCommunicationModel(Context &ctx, BootServicesModel &boot, SmmModel &smm);
  ~SmmCommunicationModel();
  SmmCommunicationModel(const SmmCommunicationModel &) = delete;
  SmmCommunicationModel &operator=(const SmmCommunicationModel &) = delete;

  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol();
  // Platform action: installs the protocol in the DXE database on a new handle.
  EFI_STATUS Install();
  bool InstalledNow() const;
  uint64_t Calls() const;

  // Every call as the SMM side saw it: the buffer's bytes on entry (header included, at most
  // kMaxCommBufferSize) and on return, for the report and the tests.
  struct Message {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> returned;
    uint64_t comm_size = 0;  // what CommSize said on entry (0 when NULL)
    EFI_STATUS status = EFI_SUCCESS;
  };
  const std::vector<Message> &Log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
