// SMM communication and the lock box handler with messages built by hand: sizes that do not
// agree are refused without reading past the buffer (each buffer is exactly as large as its
// CommSize says, so a read past it shows under AddressSanitizer), and nothing is stored.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "Library/LockBoxLib.h"
#include "SmmTestBoards.h"

namespace {

using smmtest::Board;

// The lock box name used by the messages of Build; tests that need a second box overwrite it at
// offset 40.
constexpr EFI_GUID kName = {0x5A5A5A5A, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};
// Placed in ReturnStatus before sending. It differs from the statuses expected in these tests, so
// finding it afterwards means the handler wrote no verdict.
constexpr uint64_t kUntouched = 0x7777777777777777ULL;

// The sizes are independent so that they can contradict each other. A consistent save has
// comm_size 72: 24 bytes of communicate header (GUID and MessageLength) and 48 of request, with
// data_length also 48.
struct Message {
  uint64_t comm_size;  // the buffer's size and what CommSize says
  uint64_t message_length;
  uint32_t command;
  uint32_t data_length;
  EFI_GUID header = gLockBoxMessageGuid;
};

// A save request for `data` in a buffer of exactly comm_size bytes (shorter messages are cut).
std::vector<uint8_t> Build(const Message &m, const void *data) {
  // The buffer starts zeroed, so when comm_size exceeds the 72-byte message the extra bytes are
  // defined.
  std::vector<uint8_t> b(m.comm_size, 0);
  LOCK_BOX_SAVE_MESSAGE full{};
  full.HeaderGuid = m.header;
  full.MessageLength = m.message_length;
  full.Request.Header.Command = m.command;
  full.Request.Header.DataLength = m.data_length;
  full.Request.Header.ReturnStatus = kUntouched;
  full.Request.Guid = kName;
  // The request carries the address of the data, not its bytes, so the data must stay allocated
  // until the message is handled. Length 4 matches the 4-byte allocations made by the callers.
  full.Request.Buffer = reinterpret_cast<uint64_t>(data);
  full.Request.Length = 4;
  // Copying the smaller of the two sizes cuts the message for short buffers and keeps the write
  // inside the vector.
  std::memcpy(b.data(), &full, std::min<size_t>(b.size(), sizeof(full)));
  return b;
}

uint64_t ReturnStatusIn(const std::vector<uint8_t> &b) {
  // ReturnStatus occupies bytes 32 to 39. A buffer under 40 bytes has no complete field, so it is
  // reported as untouched instead of being read past its end.
  if (b.size() < 40) return kUntouched;
  uint64_t v;
  std::memcpy(&v, b.data() + 32, 8);
  return v;
}

TEST(LockBoxHandler, MessagesWhoseSizesDisagreeAreRefused) {
  // Each row breaks one agreement. With 71 and 47 the outer sizes match (24 + 47), but DataLength
  // 48 does not. With 72 and 100 the message would need 124 bytes, so it is not delivered. With 32
  // and 8 it is delivered, but 8 bytes cannot hold the 16-byte request header, so there is no room
  // for a verdict. The unknown command has just that header, 24 + 16 = 40, and gets one.
  const struct {
    const char *name;
    Message message;
    EFI_STATUS status;       // what Communicate answers
    uint64_t return_status;  // what the request's ReturnStatus holds afterwards
  } cases[] = {
      // Delivered messages: Communicate succeeds, the handler's verdict is in ReturnStatus.
      {"well formed save", {72, 48, LOCK_BOX_CMD_SAVE, 48}, EFI_SUCCESS, EFI_SUCCESS},
      {"MessageLength one short", {71, 47, LOCK_BOX_CMD_SAVE, 48}, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"DataLength of a set-attributes request", {72, 48, LOCK_BOX_CMD_SAVE, 40}, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"CommSize larger than the message", {80, 48, LOCK_BOX_CMD_SAVE, 48}, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"set attributes sized as a save",
       {72, 48, LOCK_BOX_CMD_SET_ATTRIBUTES, 48},
       EFI_SUCCESS,
       EFI_INVALID_PARAMETER},
      {"shorter than the request header", {32, 8, LOCK_BOX_CMD_SAVE, 48}, EFI_SUCCESS, kUntouched},
      // Not delivered.
      {"MessageLength past CommSize", {72, 100, LOCK_BOX_CMD_SAVE, 48}, EFI_INVALID_PARAMETER, kUntouched},
      {"CommSize shorter than the communicate header",
       {16, 48, LOCK_BOX_CMD_SAVE, 48},
       EFI_INVALID_PARAMETER,
       kUntouched},
      {"unknown command", {40, 16, 2, 16}, EFI_SUCCESS, EFI_UNSUPPORTED},
      {"another handler type", {72, 48, LOCK_BOX_CMD_SAVE, 48, gTscFrequencyTableGuid}, EFI_NOT_FOUND, kUntouched},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(Board(""));
    auto *data = m.BootServices().PlatformAllocate(4);
    std::vector<uint8_t> buffer = Build(c.message, data);
    const std::vector<uint8_t> before = buffer;
    EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
    // Communicate takes the size through a pointer and may write it back, so it gets a local copy
    // and the table stays constant.
    UINTN size = c.message.comm_size;
    EXPECT_EQ(comm->Communicate(comm, buffer.data(), &size), c.status);
    EXPECT_EQ(ReturnStatusIn(buffer), c.return_status);
    // A box is expected only if the handler's own verdict is success; EFI_SUCCESS from Communicate
    // means no more than that the message was delivered.
    const bool stored = c.return_status == EFI_SUCCESS;
    EXPECT_EQ(m.Smm().LockBoxes()->Boxes().size(), stored ? 1u : 0u);
    if (c.return_status == kUntouched) {
      EXPECT_EQ(buffer, before) << "the buffer is left as it was";
    }
  }
}

// Covers refusals made before the handler is reached, and how the caller learns the size that
// would have been accepted. The last row is the boundary case that is still delivered.
TEST(LockBoxHandler, UndeliveredMessagesSayWhy) {
  constexpr uint64_t kMax = sim::SmmCommunicationModel::kMaxCommBufferSize;
  constexpr uint64_t kHeader = sim::SmmCommunicationModel::kHeaderSize;
  enum class Where { Null, Ordinary, Smram, CommSizeInSmram };
  const struct {
    const char *name;
    Where where;
    uint64_t buffer_size;     // bytes of the buffer
    uint64_t message_length;  // the header's MessageLength
    bool with_comm_size;
    EFI_STATUS status;
    // For a message that is too large, both forms report the same limit: CommSize becomes kMax,
    // while MessageLength becomes kMax - kHeader because it does not count the header.
    uint64_t size_after;  // *CommSize, or MessageLength without it (0: unchanged)
  } cases[] = {
      {"NULL buffer", Where::Null, 72, 48, true, EFI_INVALID_PARAMETER, 0},
      {"buffer in SMRAM", Where::Smram, 72, 48, true, EFI_ACCESS_DENIED, 0},
      {"buffer in SMRAM, no CommSize", Where::Smram, 72, 48, false, EFI_ACCESS_DENIED, 0},
      {"CommSize in SMRAM", Where::CommSizeInSmram, 72, 48, true, EFI_ACCESS_DENIED, 0},
      {"larger than the SMM side takes", Where::Ordinary, kMax + 0x100, kMax + 0x100 - kHeader, true,
       EFI_BAD_BUFFER_SIZE, kMax},
      {"larger, no CommSize", Where::Ordinary, kMax + 0x100, kMax + 0x100 - kHeader, false, EFI_BAD_BUFFER_SIZE,
       kMax - kHeader},
      {"largest it takes", Where::Ordinary, kMax, kMax - kHeader, true, EFI_SUCCESS, kMax - kHeader + kHeader},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(Board(""));
    sim::SmmModel &smm = m.Smm().Smm();
    std::vector<uint8_t> ordinary(c.buffer_size, 0);
    uint8_t *buffer = c.where == Where::Null    ? nullptr
                      : c.where == Where::Smram ? static_cast<uint8_t *>(smm.PlatformSmramAllocate(c.buffer_size))
                                                : ordinary.data();
    // Only the header is filled in: the GUID at offset 0 and MessageLength at offset 16. The
    // request stays as allocated, since these cases are about delivery and not about the handler's
    // verdict.
    if (buffer != nullptr) {
      std::memcpy(buffer, &gLockBoxMessageGuid, 16);
      std::memcpy(buffer + 16, &c.message_length, 8);
    }
    const std::vector<uint8_t> before = buffer == nullptr ? std::vector<uint8_t>{}
                                                          : std::vector<uint8_t>(buffer, buffer + c.buffer_size);
    UINTN local = c.buffer_size;
    UINTN *comm_size = &local;
    // The size variable is moved into SMRAM while the buffer stays outside, so the refusal can
    // only be caused by the location of CommSize.
    if (c.where == Where::CommSizeInSmram) {
      comm_size = static_cast<UINTN *>(smm.PlatformSmramAllocate(sizeof(UINTN)));
      *comm_size = c.buffer_size;
    }
    EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
    EXPECT_EQ(comm->Communicate(comm, buffer, c.with_comm_size ? comm_size : nullptr), c.status);
    // The rows with a size_after all use an ordinary buffer, so reading the header back does not
    // meet the null case.
    if (c.size_after != 0) {
      uint64_t length = 0;
      std::memcpy(&length, buffer + 16, 8);
      EXPECT_EQ(c.with_comm_size ? *comm_size : length, c.size_after);
    } else if (buffer != nullptr) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.buffer_size), before) << "the buffer is left as it was";
      EXPECT_EQ(*comm_size, c.buffer_size);
    }
    // This holds for the delivered row as well: its request is all zeros, so its DataLength does
    // not agree with its MessageLength.
    EXPECT_TRUE(m.Smm().LockBoxes()->Boxes().empty());
  }
}

// Saves and attribute changes sent by SMM code: from an SMM notify of a protocol of the test's own.
constexpr EFI_GUID kSmmProbe = {0x5A5A5A5A, 0x9999, 0x2222, {3, 3, 4, 4, 5, 5, 6, 7}};
// The SMM notify signature has no context argument, so the work to run is handed over through this
// global. It must be set before the probe protocol is installed, because calling an empty
// std::function throws.
std::function<void()> g_in_smm;
EFI_STATUS EFIAPI RunInSmm(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  g_in_smm();
  return EFI_SUCCESS;
}

// The same two requests are sent in each case; only the lock and the side they come from change.
// Locking alone does not refuse them, as the SMM case shows.
TEST(LockBoxHandler, AfterSmmReadyToLockOnlySmmCodeChangesLockBoxes) {
  enum class From { Dxe, Smm };
  const struct {
    const char *name;
    bool locked;
    From from;
    EFI_STATUS save;        // a save under a new name
    EFI_STATUS attributes;  // an attribute change of the box saved before the lock
  } cases[] = {
      {"before the lock, from DXE", false, From::Dxe, EFI_SUCCESS, EFI_SUCCESS},
      {"after the lock, from DXE", true, From::Dxe, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"after the lock, from SMM", true, From::Smm, EFI_SUCCESS, EFI_SUCCESS},
  };
  // A name different from kName, so that the later save creates a new box and its presence shows
  // whether the save was accepted.
  constexpr EFI_GUID kLate = {0x6B6B6B6B, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(Board(""));
    auto *data = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(4));
    EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
    // Both kinds start from Build. Set-attributes is 64 bytes (24 + 40), and its attributes lie at
    // offset 56, where Build had put the save request's data address, so that field is
    // overwritten. The lambda returns the handler's verdict; delivery is checked separately
    // because refused requests are delivered too.
    auto send = [&](uint32_t command, const EFI_GUID &name) {
      std::vector<uint8_t> b = command == LOCK_BOX_CMD_SAVE ? Build({72, 48, LOCK_BOX_CMD_SAVE, 48}, data)
                                                            : Build({64, 40, LOCK_BOX_CMD_SET_ATTRIBUTES, 40}, data);
      std::memcpy(b.data() + 40, &name, 16);
      if (command == LOCK_BOX_CMD_SET_ATTRIBUTES) {
        const uint64_t attributes = LOCK_BOX_ATTR_RESTORE_IN_PLACE;
        std::memcpy(b.data() + 56, &attributes, 8);
      }
      UINTN size = b.size();
      EXPECT_EQ(comm->Communicate(comm, b.data(), &size), EFI_SUCCESS) << "delivered";
      return ReturnStatusIn(b);
    };
    // Saved before the lock in each case, so that the attribute change has an existing box to act
    // on.
    ASSERT_EQ(send(LOCK_BOX_CMD_SAVE, kName), EFI_SUCCESS);
    sim::SmmModel &smm = m.Smm().Smm();
    EFI_HANDLE handle = nullptr;
    if (c.locked) {
      // Installing this protocol is what locks the boxes; its interface pointer is not needed and
      // is null.
      ASSERT_EQ(smm.PlatformInstallProtocol(&handle, &gEfiSmmReadyToLockProtocolGuid, nullptr), EFI_SUCCESS);
    }
    EXPECT_EQ(m.Smm().LockBoxes()->Locked(), c.locked);

    EFI_STATUS save = 0, attributes = 0;
    auto both = [&] {
      save = send(LOCK_BOX_CMD_SAVE, kLate);
      attributes = send(LOCK_BOX_CMD_SET_ATTRIBUTES, kName);
    };
    if (c.from == From::Smm) {
      g_in_smm = both;
      VOID *registration = nullptr;
      ASSERT_EQ(smm.Smst()->SmmRegisterProtocolNotify(&kSmmProbe, RunInSmm, &registration), EFI_SUCCESS);
      handle = nullptr;
      // The notify runs within this call, so save and attributes are already filled in when it
      // returns. The handle was set back to null to install the probe on a new handle instead of
      // the one used for the lock.
      ASSERT_EQ(smm.PlatformInstallProtocol(&handle, &kSmmProbe, nullptr), EFI_SUCCESS);
    } else {
      both();
    }
    EXPECT_EQ(save, c.save);
    EXPECT_EQ(attributes, c.attributes);
    const sim::LockBoxHandler &boxes = *m.Smm().LockBoxes();
    EXPECT_EQ(boxes.Find(kLate) != nullptr, c.save == EFI_SUCCESS) << "a refused save stores nothing";
    EXPECT_EQ(boxes.Find(kName)->attributes, c.attributes == EFI_SUCCESS ? LOCK_BOX_ATTR_RESTORE_IN_PLACE : 0u)
        << "a refused attribute change changes nothing";
    // Both the save and the attribute change are counted, hence 2 in the locked DXE case.
    EXPECT_EQ(boxes.RefusedLocked(), c.save == EFI_ACCESS_DENIED ? 2u : 0u);
  }
  // The stored lambda refers to locals of the loop body that no longer exist, so it must not stay
  // callable after the test.
  g_in_smm = nullptr;
}

// With a null CommSize the total follows from the header: 24 + 48 = 72, the exact size of the
// buffer.
TEST(LockBoxHandler, WithoutCommSizeTheHeaderSaysTheSize) {
  sim::Machine m(Board(""));
  auto *data = m.BootServices().PlatformAllocate(4);
  std::vector<uint8_t> buffer = Build({72, 48, LOCK_BOX_CMD_SAVE, 48}, data);
  EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
  EXPECT_EQ(comm->Communicate(comm, buffer.data(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReturnStatusIn(buffer), EFI_SUCCESS);
  EXPECT_NE(m.Smm().LockBoxes()->Find(kName), nullptr);
}

// Two boxes with different contents are saved, and only kOther gets the attribute, so the
// untouched one acts as the control.
TEST(LockBoxHandler, RestoreInPlaceWritesOnlyThoseBoxesBack) {
  sim::Machine m(Board(""));
  auto *kept = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(4));
  auto *restored = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(4));
  std::memset(kept, 0x11, 4);
  std::memset(restored, 0x22, 4);
  EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
  auto save = [&](const EFI_GUID &name, void *data) {
    std::vector<uint8_t> b = Build({72, 48, LOCK_BOX_CMD_SAVE, 48}, data);
    std::memcpy(b.data() + 40, &name, 16);
    UINTN size = b.size();
    ASSERT_EQ(comm->Communicate(comm, b.data(), &size), EFI_SUCCESS);
    ASSERT_EQ(ReturnStatusIn(b), EFI_SUCCESS);
  };
  constexpr EFI_GUID kOther = {0x6B6B6B6B, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  save(kName, kept);
  save(kOther, restored);
  LOCK_BOX_SET_ATTRIBUTES_MESSAGE attr{};
  attr.HeaderGuid = gLockBoxMessageGuid;
  // 40 is the request without the communicate header: 16 bytes of request header, 16 of GUID and 8
  // of attributes.
  attr.MessageLength = 40;
  attr.Request.Header = {LOCK_BOX_CMD_SET_ATTRIBUTES, 40, kUntouched};
  attr.Request.Guid = kOther;
  attr.Request.Attributes = LOCK_BOX_ATTR_RESTORE_IN_PLACE;
  UINTN size = sizeof(attr);
  ASSERT_EQ(comm->Communicate(comm, &attr, &size), EFI_SUCCESS);
  ASSERT_EQ(attr.Request.Header.ReturnStatus, EFI_SUCCESS);
  // Bits other than restore-in-place are refused and change nothing.
  attr.Request.Header.ReturnStatus = kUntouched;
  // 3 sets more than one bit. The value is refused as a whole, and the attribute set earlier
  // survives.
  attr.Request.Attributes = 3;
  // Set again before reuse, since Communicate can write to the size it is given.
  size = sizeof(attr);
  ASSERT_EQ(comm->Communicate(comm, &attr, &size), EFI_SUCCESS);
  EXPECT_EQ(attr.Request.Header.ReturnStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Smm().LockBoxes()->Find(kOther)->attributes, LOCK_BOX_ATTR_RESTORE_IN_PLACE);

  // Both areas are overwritten after saving, so a restored area can be told from one that was left
  // alone.
  std::memset(kept, 0xEE, 4);
  std::memset(restored, 0xEE, 4);
  // The result counts the boxes written back: one of the two. After it, kept still holds 0xEE
  // while restored has its saved 0x22 again.
  EXPECT_EQ(m.Smm().S3Resume(std::nullopt), 1u);
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + 4), std::vector<uint8_t>(4, 0xEE));
  EXPECT_EQ(std::vector<uint8_t>(restored, restored + 4), std::vector<uint8_t>(4, 0x22));
}

}  // namespace
