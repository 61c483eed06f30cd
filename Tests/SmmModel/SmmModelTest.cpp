// The SMM model as SMM drivers use it: SMM Base2, the SMST with every member present, SMRAM
// pool, the SMM protocol database and its notifies.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "Firmware/SmramPool.h"
#include "Firmware/GuidNames.h"
#include "Firmware/LowMemory.h"
#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "SmmTestBoards.h"

namespace {

using smmtest::Addr;
using smmtest::Board;

// Bitwise CRC-32 in its reflected form, as UEFI table headers use it: the register starts as all
// ones and is inverted at the end. It gives the test a value computed apart from the model. Empty
// input yields 0.
uint32_t Crc32(const void *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    // Shifts one bit out and folds in the polynomial when that bit was 1. Both uses of crc read
    // the old value: 1 becomes 0 ^ 0xEDB88320, while 2 simply becomes 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

// Checks the table's place, header and CRC, then walks the function members by offset so that an
// empty slot is reported with its position.
TEST(SmmModel, TheSmstIsCompleteAndLivesInSmram) {
  sim::Machine m(Board("[smm]\nin_smm = true\n"));
  sim::SmmModel &smm = m.Smm().Smm();
  EFI_SMM_SYSTEM_TABLE2 *smst = smm.Smst();
  EXPECT_TRUE(smm.SmramContains(Addr(smst), sizeof(*smst)));
  EXPECT_EQ(smst->Hdr.Signature, SMM_SMST_SIGNATURE);
  EXPECT_EQ(smst->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE2));
  EFI_SMM_SYSTEM_TABLE2 copy = *smst;
  // The checksum is defined with its own field as zero. Working on a copy leaves the live table
  // unchanged, and the sum covers the whole structure, as HeaderSize says.
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(smst->Hdr.CRC32, Crc32(&copy, sizeof(copy)));
  EXPECT_EQ(smst->NumberOfCpus, 1u);
  EXPECT_EQ(smst->CurrentlyExecutingCpu, 0u);
  EXPECT_NE(smst->CpuSaveStateSize, nullptr);
  EXPECT_NE(smst->CpuSaveState, nullptr);
  // Every function member is set.
  const size_t members[] = {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 0,
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 8,
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 16,
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 24,
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister),
                            offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister)};
  for (size_t off : members) {
    void *fn;
    // Copies the pointer's bytes out, which avoids a cast for each function type. This relies on
    // function pointers being as large as void *, and the SmmIo offsets in steps of 8 rely on
    // 64-bit pointers.
    std::memcpy(&fn, reinterpret_cast<const uint8_t *>(smst) + off, sizeof(fn));
    EXPECT_NE(fn, nullptr) << "member at " << off;
  }
}

// The calls are made while the array is being initialised, so every status and diagnostic exists
// before the loop starts. The loop only compares results.
TEST(SmmModel, UnimplementedMembersAnswerUnsupportedAndSaySo) {
  sim::Machine m(Board("[smm]\nin_smm = true\n"));
  EFI_SMM_SYSTEM_TABLE2 *smst = m.Smm().Smm().Smst();
  UINT8 buffer[8] = {};
  EFI_PHYSICAL_ADDRESS pages = 0;
  UINTN size = sizeof(buffer);
  EFI_HANDLE handle = nullptr;
  const struct {
    const char *name;
    EFI_STATUS status;
  } calls[] = {
      {"SmmInstallConfigurationTable", smst->SmmInstallConfigurationTable(smst, &gTscFrequencyTableGuid, buffer, 8)},
      {"SmmIo.Mem.Read", smst->SmmIo.Mem.Read(&smst->SmmIo, SMM_IO_UINT8, 0, 1, buffer)},
      {"SmmIo.Mem.Write", smst->SmmIo.Mem.Write(&smst->SmmIo, SMM_IO_UINT8, 0, 1, buffer)},
      {"SmmIo.Io.Read", smst->SmmIo.Io.Read(&smst->SmmIo, SMM_IO_UINT8, 0x80, 1, buffer)},
      {"SmmIo.Io.Write", smst->SmmIo.Io.Write(&smst->SmmIo, SMM_IO_UINT8, 0x80, 1, buffer)},
      {"SmmAllocatePages", smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pages)},
      {"SmmFreePages", smst->SmmFreePages(pages, 1)},
      {"SmmLocateHandle", smst->SmmLocateHandle(AllHandles, nullptr, nullptr, &size, &handle)},
      {"SmiManage", smst->SmiManage(&gLockBoxMessageGuid, nullptr, buffer, &size)},
      {"SmiHandlerRegister", smst->SmiHandlerRegister(nullptr, &gLockBoxMessageGuid, &handle)},
      {"SmiHandlerUnRegister", smst->SmiHandlerUnRegister(handle)},
  };
  for (const auto &c : calls) EXPECT_EQ(c.status, EFI_UNSUPPORTED) << c.name;
  // Eleven calls must leave exactly eleven diagnostics, one for each. The count is taken before
  // SmmStartupThisAp is called, which answers with a different status.
  EXPECT_EQ(m.Ctx().diags.Count("smm-unimplemented"), std::size(calls));
  // One processor: nothing to start.
  EXPECT_EQ(smst->SmmStartupThisAp(nullptr, 1, nullptr), EFI_INVALID_PARAMETER);
}

// Runs the same questions inside and outside SMM, then on a board without the protocol.
TEST(SmmModel, Base2AnswersWhatTheBoardSays) {
  for (bool in_smm : {false, true}) {
    SCOPED_TRACE(in_smm);
    sim::Machine m(Board(in_smm ? "[smm]\nin_smm = true\n" : ""));
    EFI_SMM_BASE2_PROTOCOL *base2 = m.Smm().Smm().Base2();
    EXPECT_EQ(m.BootServices().LocateInterface(&gEfiSmmBase2ProtocolGuid), base2);
    // 2 is neither TRUE nor FALSE, so an InSmm that returned success without writing its answer
    // would fail the next check.
    BOOLEAN answer = 2;
    EXPECT_EQ(base2->InSmm(base2, &answer), EFI_SUCCESS);
    EXPECT_EQ(answer, in_smm ? TRUE : FALSE);
    EXPECT_EQ(base2->InSmm(base2, nullptr), EFI_INVALID_PARAMETER);
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    // Outside SMM the table's address is withheld, and the output has to stay null.
    EXPECT_EQ(base2->GetSmstLocation(base2, &smst), in_smm ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(smst, in_smm ? m.Smm().Smm().Smst() : nullptr);
    // Holds in both rounds, so the null check comes before the EFI_UNSUPPORTED answer given
    // outside SMM.
    EXPECT_EQ(base2->GetSmstLocation(base2, nullptr), EFI_INVALID_PARAMETER);
  }
  sim::Machine none(Board("[smm]\nbase2 = false\n"));
  EXPECT_EQ(none.BootServices().LocateInterface(&gEfiSmmBase2ProtocolGuid), nullptr);
}

// Uses the small SMRAM size of 0x1000 bytes so that exhaustion is easy to reach.
TEST(SmmModel, SmramPool) {
  sim::Machine m(Board("[smm]\nin_smm = true\nsmram_size = 0x1000\n"));
  sim::SmmModel &smm = m.Smm().Smm();
  EFI_SMM_SYSTEM_TABLE2 *smst = smm.Smst();
  VOID *a = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &a), EFI_SUCCESS);
  EXPECT_TRUE(smm.SmramContains(Addr(a), 16));
  // The refused call gets the address of a, which still holds the first block. It must leave a
  // alone, or the SmmFreePool below would be given the wrong pointer.
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 16, &a), EFI_INVALID_PARAMETER) << "SMRAM pool types only";
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesCode, 16, nullptr), EFI_INVALID_PARAMETER);
  VOID *big = nullptr;
  // With 16 bytes already taken, another 0x1000 cannot fit into 0x1000 bytes of SMRAM.
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesCode, 0x1000, &big), EFI_OUT_OF_RESOURCES) << "one page of SMRAM";
  // Taken as a baseline, so the test asserts only the drop of 16 and does not depend on what else
  // is allocated.
  const uint64_t in_use = smm.SmramPoolBytesInUse();
  EXPECT_EQ(smst->SmmFreePool(a), EFI_SUCCESS);
  EXPECT_EQ(smm.SmramPoolBytesInUse(), in_use - 16);
  // A second free of the same block is refused and reported. The count of 1 also shows that the
  // first free raised no such diagnostic.
  EXPECT_EQ(smst->SmmFreePool(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Ctx().diags.Count("smram-free-unknown"), 1u);
}

// First fit in 16-byte granules: a freed block's room goes to the next request that fits in it,
// a larger one goes past the live blocks, and only a block's start frees it.
TEST(SmmModel, SmramPoolPlacesFirstFit) {
  constexpr uint64_t kBase = 0x1000;
  sim::SmramPool pool;
  pool.Reset(kBase, 0x80);
  struct Step {
    enum { Allocate, Free } op;
    uint64_t arg;                     // bytes to allocate, or the offset to free
    std::optional<uint64_t> expect;   // offset handed out; for a free, whether it succeeds (1) or not (0)
  };
  const Step steps[] = {
      {Step::Allocate, 16, 0x00}, {Step::Allocate, 20, 0x10}, {Step::Allocate, 0, 0x30},
      {Step::Free, 0x18, 0},      {Step::Free, 0x10, 1},      {Step::Free, 0x10, 0},
      {Step::Allocate, 40, 0x40}, {Step::Allocate, 16, 0x10}, {Step::Allocate, 16, 0x20},
      {Step::Allocate, 16, 0x70}, {Step::Allocate, 1, std::nullopt},
  };
  for (const Step &s : steps) {
    if (s.op == Step::Allocate) {
      const auto at = pool.Allocate(s.arg);
      EXPECT_EQ(at ? std::optional<uint64_t>(*at - kBase) : std::nullopt, s.expect) << "allocate " << s.arg;
    } else {
      EXPECT_EQ(pool.Free(kBase + s.arg), *s.expect == 1) << "free +0x" << std::hex << s.arg;
    }
  }
  EXPECT_EQ(pool.Count(), 6u);
  EXPECT_EQ(pool.InUse(), 16u + 1 + 40 + 16 + 16 + 16);
  EXPECT_EQ(pool.HighWater(), kBase + 0x80);
}

// Notify functions record what they were called with.
struct NotifyCall {
  // 1 for NotifyA and 2 for NotifyB, which lets the test read the calling order from g_calls.
  int which;
  // Held by value, so a record stays readable after the notify has returned.
  EFI_GUID protocol;
  void *iface;
  EFI_HANDLE handle;
};
// Shared by both notifies, since their signature has no context argument to carry a log. A test
// has to clear it before counting calls.
std::vector<NotifyCall> g_calls;
EFI_STATUS EFIAPI NotifyA(CONST EFI_GUID *p, VOID *i, EFI_HANDLE h) {
  g_calls.push_back({1, *p, i, h});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NotifyB(CONST EFI_GUID *p, VOID *i, EFI_HANDLE h) {
  g_calls.push_back({2, *p, i, h});
  return EFI_SUCCESS;
}

// The addresses of early, first and second serve only as distinct interface pointers. The order of
// steps matters: one install before registration, one after it, and one after NotifyA is
// cancelled.
TEST(SmmModel, ProtocolNotifiesRunOnInstallInRegistrationOrder) {
  g_calls.clear();
  sim::Machine m(Board("[smm]\nin_smm = true\n"));
  EFI_SMM_SYSTEM_TABLE2 *smst = m.Smm().Smm().Smst();
  int early = 0, first = 0, second = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, (EFI_GUID *)&gSpiSmmProtocolGuid, EFI_NATIVE_INTERFACE, &early),
            EFI_SUCCESS);
  VOID *reg_a = nullptr, *reg_b = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gSpiSmmProtocolGuid, NotifyA, &reg_a), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gSpiSmmProtocolGuid, NotifyB, &reg_b), EFI_SUCCESS);
  EXPECT_TRUE(g_calls.empty()) << "registering does not report what is installed already";

  EFI_HANDLE h1 = nullptr;
  // The null handle asks for a new one, and the notify must receive the handle that ends up in h1.
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h1, (EFI_GUID *)&gSpiSmmProtocolGuid, EFI_NATIVE_INTERFACE, &first),
            EFI_SUCCESS);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].which, 1);
  EXPECT_EQ(g_calls[1].which, 2);
  EXPECT_TRUE(sim::GuidEquals(g_calls[0].protocol, gSpiSmmProtocolGuid));
  EXPECT_EQ(g_calls[0].iface, &first);
  EXPECT_EQ(g_calls[0].handle, h1);

  // A registration hands out each new install once.
  VOID *found = nullptr;
  // reg_a yields &first and skips &early, which was installed before the registration existed. The
  // next call with reg_a finds nothing left.
  EXPECT_EQ(smst->SmmLocateProtocol((EFI_GUID *)&gSpiSmmProtocolGuid, reg_a, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(smst->SmmLocateProtocol((EFI_GUID *)&gSpiSmmProtocolGuid, reg_a, &found), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmmLocateProtocol((EFI_GUID *)&gSpiSmmProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &early) << "without a registration: the first instance";

  // Cancelled registrations stay quiet; installing twice on one handle is refused.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gSpiSmmProtocolGuid, nullptr, &reg_a), EFI_SUCCESS);
  // Drops the two earlier records, so the single call expected below can only come from the next
  // install.
  g_calls.clear();
  EFI_HANDLE h2 = nullptr;
  // The platform's own install path has to run the notifies as well. Only NotifyB is left, because
  // registering a null function cancelled NotifyA.
  ASSERT_EQ(m.Smm().Smm().PlatformInstallProtocol(&h2, &gSpiSmmProtocolGuid, &second), EFI_SUCCESS);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].which, 2);
  // h2 already carries this protocol, so even the same interface pointer is turned down.
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&h2, (EFI_GUID *)&gSpiSmmProtocolGuid, EFI_NATIVE_INTERFACE, &second),
            EFI_INVALID_PARAMETER);
  // The refused install and the empty lookup are ordinary answers, so they must not leave
  // diagnostics behind.
  smmtest::ExpectNoDiagnostics(m);
}

// Each missing argument has its own diagnostic code beside the shared EFI_INVALID_PARAMETER.
TEST(SmmModel, NotifyRegistrationNeedsAKeyAndAGuid) {
  sim::Machine m(Board("[smm]\nin_smm = true\n"));
  EFI_SMM_SYSTEM_TABLE2 *smst = m.Smm().Smm().Smst();
  VOID *reg = nullptr;
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gSpiSmmProtocolGuid, NotifyA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Ctx().diags.Count("smm-notify-no-registration"), 1u);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(nullptr, NotifyA, &reg), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Ctx().diags.Count("smm-notify-null-guid"), 1u);
  // The first call named a valid GUID and function, so this shows that a refused registration is
  // not kept.
  EXPECT_EQ(m.Smm().Smm().NotifyCount(&gSpiSmmProtocolGuid), 0u);
}

// Needs no install call: the protocol named on the board is present as soon as the machine is
// built, with its interface in SMRAM.
TEST(SmmModel, BoardProtocolsAreInTheSmmDatabaseAtStart) {
  sim::Machine m(Board("[smm]\nin_smm = true\nprotocols = [\"SPI_SMM_PROTOCOL\"]\n"));
  EXPECT_TRUE(m.Smm().Smm().Installed(&gSpiSmmProtocolGuid));
  EXPECT_TRUE(m.Smm().Smm().SmramContains(Addr(m.Smm().Smm().LocateInterface(&gSpiSmmProtocolGuid))));
  EXPECT_EQ(m.BootServices().LocateInterface(&gSpiSmmProtocolGuid), nullptr) << "not in the DXE database";
}

}  // namespace
