#include "Firmware/SmmCommunication.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Firmware/GuidNames.h"
#include "Trace/TraceAddress.h"
#include "Trace/StatusNames.h"
#include "Guids.h"

namespace sim {

struct SmmCommunicationModel::Impl {
  Impl(Context &c, BootServicesModel &b, SmmModel &s) : ctx(c), boot(b), smm(s) {}
  static Impl *current;

  Context &ctx;
  BootServicesModel &boot;
  SmmModel &smm;
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol = nullptr;
  EFI_HANDLE handle = nullptr;
  uint64_t calls = 0;
  std::vector<Message> log;
  // The handler's notes, kept with their capacity from call to call (a handler sends no message
  // of its own). Its copy of the message is made to the message's size at every call, so a
  // handler that reads past it faults under the sanitizers rather than read an earlier one.
  std::vector<TraceField> notes;

  static EFI_STATUS EFIAPI Communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize);
};

SmmCommunicationModel::Impl *SmmCommunicationModel::Impl::current = nullptr;

EFI_STATUS EFIAPI SmmCommunicationModel::Impl::Communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                           UINTN *CommSize) {
  Impl &m = *current;
  ++m.calls;
  // The record's fields are made only when it is kept: its number is taken either way.
  const bool kept = m.ctx.trace.Wants(event::kSmmCommunicate);
  std::vector<TraceField> f;
  auto note = [&](TraceField field) {
    if (kept) f.push_back(std::move(field));
  };
  if (kept) {
    f.push_back(AddressField("CommBuffer", CommBuffer));
    if (CommSize == nullptr)
      f.push_back({"CommSize", std::string("NULL")});
    else
      f.push_back({"CommSize", static_cast<uint64_t>(*CommSize)});
  }
  Message *entry = nullptr;
  auto done = [&](EFI_STATUS status) {
    if (entry != nullptr) {
      entry->status = status;
      const auto *now = static_cast<const uint8_t *>(CommBuffer);
      entry->returned.assign(now, now + entry->sent.size());
    }
    note({"status", static_cast<uint64_t>(status)});
    m.ctx.trace.Record(event::kSmmCommunicate, std::move(f));
    return status;
  };
  if (m.ctx.faults.ShouldFail(FaultPoint("smmcomm.Communicate"))) {
    note({"fault", std::string("injected")});
    return done(EFI_ACCESS_DENIED);
  }
  if (This != m.protocol || CommBuffer == nullptr) return done(EFI_INVALID_PARAMETER);

  auto *bytes = static_cast<uint8_t *>(CommBuffer);
  const uint64_t address = reinterpret_cast<uint64_t>(CommBuffer);
  // The SMM side reads and writes nothing in SMRAM on a caller's behalf: such a buffer is left
  // untouched.
  if ((CommSize != nullptr && m.smm.SmramOverlaps(reinterpret_cast<uint64_t>(CommSize), sizeof(UINTN))) ||
      (address <= UINT64_MAX - kHeaderSize && m.smm.SmramOverlaps(address, kHeaderSize))) {
    note({"refused", std::string("buffer in SMRAM")});
    return done(EFI_ACCESS_DENIED);
  }
  // Without CommSize the header's MessageLength says how large the buffer is.
  uint64_t size;
  if (CommSize != nullptr) {
    size = *CommSize;
    if (size < kHeaderSize) return done(EFI_INVALID_PARAMETER);
  } else {
    uint64_t length;
    std::memcpy(&length, bytes + 16, sizeof(length));
    if (length > kMaxCommBufferSize - kHeaderSize) {
      // Too large for the SMM side: the header says how much data it takes.
      const uint64_t most = kMaxCommBufferSize - kHeaderSize;
      std::memcpy(bytes + 16, &most, sizeof(most));
      return done(EFI_BAD_BUFFER_SIZE);
    }
    size = kHeaderSize + length;
  }
  if (size <= kMaxCommBufferSize && (address > UINT64_MAX - size || m.smm.SmramOverlaps(address, size))) {
    note({"refused", std::string("buffer in SMRAM")});
    return done(EFI_ACCESS_DENIED);
  }
  m.log.push_back(Message{std::vector<uint8_t>(bytes, bytes + std::min(size, kMaxCommBufferSize)),
                          {},
                          CommSize == nullptr ? 0 : static_cast<uint64_t>(*CommSize),
                          EFI_SUCCESS});
  entry = &m.log.back();
  EFI_GUID header_guid;
  uint64_t message_length;
  std::memcpy(&header_guid, bytes, sizeof(header_guid));
  std::memcpy(&message_length, bytes + 16, sizeof(message_length));
  if (kept) f.push_back({"HeaderGuid", GuidName(header_guid)});
  note({"MessageLength", message_length});
  if (size > kMaxCommBufferSize) {
    // Too large for the SMM side: say how much it takes.
    if (CommSize != nullptr) *CommSize = kMaxCommBufferSize;
    return done(EFI_BAD_BUFFER_SIZE);
  }
  if (message_length > size - kHeaderSize) return done(EFI_INVALID_PARAMETER);

  // The handler works on its own SMRAM copy of the message, never on the caller's buffer.
  std::vector<uint8_t> copy(bytes + kHeaderSize, bytes + kHeaderSize + message_length);
  uint64_t answer = message_length;
  std::vector<TraceField> &notes = m.notes;
  notes.clear();
  const SmmModel::Dispatched d = m.smm.DispatchSmi(header_guid, copy.data(), &answer, size, notes);
  if (!d.handled) {
    note({"handler", std::string("none")});
    return done(EFI_NOT_FOUND);
  }
  if (kept) {
    f.push_back({"handler", d.handler});
    for (auto &n : notes) f.push_back(std::move(n));
  }
  if (answer > message_length) answer = message_length;
  if (answer != 0) std::memcpy(bytes + kHeaderSize, copy.data(), answer);  // an empty copy has no data()
  std::memcpy(bytes + 16, &answer, sizeof(answer));
  if (CommSize != nullptr) *CommSize = kHeaderSize + answer;
  // Delivered: the handler's verdict travels in the message, not in Communicate's status.
  return done(EFI_SUCCESS);
}

SmmCommunicationModel::SmmCommunicationModel(Context &ctx, BootServicesModel &boot, SmmModel &smm)
    : impl_(std::make_unique<Impl>(ctx, boot, smm)) {
  if (Impl::current != nullptr) throw std::logic_error("only one SMM communication model may exist at a time");
  impl_->log.reserve(8);  // a boot's lock box messages, without regrowth
  impl_->notes.reserve(8);
  impl_->protocol =
      static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(boot.PlatformAllocate(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL)));
  impl_->protocol->Communicate = Impl::Communicate;
  // Current only once nothing can throw any more.
  Impl::current = impl_.get();
}

SmmCommunicationModel::~SmmCommunicationModel() {
  if (Impl::current == impl_.get()) Impl::current = nullptr;
}

EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunicationModel::Protocol() { return impl_->protocol; }

EFI_STATUS SmmCommunicationModel::Install() {
  // A handle that is set marks the protocol as installed, so a second call changes nothing.
  if (impl_->handle != nullptr) return EFI_ALREADY_STARTED;
  return impl_->boot.PlatformInstallProtocol(&impl_->handle, &gEfiSmmCommunicationProtocolGuid, impl_->protocol);
}

// Compares the interface the database finds with this model's own, so another module's protocol
// under the same GUID does not count.
bool SmmCommunicationModel::InstalledNow() const {
  return impl_->boot.LocateInterface(&gEfiSmmCommunicationProtocolGuid) == impl_->protocol;
}

uint64_t SmmCommunicationModel::Calls() const { return impl_->calls; }
const std::vector<SmmCommunicationModel::Message> &SmmCommunicationModel::Log() const { return impl_->log; }

}  // namespace sim
