// The PCD database behind PCD_PROTOCOL and EFI_PCD_PROTOCOL: typed tokens, size refusals,
// pointer values, token walks, callbacks, SKUs, tracing and faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Board/Machine.h"
#include "Firmware/GuidNames.h"
#include "Firmware/PcdDatabase.h"
#include "Guids.h"

namespace {

using sim::PcdTokenConfig;
using sim::PcdType;

// Builds a scalar token, whose initial content comes from value; bytes and max_size keep their
// defaults. A nullopt space puts the token in the default token space, which callers reach by
// number alone or with a null GUID.
sim::PcdTokenConfig Typed(std::optional<EFI_GUID> space, uint64_t token, PcdType type, uint64_t value) {
  PcdTokenConfig t;
  t.space = space;
  t.token = token;
  t.type = type;
  t.value = value;
  return t;
}

// Builds a pointer token. The length of bytes is its current size and max_size is the room a later
// set may fill: {0x03, 0, 0, 0} with 16 reads back as size 4 and accepts up to 16 bytes.
sim::PcdTokenConfig Ptr(std::optional<EFI_GUID> space, uint64_t token, std::vector<uint8_t> bytes,
                        uint64_t max_size) {
  PcdTokenConfig t;
  t.space = space;
  t.token = token;
  t.type = PcdType::Ptr;
  t.bytes = std::move(bytes);
  t.max_size = max_size;
  return t;
}

// The board behind the fixture. The tests below depend on its details: token 40 is listed first
// though it is the highest default number, numbers 5 and 9 recur across spaces, and the named
// spaces first appear in the order flash device, boot script, flash command.
sim::BoardConfig PcdBoard() {
  sim::BoardConfig board;
  auto &tokens = board.firmware_data.pcd.tokens;
  tokens = {
      Typed(std::nullopt, 40, PcdType::U32, 0x5),
      Typed(std::nullopt, 7, PcdType::U8, 0x12),
      Typed(std::nullopt, 9, PcdType::U16, 0x1234),
      Typed(std::nullopt, 11, PcdType::U64, 0x1122334455667788),
      Typed(std::nullopt, 13, PcdType::Bool, 1),
      Ptr(std::nullopt, 15, {1, 2, 3}, 8),
      // Written out of order: the walk is ascending whatever the board order.
      Ptr(gFlashDeviceTokenSpaceGuid, 9, {0x03, 0, 0, 0}, 16),
      Ptr(gFlashDeviceTokenSpaceGuid, 5, {0x00, 0, 0, 0}, 16),
      Ptr(gFlashDeviceTokenSpaceGuid, 7, {0x02, 0, 0, 0}, 16),
      Typed(gBootScriptPcdTokenSpaceGuid, 0x30000, PcdType::U64, 0),
      Typed(gBootScriptPcdTokenSpaceGuid, 0x30001, PcdType::U64, 0),
      Typed(gFlashCommandTokenSpaceGuid, 5, PcdType::U32, 0xAABBCCDD),
  };
  return board;
}

// Gives a test its own machine and both interfaces to that machine's one database, so a set
// through pcd_ is visible through pi_ and the reverse. machine_ must stay declared before the two
// pointers: members are initialised in declaration order, and the pointers are fetched from it.
class PcdDatabaseTest : public ::testing::Test {
 protected:
  PcdDatabaseTest() : machine_(PcdBoard()), pcd_(machine_.Pcd().Protocol()), pi_(machine_.Pcd().PiProtocol()) {}
  sim::Machine machine_;
  PCD_PROTOCOL *pcd_;
  EFI_PCD_PROTOCOL *pi_;
  const EFI_GUID *flash_ = &gFlashDeviceTokenSpaceGuid;
};

TEST_F(PcdDatabaseTest, BothInterfacesAreInstalledOnOneHandle) {
  auto &boot = machine_.BootServices();
  // LocateInterface searches by GUID alone, while the HandleInterface checks below ask the
  // database's own handle. Both giving the same pointers shows that the two protocols share that
  // handle.
  EXPECT_EQ(boot.LocateInterface(&gPcdProtocolGuid), pcd_);
  EXPECT_EQ(boot.LocateInterface(&gEfiPcdProtocolGuid), pi_);
  EXPECT_EQ(boot.HandleInterface(machine_.Pcd().Handle(), &gPcdProtocolGuid), pcd_);
  EXPECT_EQ(boot.HandleInterface(machine_.Pcd().Handle(), &gEfiPcdProtocolGuid), pi_);
}

TEST_F(PcdDatabaseTest, TypedGettersReadBoardValuesThroughEveryForm) {
  // Default token space by number, the Ex forms and the PI interface with a NULL space.
  EXPECT_EQ(pcd_->Get8(7), 0x12);
  EXPECT_EQ(pcd_->Get16(9), 0x1234);
  EXPECT_EQ(pcd_->Get32(40), 0x5u);
  EXPECT_EQ(pcd_->Get64(11), 0x1122334455667788ull);
  EXPECT_EQ(pcd_->GetBool(13), 1);
  // A scalar's size follows from its type: 8 bytes for a U64 here, 1 byte for the Bool below.
  EXPECT_EQ(pcd_->GetSize(11), 8u);
  EXPECT_EQ(pcd_->Get32Ex(&gFlashCommandTokenSpaceGuid, 5), 0xAABBCCDDu);
  // A null GUID in an Ex call means the default token space, so this reads the same token as
  // Get64(11).
  EXPECT_EQ(pcd_->Get64Ex(nullptr, 11), 0x1122334455667788ull);
  EXPECT_EQ(pi_->Get8(nullptr, 7), 0x12);
  EXPECT_EQ(pi_->Get16(nullptr, 9), 0x1234);
  EXPECT_EQ(pi_->Get32(&gFlashCommandTokenSpaceGuid, 5), 0xAABBCCDDu);
  EXPECT_EQ(pi_->Get64(&gBootScriptPcdTokenSpaceGuid, 0x30000), 0u);
  EXPECT_EQ(pi_->GetBool(nullptr, 13), 1);
  // The current size, 4 bytes, is returned and not the maximum of 16.
  EXPECT_EQ(pi_->GetSize(flash_, 9), 4u);
  EXPECT_EQ(pi_->GetSize(nullptr, 13), 1u);
  // Reads with the matching type leave no diagnostic, unlike the mismatched getters tested further
  // down.
  EXPECT_TRUE(machine_.Ctx().diags.Empty());
}

TEST_F(PcdDatabaseTest, SameTokenNumberInAnotherSpaceIsAnotherToken) {
  EXPECT_EQ(pi_->GetSize(flash_, 5), 4u);
  EXPECT_EQ(pi_->Get32(&gFlashCommandTokenSpaceGuid, 5), 0xAABBCCDDu);
  EXPECT_EQ(pcd_->GetSize(5), 0u) << "token 5 is not in the default token space";
}

TEST_F(PcdDatabaseTest, SettersStoreMatchingTypesAndRefuseTheRest) {
  // One setter call with the status it must return. A token of another type gives
  // EFI_INVALID_PARAMETER, and an unknown token or space gives EFI_NOT_FOUND.
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> set;
    EFI_STATUS expected;
  };
  // The lambdas only describe the calls; nothing is set until the loop runs them, in this order
  // and on one database. The read-backs after the loop depend on the combined result, so a new row
  // that succeeds on a token checked there changes what they must expect.
  const Case cases[] = {
      {"Set32 on u32", [&] { return pcd_->Set32(40, 9); }, EFI_SUCCESS},
      {"Set8 on u32", [&] { return pcd_->Set8(40, 1); }, EFI_INVALID_PARAMETER},
      {"Set16 on u32", [&] { return pcd_->Set16(40, 1); }, EFI_INVALID_PARAMETER},
      {"Set64 on u32", [&] { return pcd_->Set64(40, 1); }, EFI_INVALID_PARAMETER},
      {"SetBool on u32", [&] { return pcd_->SetBool(40, 1); }, EFI_INVALID_PARAMETER},
      {"Set32 on u8", [&] { return pcd_->Set32(7, 1); }, EFI_INVALID_PARAMETER},
      {"Set32 on ptr", [&] { return pcd_->Set32(15, 1); }, EFI_INVALID_PARAMETER},
      {"Set32 unknown", [&] { return pcd_->Set32(41, 1); }, EFI_NOT_FOUND},
      {"PI Set64 on u64", [&] { return pi_->Set64(&gBootScriptPcdTokenSpaceGuid, 0x30001, 0xABC000); }, EFI_SUCCESS},
      {"PI Set32 on u64", [&] { return pi_->Set32(&gBootScriptPcdTokenSpaceGuid, 0x30000, 1); }, EFI_INVALID_PARAMETER},
      {"PI Set64 unknown space", [&] { return pi_->Set64(&gEfiHobListGuid, 0x30000, 1); }, EFI_NOT_FOUND},
      {"PI Set64 on ptr", [&] { return pi_->Set64(flash_, 5, 1); }, EFI_INVALID_PARAMETER},
      {"Set8Ex on u8", [&] { return pcd_->Set8Ex(nullptr, 7, 0x34); }, EFI_SUCCESS},
      {"SetBoolEx on bool", [&] { return pcd_->SetBoolEx(nullptr, 13, 0); }, EFI_SUCCESS},
  };
  for (const Case &c : cases) EXPECT_EQ(c.set(), c.expected) << c.what;

  // The refused sets changed nothing; the accepted ones read back.
  EXPECT_EQ(pcd_->Get32(40), 9u);
  EXPECT_EQ(pcd_->Get8(7), 0x34);
  EXPECT_EQ(pcd_->GetBool(13), 0);
  EXPECT_EQ(pi_->Get64(&gBootScriptPcdTokenSpaceGuid, 0x30001), 0xABC000u);
  // The refused 32-bit set aimed at this 64-bit token tried to write 1, so a 0 here shows that no
  // part of it was stored.
  EXPECT_EQ(pi_->Get64(&gBootScriptPcdTokenSpaceGuid, 0x30000), 0u);
  // Find reads the database behind the protocols, so the raw bytes of the pointer token can be
  // compared after the refused Set32.
  EXPECT_EQ(machine_.Pcd().Find(nullptr, 15)->bytes, (std::vector<uint8_t>{1, 2, 3}));
  // Five setters were aimed at token 40 and one matched its type, so sets counts accepted sets and
  // not attempts.
  EXPECT_EQ(machine_.Pcd().Find(nullptr, 40)->sets, 1u);
}

TEST_F(PcdDatabaseTest, GetterOfAnotherTypeGivesZeroAndIsReported) {
  // Token 40 is a U32 holding 5. A narrower or wider getter does not convert it: the answer is 0,
  // and the two mismatched reads leave one diagnostic apiece.
  EXPECT_EQ(pcd_->Get8(40), 0);
  EXPECT_EQ(pi_->Get64(nullptr, 40), 0u);
  EXPECT_EQ(machine_.Ctx().diags.Count("pcd-type-mismatch"), 2u);
  // An unknown token reads as 0 without a diagnostic: a board may leave a dynamic PCD out.
  EXPECT_EQ(pcd_->Get32(1234), 0u);
  // Token 6 falls between the defined tokens 5 and 7. With no status to return, GetPtr answers
  // null and GetSize answers 0.
  EXPECT_EQ(pi_->GetPtr(flash_, 6), nullptr);
  EXPECT_EQ(pi_->GetSize(flash_, 6), 0u);
  // The total is still the two type mismatches, so the three lookups of unknown tokens added
  // nothing.
  EXPECT_EQ(machine_.Ctx().diags.All().size(), 2u);
}

TEST_F(PcdDatabaseTest, PointerValuesStayPutInLowMemory) {
  auto *first = static_cast<uint8_t *>(pi_->GetPtr(flash_, 9));
  ASSERT_NE(first, nullptr);
  // The bound is 4 GiB, so the address fits in 32 bits.
  EXPECT_LT(reinterpret_cast<uintptr_t>(first), 0x100000000ull);
  EXPECT_EQ(first[0], 0x03);
  EXPECT_EQ(pi_->GetPtr(flash_, 9), first);
  EXPECT_EQ(pcd_->GetPtrEx(flash_, 9), first);

  // Ten bytes are more than the four stored at first but within the maximum of 16, so the value
  // can grow where it stands.
  uint8_t longer[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  UINTN size = sizeof(longer);
  ASSERT_EQ(pi_->SetPtr(flash_, 9, &size, longer), EFI_SUCCESS);
  // A caller may keep a pointer from before the set. It goes on pointing at the value and sees the
  // new bytes, as the comparison below does through first.
  EXPECT_EQ(pi_->GetPtr(flash_, 9), first) << "a set never moves the value";
  EXPECT_EQ(std::memcmp(first, longer, sizeof(longer)), 0);
  EXPECT_EQ(pi_->GetSize(flash_, 9), sizeof(longer));

  // Typed tokens have storage too.
  auto *hint = static_cast<UINT32 *>(pcd_->GetPtr(40));
  ASSERT_NE(hint, nullptr);
  // The pointer is taken before the set and read after it without a second GetPtr, which shows
  // that Set32 writes into the storage GetPtr handed out.
  pcd_->Set32(40, 0x77);
  EXPECT_EQ(*hint, 0x77u);
}

TEST_F(PcdDatabaseTest, SetPtrKeepsWithinTheMaximumSize) {
  // One byte more than the maximum of 16 that the board gives this token.
  uint8_t big[17] = {};
  UINTN size = sizeof(big);
  EXPECT_EQ(pi_->SetPtr(flash_, 5, &size, big), EFI_INVALID_PARAMETER);
  // On this refusal size is also an output: it goes in as 17 and comes back as 16, while the
  // stored value keeps its 4 bytes.
  EXPECT_EQ(size, 16u) << "the caller learns the maximum";
  EXPECT_EQ(pi_->GetSize(flash_, 5), 4u);

  // Exactly the maximum is accepted. Setting size again keeps this step independent of what the
  // refused call wrote back.
  size = 16;
  EXPECT_EQ(pi_->SetPtr(flash_, 5, &size, big), EFI_SUCCESS);
  EXPECT_EQ(pi_->GetSize(flash_, 5), 16u);
  size = 0;
  EXPECT_EQ(pcd_->SetPtr(15, &size, nullptr), EFI_SUCCESS) << "an empty value needs no buffer";
  EXPECT_EQ(pcd_->GetSize(15), 0u);

  // A nonzero size matters for the null buffer below: the same call with size 0 succeeded above
  // because there was nothing to copy.
  size = 1;
  EXPECT_EQ(pcd_->SetPtr(40, &size, big), EFI_INVALID_PARAMETER) << "not a pointer token";
  EXPECT_EQ(pcd_->SetPtr(15, nullptr, big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->SetPtr(15, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->SetPtrEx(flash_, 99, &size, big), EFI_NOT_FOUND);
}

// The report's walk reads the tokens in place: it must see what the copying walk sees, the
// current size of a value that a set shortened or lengthened, and the sets counted.
TEST_F(PcdDatabaseTest, TokenViewsMatchTheCopiedTokensAfterSets) {
  // Token 9 shrinks from 4 bytes to 2 and token 15 grows from 3 to 6. A view that used the initial
  // or the maximum size would differ from the copy in either case.
  uint8_t shorter[2] = {0xAA, 0xBB};
  UINTN size = sizeof(shorter);
  ASSERT_EQ(pi_->SetPtr(flash_, 9, &size, shorter), EFI_SUCCESS);
  uint8_t longer[6] = {1, 2, 3, 4, 5, 6};
  size = sizeof(longer);
  ASSERT_EQ(pcd_->SetPtr(15, &size, longer), EFI_SUCCESS);
  // Two sets bring this token's count to 2, so the comparison of sets covers more than 0 and 1.
  pcd_->Set32(40, 0x77);
  pcd_->Set32(40, 0x78);

  // Taken after the sets and before the walk. The two are compared by position, so both walks must
  // give the tokens in the same order.
  const auto copied = machine_.Pcd().Tokens();
  size_t i = 0;
  machine_.Pcd().ForEachToken([&](const sim::PcdDatabase::TokenRef &t) {
    // ASSERT returns from this callback and not from the test. It keeps the index below in range:
    // surplus tokens fail here, and missing ones fail at the count after the walk.
    ASSERT_LT(i, copied.size());
    const auto &c = copied[i++];
    SCOPED_TRACE(testing::Message() << "token " << c.token);
    EXPECT_EQ(t.space.has_value(), c.space.has_value());
    // Both optionals must hold a GUID before they are dereferenced; a difference in presence has
    // already been reported by the line above.
    if (t.space && c.space) {
      EXPECT_EQ(std::memcmp(&*t.space, &*c.space, sizeof(EFI_GUID)), 0);
    }
    EXPECT_EQ(t.token, c.token);
    EXPECT_EQ(t.type, c.type);
    EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin(), t.bytes.end()), c.bytes);
    EXPECT_EQ(t.max_size, c.max_size);
    EXPECT_EQ(t.sets, c.sets);
  });
  EXPECT_EQ(i, copied.size());
  const auto found = machine_.Pcd().Find(flash_, 9);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, std::vector<uint8_t>(shorter, shorter + 2));
}

TEST_F(PcdDatabaseTest, GetNextTokenWalksAscendingAndEndsWithZero) {
  std::vector<UINTN> walk;
  // The token is input and output at once: 0 asks for the first, and each call replaces it with
  // the next. Here it goes 0, 5, 7, 9 and back to 0 with EFI_NOT_FOUND, which ends the loop.
  UINTN token = 0;
  EFI_STATUS status;
  while ((status = pi_->GetNextToken(flash_, &token)) == EFI_SUCCESS) walk.push_back(token);
  EXPECT_EQ(walk, (std::vector<UINTN>{5, 7, 9}));
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(token, 0u);

  struct Case {
    const EFI_GUID *space;
    UINTN from;
    UINTN next;
    EFI_STATUS status;
  };
  // The default space in ascending order is 7, 9, 11, 13, 15, 40, so 0 leads to 7 and 15 leads to
  // 40. In the failing rows next is 0, because the token is cleared as well as the status
  // returned.
  const Case cases[] = {
      {flash_, 0, 5, EFI_SUCCESS},
      {flash_, 7, 9, EFI_SUCCESS},
      {flash_, 9, 0, EFI_NOT_FOUND},   // the last
      {flash_, 6, 0, EFI_NOT_FOUND},   // not a token of the space
      {&gEfiHobListGuid, 0, 0, EFI_NOT_FOUND},  // not a token space
      {nullptr, 0, 7, EFI_SUCCESS},    // the default token space
      {nullptr, 15, 40, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    // The call overwrites its argument, so it works on a copy and the row stays usable in the
    // failure message.
    UINTN t = c.from;
    EXPECT_EQ(pi_->GetNextToken(c.space, &t), c.status) << c.from;
    EXPECT_EQ(t, c.next) << c.from;
  }
  UINTN t = 0;
  EXPECT_EQ(pcd_->GetNextToken(flash_, &t), EFI_SUCCESS);
  EXPECT_EQ(t, 5u);
  EXPECT_EQ(pi_->GetNextToken(flash_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PcdDatabaseTest, GetNextTokenSpaceVisitsEachNamedSpaceOnce) {
  std::vector<std::string> seen;
  // Null asks for the first named space. Each call replaces the pointer with the next space's
  // GUID, and the end of the walk sets it back to null.
  const EFI_GUID *space = nullptr;
  EFI_STATUS status;
  while ((status = pi_->GetNextTokenSpace(&space)) == EFI_SUCCESS) {
    ASSERT_NE(space, nullptr);
    seen.push_back(sim::GuidName(*space));
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(space, nullptr);
  // The expected order is that in which the spaces first appear in PcdBoard. The three flash
  // device tokens give one entry, and the default space, having no GUID, is not listed although
  // its tokens come first.
  EXPECT_EQ(seen, (std::vector<std::string>{"gFlashDeviceTokenSpaceGuid", "gBootScriptPcdTokenSpaceGuid",
                                            "gFlashCommandTokenSpaceGuid"}));
  // A GUID that is not a token space cannot be continued from: the walk ends and the pointer is
  // cleared.
  const EFI_GUID *unknown = &gEfiHobListGuid;
  EXPECT_EQ(pcd_->GetNextTokenSpace(&unknown), EFI_NOT_FOUND);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(pi_->GetNextTokenSpace(nullptr), EFI_INVALID_PARAMETER);
}

// What RecordSet saw. The bytes are copied at the time of the call, so an earlier entry can still
// be checked after later sets; last_guid keeps just the latest call's pointer.
struct CallbackLog {
  std::vector<std::pair<UINTN, std::vector<uint8_t>>> calls;
  const EFI_GUID *last_guid = nullptr;
};
// Global because the callback signature has no context argument. It outlives a test, so a test
// that uses it must reset it first.
CallbackLog g_log;

VOID EFIAPI RecordSet(CONST EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  g_log.last_guid = Guid;
  auto *bytes = static_cast<uint8_t *>(Data);
  g_log.calls.push_back({Token, std::vector<uint8_t>(bytes, bytes + Size)});
}

TEST_F(PcdDatabaseTest, CallbackRunsOnEachSuccessfulSetUntilCancelled) {
  g_log = {};
  ASSERT_EQ(pi_->CallbackOnSet(&gBootScriptPcdTokenSpaceGuid, 0x30000, RecordSet), EFI_SUCCESS);
  ASSERT_EQ(pcd_->CallbackOnSet(nullptr, 40, RecordSet), EFI_SUCCESS);
  pi_->Set64(&gBootScriptPcdTokenSpaceGuid, 0x30000, 0x1000);
  pi_->Set32(&gBootScriptPcdTokenSpaceGuid, 0x30000, 1);  // refused: no callback
  pcd_->Set32(40, 3);
  // Three sets ran and two were recorded: the refused 32-bit set on the 64-bit token did not reach
  // the callback.
  ASSERT_EQ(g_log.calls.size(), 2u);
  EXPECT_EQ(g_log.calls[0].first, 0x30000u);
  // The callback receives the new value at the token's full width: 0x1000 as a little-endian
  // 64-bit number is 00 10 followed by six zero bytes.
  EXPECT_EQ(g_log.calls[0].second, (std::vector<uint8_t>{0, 0x10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g_log.calls[1].second, (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(g_log.last_guid, nullptr) << "the default token space has no GUID";

  EXPECT_EQ(pi_->CancelCallback(&gBootScriptPcdTokenSpaceGuid, 0x30000, RecordSet), EFI_SUCCESS);
  // The first cancel removed the registration, so the same arguments now match nothing.
  EXPECT_EQ(pi_->CancelCallback(&gBootScriptPcdTokenSpaceGuid, 0x30000, RecordSet), EFI_NOT_FOUND);
  pi_->Set64(&gBootScriptPcdTokenSpaceGuid, 0x30000, 0x2000);
  // The set just above still takes place, but nobody is registered on that token, so the log does
  // not grow.
  EXPECT_EQ(g_log.calls.size(), 2u);

  EXPECT_EQ(pi_->CallbackOnSet(flash_, 6, RecordSet), EFI_NOT_FOUND);
  EXPECT_EQ(pi_->CallbackOnSet(flash_, 5, nullptr), EFI_INVALID_PARAMETER);
  // What remains is the registration on token 40. The two refused registrations above left nothing
  // behind.
  EXPECT_EQ(machine_.Pcd().CallbackCount(), 1u);
}

TEST(PcdDatabaseSku, SetSkuSelectsTheSkuValuesOnce) {
  sim::BoardConfig board;
  auto &tokens = board.firmware_data.pcd.tokens;
  tokens = {Typed(std::nullopt, 40, PcdType::U32, 1), Typed(std::nullopt, 41, PcdType::U32, 2),
            Ptr(gFlashDeviceTokenSpaceGuid, 5, {1}, 4)};
  auto sku40 = Typed(std::nullopt, 40, PcdType::U32, 100);
  sku40.sku = 2;
  // A SKU value for a token defined above. Its own max_size is 0, yet its three bytes are
  // accepted, since they fit the maximum of 4 in the SKU 0 definition.
  auto sku5 = Ptr(gFlashDeviceTokenSpaceGuid, 5, {7, 7, 7}, 0);
  sku5.sku = 2;
  tokens.push_back(sku40);
  tokens.push_back(sku5);
  sim::Machine machine(board);
  PCD_PROTOCOL *pcd = machine.Pcd().Protocol();

  EXPECT_EQ(pcd->Get32(40), 1u);
  pcd->SetSku(2);
  EXPECT_EQ(machine.Pcd().Sku(), 2u);
  EXPECT_EQ(pcd->Get32(40), 100u);
  EXPECT_EQ(pcd->Get32(41), 2u) << "no SKU 2 value: the SKU 0 value stays";
  EXPECT_EQ(pcd->GetSizeEx(&gFlashDeviceTokenSpaceGuid, 5), 3u);
  EXPECT_TRUE(machine.Ctx().diags.Empty());

  // The SKU can be chosen once. The second call is reported and token 40 keeps its SKU 2 value of
  // 100.
  pcd->SetSku(3);
  EXPECT_EQ(machine.Ctx().diags.Count("pcd-sku-set-twice"), 1u);
  EXPECT_EQ(pcd->Get32(40), 100u);
}

TEST(PcdDatabaseSku, UnknownSkuIsIgnoredAndReported) {
  sim::BoardConfig board;
  board.firmware_data.pcd.tokens = {Typed(std::nullopt, 40, PcdType::U32, 1)};
  sim::Machine machine(board);
  // No token on this board has a value for SKU 5, so the database stays on SKU 0 and reports the
  // request.
  machine.Pcd().PiProtocol()->SetSku(5);
  EXPECT_EQ(machine.Pcd().Sku(), 0u);
  EXPECT_EQ(machine.Ctx().diags.Count("pcd-unknown-sku"), 1u);
}

TEST_F(PcdDatabaseTest, EveryCallIsTracedWithItsResult) {
  // Starts the trace afresh so that the indexes below match the calls of this test one for one.
  machine_.Ctx().trace.Clear();
  pcd_->Get32(40);
  pi_->GetPtr(flash_, 7);
  // 9 is the last flash token, so this step fails; the trace must show the failed call too, with
  // next as 0 and its status.
  UINTN t = 9;
  pi_->GetNextToken(flash_, &t);
  pcd_->Set32(40, 8);
  // A space the system has no name for shows in its text form.
  const EFI_GUID unknown = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67}};
  pi_->Get32(&unknown, 1);
  const auto records = machine_.Ctx().trace.Select("pcd");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]->op, "Get32");
  EXPECT_EQ(records[0]->S("interface"), "PCD_PROTOCOL");
  EXPECT_EQ(records[0]->S("guid"), "default");
  EXPECT_EQ(records[0]->U("token"), 40u);
  EXPECT_EQ(records[0]->U("value"), 5u);
  EXPECT_EQ(records[1]->op, "GetPtr");
  EXPECT_EQ(records[1]->S("interface"), "EFI_PCD_PROTOCOL");
  EXPECT_EQ(records[1]->S("guid"), "gFlashDeviceTokenSpaceGuid");
  // This extra GetPtr comes after Select collected the five records, so it does not disturb their
  // count. The comparison relies on the value's address staying the same between calls.
  EXPECT_EQ(records[1]->U("pointer"), reinterpret_cast<uintptr_t>(pi_->GetPtr(flash_, 7)));
  EXPECT_EQ(records[2]->op, "GetNextToken");
  EXPECT_EQ(records[2]->U("next"), 0u);
  EXPECT_EQ(records[2]->U("status"), EFI_NOT_FOUND);
  EXPECT_EQ(records[3]->op, "Set32");
  EXPECT_EQ(records[3]->U("value"), 8u);
  EXPECT_EQ(records[3]->U("status"), EFI_SUCCESS);
  EXPECT_EQ(records[4]->S("interface"), "EFI_PCD_PROTOCOL");
  // The first two Data4 bytes, 9A and BC, form the fourth group of the text, and the other six
  // form the last.
  EXPECT_EQ(records[4]->S("guid"), "0BADF00D-1234-5678-9ABC-DEF001234567");
}

TEST_F(PcdDatabaseTest, InjectedFaultsFailTheWayTheMembersCan) {
  machine_.Ctx().trace.Clear();
  auto &faults = machine_.Ctx().faults;
  for (const char *point : {"pcd.Get32", "pcd.GetPtr", "pcd.GetSize", "pcd.Set64", "pcd.GetNextToken"})
    faults.Add({point, 0});
  // Members that return no status can show a fault just through their value: 0 here, then a null
  // pointer and a size of 0. Those that return a status give EFI_NOT_FOUND.
  EXPECT_EQ(pcd_->Get32(40), 0u);
  EXPECT_EQ(pi_->GetPtr(flash_, 5), nullptr);
  EXPECT_EQ(pi_->GetSize(flash_, 5), 0u);
  EXPECT_EQ(pi_->Set64(&gBootScriptPcdTokenSpaceGuid, 0x30000, 1), EFI_NOT_FOUND);
  // Without the fault, 5 would lead to 7. The token is cleared so that a caller looping on it
  // stops.
  UINTN t = 5;
  EXPECT_EQ(pi_->GetNextToken(flash_, &t), EFI_NOT_FOUND);
  EXPECT_EQ(t, 0u) << "a failed walk step still ends the walk";
  // The rules must go before the read-backs, or the Get32 on token 40 would fail again and hide
  // the stored value.
  faults.ClearRules();
  EXPECT_EQ(pi_->Get64(&gBootScriptPcdTokenSpaceGuid, 0x30000), 0u) << "the failed set changed nothing";
  EXPECT_EQ(pcd_->Get32(40), 5u);
  const auto records = machine_.Ctx().trace.Select("pcd");
  // Five faulted calls plus the two read-backs. Record 5 is the first call after ClearRules and so
  // carries no fault mark.
  ASSERT_EQ(records.size(), 7u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(records[i]->S("fault"), "injected") << records[i]->op;
  EXPECT_EQ(records[5]->S("fault"), "");
}

TEST_F(PcdDatabaseTest, CallsAfterExitBootServicesAreRefusedAndReported) {
  machine_.BootServices().PlatformExitBootServices();
  EXPECT_EQ(pcd_->Get32(40), 0u);
  EXPECT_NE(pi_->Set64(&gBootScriptPcdTokenSpaceGuid, 0x30000, 1), EFI_SUCCESS);
  // Value reads the database directly and is not refused after exit, which makes it possible to
  // see that the set stored nothing. The two diagnostics counted below belong to Get32 and Set64.
  EXPECT_EQ(machine_.Pcd().Value(&gBootScriptPcdTokenSpaceGuid, 0x30000), 0u);
  EXPECT_EQ(machine_.Ctx().diags.Count("pcd-after-exit"), 2u);
}

TEST(PcdDatabaseProtocols, BoardMayLeaveEitherInterfaceOut) {
  for (auto [pcd, pi] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
    sim::BoardConfig board;
    // The flags go into the board before the machine is built, since the protocols are installed
    // from that description. The pair with both present is covered by the fixture.
    board.firmware_data.pcd.pcd_protocol = pcd;
    board.firmware_data.pcd.efi_pcd_protocol = pi;
    sim::Machine machine(board);
    EXPECT_EQ(machine.BootServices().LocateInterface(&gPcdProtocolGuid) != nullptr, pcd);
    EXPECT_EQ(machine.BootServices().LocateInterface(&gEfiPcdProtocolGuid) != nullptr, pi);
  }
}

TEST(PcdConfigCheck, RefusesWhatTheDatabaseCannotHold) {
  // Takes its token by value and returns the changed copy, so a SKU entry can be written inline
  // around Typed or Ptr.
  auto sku = [](PcdTokenConfig t, uint64_t s) {
    t.sku = s;
    return t;
  };
  // A token list with the problem CheckPcdConfig must report: index is the position of the
  // offending entry in the list, and key names the field at fault.
  struct Case {
    std::vector<PcdTokenConfig> tokens;
    size_t index;
    std::string key;
  };
  // The value rows go just past each type's range: 0x100 for U8, 0x10000 for U16, 0x100000000 for
  // U32, 2 for Bool. Token 0 is refused, as 0 starts and ends a token walk. A SKU entry needs a
  // SKU 0 definition of the same type, and its bytes must fit that definition's maximum: three
  // bytes against 2 fail in the last row, though the entry itself allows 3.
  const Case cases[] = {
      {{Typed(std::nullopt, 0, PcdType::U32, 0)}, 0, "token"},
      {{Typed(std::nullopt, 1, PcdType::U8, 0x100)}, 0, "value"},
      {{Typed(std::nullopt, 1, PcdType::U16, 0x10000)}, 0, "value"},
      {{Typed(std::nullopt, 1, PcdType::U32, 0x100000000)}, 0, "value"},
      {{Typed(std::nullopt, 1, PcdType::Bool, 2)}, 0, "value"},
      {{Ptr(std::nullopt, 1, {1, 2, 3}, 2)}, 0, "max_size"},
      {{Typed(std::nullopt, 1, PcdType::U8, 0), Typed(std::nullopt, 1, PcdType::U8, 1)}, 1, "token"},
      {{sku(Typed(std::nullopt, 1, PcdType::U8, 0), 2)}, 0, "sku"},
      {{Typed(std::nullopt, 1, PcdType::U8, 0), sku(Typed(std::nullopt, 1, PcdType::U16, 0), 2)}, 1, "type"},
      {{Ptr(std::nullopt, 1, {1}, 2), sku(Ptr(std::nullopt, 1, {1, 2, 3}, 3), 2)}, 1, "bytes"},
  };
  for (const Case &c : cases) {
    auto problem = sim::CheckPcdConfig(c.tokens);
    // Stops the test before problem is dereferenced below.
    ASSERT_TRUE(problem.has_value()) << c.key;
    EXPECT_EQ(problem->index, c.index) << c.key;
    EXPECT_EQ(problem->key, c.key) << problem->message;
  }
  // The same number in two spaces, and a SKU value beside its definition, are fine.
  EXPECT_FALSE(sim::CheckPcdConfig({Typed(std::nullopt, 5, PcdType::U8, 0), Ptr(gFlashDeviceTokenSpaceGuid, 5, {}, 0),
                                    sku(Typed(std::nullopt, 5, PcdType::U8, 1), 1)}));
}

}  // namespace
