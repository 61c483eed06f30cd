// SMM communication and the lock box handler with messages built by hand: sizes that do not
// agree are refused without reading past the buffer (each buffer is exactly as large as its
// CommSize says, so a read past it shows under AddressSanitizer), and nothing is stored.
#include <gtest/gtest.h>

#include <cstring>

#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "Library/LockBoxLib.h"
#include "SmmTestBoards.h"

namespace {

using smmtest::Board;

constexpr EFI_GUID kName = {0x5A5A5A5A, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};
constexpr uint64_t kUntouched = 0x7777777777777777ULL;

struct Message {
  uint64_t comm_size;  // the buffer's size and what CommSize says
  uint64_t message_length;
  uint32_t command;
  uint32_t data_length;
  EFI_GUID header = gLockBoxMessageGuid;
};

// A save request for `data` in a buffer of exactly comm_size bytes (shorter messages are cut).
std::vector<uint8_t> Build(const Message &m, const void *data) {
  std::vector<uint8_t> b(m.comm_size, 0);
  LOCK_BOX_SAVE_MESSAGE full{};
  full.HeaderGuid = m.header;
  full.MessageLength = m.message_length;
  full.Request.Header.Command = m.command;
  full.Request.Header.DataLength = m.data_length;
  full.Request.Header.ReturnStatus = kUntouched;
  full.Request.Guid = kName;
  full.Request.Buffer = reinterpret_cast<uint64_t>(data);
  full.Request.Length = 4;
  std::memcpy(b.data(), &full, std::min<size_t>(b.size(), sizeof(full)));
  return b;
}

uint64_t ReturnStatusIn(const std::vector<uint8_t> &b) {
  if (b.size() < 40) return kUntouched;
  uint64_t v;
  std::memcpy(&v, b.data() + 32, 8);
  return v;
}

TEST(LockBoxHandler, MessagesWhoseSizesDisagreeAreRefused) {
  const struct {
    const char *name;
    Message message;
    EFI_STATUS status;       // what Communicate answers
    uint64_t return_status;  // what the request's ReturnStatus holds afterwards
  } cases[] = {
      {"well formed save", {72, 48, LOCK_BOX_CMD_SAVE, 48}, EFI_SUCCESS, EFI_SUCCESS},
      {"MessageLength one short", {71, 47, LOCK_BOX_CMD_SAVE, 48}, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"DataLength of a set-attributes request",
       {72, 48, LOCK_BOX_CMD_SAVE, 40},
       EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER},
      {"CommSize larger than the message",
       {80, 48, LOCK_BOX_CMD_SAVE, 48},
       EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER},
      {"set attributes sized as a save",
       {72, 48, LOCK_BOX_CMD_SET_ATTRIBUTES, 48},
       EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER},
      {"shorter than the request header", {32, 8, LOCK_BOX_CMD_SAVE, 48}, EFI_INVALID_PARAMETER, kUntouched},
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
    UINTN size = c.message.comm_size;
    EXPECT_EQ(comm->Communicate(comm, buffer.data(), &size), c.status);
    EXPECT_EQ(ReturnStatusIn(buffer), c.return_status);
    const bool stored = c.status == EFI_SUCCESS && c.return_status == EFI_SUCCESS;
    EXPECT_EQ(m.Smm().LockBoxes()->Boxes().size(), stored ? 1u : 0u);
    if (c.return_status == kUntouched) {
      EXPECT_EQ(buffer, before) << "the buffer is left as it was";
    }
  }
}

TEST(LockBoxHandler, TooLargeABufferIsSentBackWithTheLimit) {
  sim::Machine m(Board(""));
  std::vector<uint8_t> buffer(sim::SmmCommunicationModel::kMaxCommBufferSize + 0x100, 0);
  std::memcpy(buffer.data(), &gLockBoxMessageGuid, 16);
  EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
  UINTN size = buffer.size();
  EXPECT_EQ(comm->Communicate(comm, buffer.data(), &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(size, sim::SmmCommunicationModel::kMaxCommBufferSize);
}

TEST(LockBoxHandler, WithoutCommSizeTheHeaderSaysTheSize) {
  sim::Machine m(Board(""));
  auto *data = m.BootServices().PlatformAllocate(4);
  std::vector<uint8_t> buffer = Build({72, 48, LOCK_BOX_CMD_SAVE, 48}, data);
  EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
  EXPECT_EQ(comm->Communicate(comm, buffer.data(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReturnStatusIn(buffer), EFI_SUCCESS);
  EXPECT_NE(m.Smm().LockBoxes()->Find(kName), nullptr);
}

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
  attr.MessageLength = 40;
  attr.Request.Header = {LOCK_BOX_CMD_SET_ATTRIBUTES, 40, kUntouched};
  attr.Request.Guid = kOther;
  attr.Request.Attributes = LOCK_BOX_ATTR_RESTORE_IN_PLACE;
  UINTN size = sizeof(attr);
  ASSERT_EQ(comm->Communicate(comm, &attr, &size), EFI_SUCCESS);
  ASSERT_EQ(attr.Request.Header.ReturnStatus, EFI_SUCCESS);
  // Bits other than restore-in-place are refused and change nothing.
  attr.Request.Header.ReturnStatus = kUntouched;
  attr.Request.Attributes = 3;
  size = sizeof(attr);
  ASSERT_EQ(comm->Communicate(comm, &attr, &size), EFI_SUCCESS);
  EXPECT_EQ(attr.Request.Header.ReturnStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Smm().LockBoxes()->Find(kOther)->attributes, LOCK_BOX_ATTR_RESTORE_IN_PLACE);

  std::memset(kept, 0xEE, 4);
  std::memset(restored, 0xEE, 4);
  EXPECT_EQ(m.Smm().S3Resume(std::nullopt), 1u);
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + 4), std::vector<uint8_t>(4, 0xEE));
  EXPECT_EQ(std::vector<uint8_t>(restored, restored + 4), std::vector<uint8_t>(4, 0x22));
}

}  // namespace
