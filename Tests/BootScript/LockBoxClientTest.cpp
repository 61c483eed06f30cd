// The lock box client's two requests as the SMM side receives them, byte for byte, and what the
// client answers when the arguments are bad, the protocol is missing or nobody answers.
#include <gtest/gtest.h>

#include <cstring>

#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "Library/LockBoxLib.h"
#include "SmmModel/SmmTestBoards.h"

namespace {

using smmtest::Board;

constexpr EFI_GUID kName = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// Each value is appended as raw bytes at the old end of the vector, in the host's byte order and
// with no padding, so a field's offset is simply the sum of the sizes put before it.
void Put(std::vector<uint8_t> &out, const void *p, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}
void PutU32(std::vector<uint8_t> &out, uint32_t v) { Put(out, &v, 4); }
void PutU64(std::vector<uint8_t> &out, uint64_t v) { Put(out, &v, 8); }

// The fixed start of every lock box message: header GUID, MessageLength, Command, DataLength,
// ReturnStatus.
std::vector<uint8_t> MessageStart(uint64_t length, uint32_t command, uint64_t return_status) {
  std::vector<uint8_t> b;
  Put(b, &gLockBoxMessageGuid, 16);
  // The same length goes in twice, first as 64-bit MessageLength and then as 32-bit DataLength.
  // The fields take 16 + 8 + 4 + 4 + 8 = 40 bytes, which puts ReturnStatus at offset 32 and the
  // request's own fields at 40.
  PutU64(b, length);
  PutU32(b, command);
  PutU32(b, static_cast<uint32_t>(length));
  PutU64(b, return_status);
  return b;
}

size_t CommunicationLookups(sim::Machine &m) { return smmtest::Lookups(m, "EFI_SMM_COMMUNICATION_PROTOCOL"); }

TEST(LockBoxClient, SaveMessageByteForByte) {
  sim::Machine m(Board(""));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  // The buffer has to come from the machine's memory: the handler denies a save from an address
  // the machine does not have, as the last test shows with 0x1000.
  auto *data = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(8));
  // Eight different bytes, 0xC0 to 0xC7, make a shifted or shortened copy show up in the
  // comparison with the lock box below.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);

  ASSERT_EQ(LockBoxSave(&kName, data, 8), EFI_SUCCESS);
  const auto &msg = m.Smm().Communication().Log().back();
  // The length 48 counts what follows the GUID and MessageLength: 4 + 4 + 8 for the rest of the
  // start, 16 for the name and 8 + 8 for address and size. With the 24 bytes in front that makes
  // 72. The all-ones ReturnStatus is already in the message when it is sent.
  std::vector<uint8_t> expected = MessageStart(48, 1, 0xFFFFFFFFFFFFFFFFULL);
  Put(expected, &kName, 16);
  // The message carries the buffer's address, not its contents. The handler fetches the bytes
  // itself, which is why the lock box is compared with the buffer further down.
  PutU64(expected, smmtest::Addr(data));
  PutU64(expected, 8);
  ASSERT_EQ(expected.size(), 72u);
  EXPECT_EQ(msg.sent, expected);
  EXPECT_EQ(msg.comm_size, 72u);
  // The answer comes back in the same buffer: ReturnStatus at offset 32.
  std::memset(expected.data() + 32, 0, 8);
  // Apart from the cleared status, every byte must come back as it was sent, so the handler may
  // not touch the name, the address or the size.
  EXPECT_EQ(msg.returned, expected);

  const sim::LockBox *box = m.Smm().LockBoxes()->Find(kName);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->data, std::vector<uint8_t>(data, data + 8));
  EXPECT_EQ(box->address, smmtest::Addr(data));
}

TEST(LockBoxClient, SetAttributesMessageByteForByte) {
  sim::Machine m(Board(""));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  auto *data = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(4));
  // The lock box must exist first, because setting attributes on an unknown name is answered with
  // EFI_NOT_FOUND.
  ASSERT_EQ(LockBoxSave(&kName, data, 4), EFI_SUCCESS);
  // The order matters: a new lock box has attributes 0, so sending 0 first would prove nothing.
  // Going to 1 and back to 0 shows that the attribute can be both set and cleared.
  for (uint64_t attributes : {1ull, 0ull}) {
    SCOPED_TRACE(attributes);
    ASSERT_EQ(LockBoxSetAttributes(&kName, attributes), EFI_SUCCESS);
    const auto &msg = m.Smm().Communication().Log().back();
    // This request has a single 8-byte field after the name, so the length is 16 + 16 + 8 = 40 and
    // the whole message is 24 + 40 = 64 bytes.
    std::vector<uint8_t> expected = MessageStart(40, 4, 0xFFFFFFFFFFFFFFFFULL);
    Put(expected, &kName, 16);
    PutU64(expected, attributes);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(msg.sent, expected);
    EXPECT_EQ(msg.comm_size, 64u);
    EXPECT_EQ(m.Smm().LockBoxes()->Find(kName)->attributes, attributes);
  }
}

TEST(LockBoxClient, BadArgumentsAreRefusedBeforeTheLookup) {
  for (bool communication : {true, false}) {
    SCOPED_TRACE(communication ? "protocol installed" : "protocol absent");
    // Running without the protocol as well fixes the order of the checks: if the lookup came
    // first, these calls would return EFI_NOT_STARTED instead of EFI_INVALID_PARAMETER.
    sim::Machine m(Board(communication ? "" : "[smm]\ncommunication = false\n"));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    UINT8 byte = 0;
    // The requests are made while this array is being initialised, so all seven have run before
    // the loop looks at a status and before the lookups are counted.
    const struct {
      const char *name;
      EFI_STATUS status;
    } cases[] = {
        {"save, NULL GUID", LockBoxSave(nullptr, &byte, 1)},
        {"save, NULL buffer", LockBoxSave(&kName, nullptr, 1)},
        {"save, zero length", LockBoxSave(&kName, &byte, 0)},
        {"set attributes, NULL GUID", LockBoxSetAttributes(nullptr, 1)},
        {"set attributes 2", LockBoxSetAttributes(&kName, 2)},
        {"set attributes 3", LockBoxSetAttributes(&kName, 3)},
        {"set attributes bit 63", LockBoxSetAttributes(&kName, 1ull << 63)},
    };
    // Attributes 3 includes the accepted bit 0 and is still refused, so one unknown bit spoils the
    // whole value. Bit 63 would slip through if the value were cut to 32 bits before the check.
    for (const auto &c : cases) EXPECT_EQ(c.status, EFI_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(CommunicationLookups(m), 0u) << "nothing is looked up for a bad request";
    EXPECT_EQ(m.Smm().Communication().Calls(), 0u);
  }
}

TEST(LockBoxClient, WithoutTheProtocolRequestsAreNotStarted) {
  sim::Machine m(Board("[smm]\ncommunication = false\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  auto *data = m.BootServices().PlatformAllocate(4);
  EXPECT_EQ(LockBoxSave(&kName, data, 4), EFI_NOT_STARTED);
  EXPECT_EQ(LockBoxSetAttributes(&kName, 1), EFI_NOT_STARTED);
  // Two requests make two lookups. A client that remembered the first failure would leave the
  // count at 1 and would miss a protocol installed later.
  EXPECT_EQ(CommunicationLookups(m), 2u) << "looked up on every call";
}

TEST(LockBoxClient, UnansweredRequestsReturnThePresetStatus) {
  const struct {
    const char *name;
    const char *toml;
    const char *fault;
  } cases[] = {
      {"no lock box handler in SMM", "[smm]\nlock_box_handler = false\n", nullptr},
      {"Communicate fails", "", "smmcomm.Communicate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(Board(c.toml));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    // The rule is added after the load and, with 0 as its occurrence, hits both requests below
    // rather than one numbered call.
    if (c.fault != nullptr) m.Ctx().faults.Add({c.fault, 0});
    auto *data = m.BootServices().PlatformAllocate(4);
    // Both cases give the same status even though Communicate itself fails in the second: the
    // caller sees the value preset in the message, not the error from Communicate.
    EXPECT_EQ(LockBoxSave(&kName, data, 4), LOCK_BOX_STATUS_UNANSWERED);
    EXPECT_EQ(LockBoxSetAttributes(&kName, 1), LOCK_BOX_STATUS_UNANSWERED);
    // The preset must count as an error, otherwise a caller that tests only with EFI_ERROR would
    // take silence for success.
    EXPECT_TRUE(EFI_ERROR(LOCK_BOX_STATUS_UNANSWERED));
  }
}

TEST(LockBoxClient, TheHandlersAnswerIsReturned) {
  sim::Machine m(Board(""));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  auto *first = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(4));
  auto *second = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(4));
  // The different fill values tell later which of the two saves the lock box holds.
  std::memset(first, 0x11, 4);
  std::memset(second, 0x22, 4);
  EXPECT_EQ(LockBoxSetAttributes(&kName, 1), EFI_NOT_FOUND) << "no lock box of that name yet";
  EXPECT_EQ(LockBoxSave(&kName, first, 4), EFI_SUCCESS);
  EXPECT_EQ(LockBoxSave(&kName, second, 4), EFI_ALREADY_STARTED);
  EXPECT_EQ(m.Smm().LockBoxes()->Find(kName)->data, std::vector<uint8_t>(4, 0x11)) << "the first copy stays";
  // Data in SMRAM, or in no memory of the machine, is not copied out.
  void *smram = m.Smm().Smm().PlatformSmramAllocate(4);
  constexpr EFI_GUID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(LockBoxSave(&kOther, smram, 4), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockBoxSave(&kOther, reinterpret_cast<void *>(0x1000), 4), EFI_ACCESS_DENIED);
  // The refused saves leave no empty lock box behind, so the name kOther is still free.
  EXPECT_EQ(m.Smm().LockBoxes()->Find(kOther), nullptr);
  // After SMM ready-to-lock the handler refuses what comes from outside SMM.
  EFI_HANDLE handle = nullptr;
  // This has to be the last step, since from here on both requests are denied, even a save from
  // the good buffer under a free name.
  ASSERT_EQ(m.Smm().Smm().PlatformInstallProtocol(&handle, &gEfiSmmReadyToLockProtocolGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(LockBoxSave(&kOther, first, 4), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockBoxSetAttributes(&kName, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Smm().LockBoxes()->Find(kName)->attributes, 0u);
}

}  // namespace
