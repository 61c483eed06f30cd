// The boot script state block on boards: created or found at load, sealed once at DXE SMM
// ready-to-lock into three lock boxes, restored in place at S3 resume, and in an SMM image
// replaced by its SMRAM copy at SMM ready-to-lock. On a board with SMM, DXE SMM ready-to-lock
// brings SMM ready-to-lock first (the SMM foundation's notify), and the lock box handler, locked
// by then, refuses what a DXE image sends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Firmware/PcdDatabase.h"
#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "Library/BootScriptLib.h"
#include "Library/LockBoxLib.h"
#include "SmmModel/SmmTestBoards.h"

namespace {

using smmtest::Addr;
using smmtest::Board;
using smmtest::RunStep;

// 0x20 bytes of table: a recognisable pattern.
std::string TableHex() {
  std::string hex;
  for (int i = 0; i < 0x20; ++i) hex += fmt::format("{:02X}", 0x40 + i);
  return hex;
}

uint64_t StatePcd(sim::Machine &m, uint64_t token = PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN) {
  return m.Pcd().Value(&gBootScriptPcdTokenSpaceGuid, token).value_or(0);
}

BOOT_SCRIPT_TABLE_STATE *Block(uint64_t address) { return reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(address); }

std::vector<uint8_t> Bytes(uint64_t address, size_t n) {
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  return {p, p + n};
}

const sim::LockBox *Box(sim::Machine &m, const EFI_GUID &guid) { return m.Smm().LockBoxes()->Find(guid); }

size_t Records(sim::Machine &m, std::string_view channel, std::string_view op, std::string_view field = {},
               std::string_view value = {}) {
  size_t n = 0;
  for (const auto *r : smmtest::Records(m, channel, op))
    if (field.empty() || r->S(field) == value) ++n;
  return n;
}

// Without the SMM foundation (no SMM Base2), nothing locks the handler before the seal.
TEST(BootScript, ATableIsSealedOnceAndRestoredInPlaceAtResume) {
  sim::Machine m(Board("[smm]\nbase2 = false\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  const uint64_t state = StatePcd(m);
  ASSERT_NE(state, 0u);
  ASSERT_EQ(mBootScriptState, Block(state));
  RunStep(m, "boot-script-table", {{"table", TableHex()}});
  BOOT_SCRIPT_TABLE_STATE *block = Block(state);
  const uint64_t table = block->TableAddress;
  ASSERT_NE(table, 0u);
  ASSERT_EQ(block->ScriptLength, 0x20u);

  RunStep(m, "install-dxe-smm-ready-to-lock");
  std::vector<uint8_t> sealed = Bytes(table, 0x23);
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 0x20, sealed.end()), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  uint32_t total;
  std::memcpy(&total, reinterpret_cast<const void *>(table + 5), 4);
  EXPECT_EQ(total, 0x23u);
  EXPECT_EQ(block->ScriptLength, 0x20u) << "ScriptLength still counts the bytes before the terminating entry";
  EXPECT_EQ(block->Sealed, 1u);
  // Bytes 0-4 and 9-0x1F are the table as the module wrote it.
  for (size_t i : {0, 4, 9, 0x1F}) EXPECT_EQ(sealed[i], 0x40 + i) << i;

  const struct {
    const EFI_GUID *guid;
    uint64_t address;
    std::vector<uint8_t> data;
    uint64_t attributes;
  } boxes[] = {
      {&gBootScriptTableLockBoxGuid, table, sealed, LOCK_BOX_ATTR_RESTORE_IN_PLACE},
      {&gBootScriptTableCopyLockBoxGuid, table, sealed, 0},
      {&gBootScriptTableAddressLockBoxGuid, Addr(&block->TableAddress), Bytes(Addr(&block->TableAddress), 8),
       LOCK_BOX_ATTR_RESTORE_IN_PLACE},
  };
  ASSERT_EQ(m.Smm().LockBoxes()->Boxes().size(), 3u);
  for (const auto &b : boxes) {
    const sim::LockBox *box = Box(m, *b.guid);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->address, b.address);
    EXPECT_EQ(box->data, b.data);
    EXPECT_EQ(box->attributes, b.attributes);
  }

  // A second installation finds the block sealed and sends nothing.
  const uint64_t calls = m.Smm().Communication().Calls();
  RunStep(m, "install-dxe-smm-ready-to-lock");
  EXPECT_EQ(m.Smm().Communication().Calls(), calls);
  EXPECT_EQ(Records(m, "boot", "LocateProtocol", "protocol", "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"), 3u)
      << "creation signal, first and second installation";

  // The OS overwrote the table and the block while the machine slept.
  RunStep(m, "exit-boot-services");
  RunStep(m, "s3-resume", {{"clobber", "0xEE"}});
  EXPECT_EQ(Bytes(table, 0x23), sealed);
  EXPECT_EQ(block->TableAddress, table);
  EXPECT_EQ(Box(m, gBootScriptTableLockBoxGuid)->restores, 1u);
  EXPECT_EQ(Box(m, gBootScriptTableCopyLockBoxGuid)->restores, 0u) << "the copy is not restored in place";
  smmtest::ExpectNoDiagnostics(m);
}

TEST(BootScript, OnABoardWithSmmTheLockedHandlerRefusesTheSeal) {
  sim::Machine m(Board(""));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  RunStep(m, "boot-script-table", {{"table", TableHex()}});
  const uint64_t table = Block(StatePcd(m))->TableAddress;
  RunStep(m, "install-dxe-smm-ready-to-lock");
  // The foundation's notify ran first: SMM ready-to-lock, then the handler's lock, then the
  // driver's DXE notify with its five requests.
  const auto &records = m.Ctx().trace.Records();
  auto first = [&](std::string_view channel, std::string_view op) {
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].channel == channel && records[i].op == op) return i;
    return records.size();
  };
  EXPECT_LT(first("platform", "SmmInstallProtocol"), first("smmcomm", "Communicate"));
  EXPECT_EQ(Block(StatePcd(m))->Sealed, 1u) << "the seal counts as done";
  const auto &log = m.Smm().Communication().Log();
  ASSERT_EQ(log.size(), 5u);
  for (const auto &msg : log) {
    EFI_STATUS answer;
    std::memcpy(&answer, msg.returned.data() + 32, 8);
    EXPECT_EQ(answer, EFI_ACCESS_DENIED);
  }
  EXPECT_TRUE(m.Smm().LockBoxes()->Boxes().empty());
  EXPECT_EQ(m.Smm().LockBoxes()->RefusedLocked(), 5u);
  RunStep(m, "exit-boot-services");
  EXPECT_EQ(m.Smm().S3Resume(std::nullopt), 0u) << "nothing to restore the table at " << table << " from";
  smmtest::ExpectNoDiagnostics(m);
}

TEST(BootScript, TheSignalAtCreationLeavesTheNewBlockUntouched) {
  sim::Machine m(Board(""));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(Bytes(StatePcd(m), 16), std::vector<uint8_t>(16, 0));
  EXPECT_NE(mDxeSmmReadyToLockEvent, nullptr);
  EXPECT_EQ(Records(m, "boot", "LocateProtocol", "protocol", "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"), 1u);
  EXPECT_EQ(m.Smm().Communication().Calls(), 0u);
  // One ACPI NVS page below 4 GiB, asked for with AllocateMaxAddress.
  const auto pages = smmtest::Records(m, "boot", "AllocatePages");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->U("alloc_type"), uint64_t{AllocateMaxAddress});
  EXPECT_EQ(pages[0]->U("memory_type"), uint64_t{EfiACPIMemoryNVS});
  EXPECT_EQ(pages[0]->U("pages"), 1u);
  EXPECT_LT(StatePcd(m), 0x100000000ull);
}

TEST(BootScript, APublishedBlockIsTakenAsItIs) {
  sim::Machine m(Board("[boot_script.state]\ntable = \"" + TableHex() + "\"\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(Addr(mBootScriptState), m.Smm().PresetStateAddress());
  EXPECT_EQ(StatePcd(m), m.Smm().PresetStateAddress());
  EXPECT_EQ(Records(m, "boot", "AllocatePages"), 0u);
  EXPECT_EQ(Records(m, "boot", "RegisterProtocolNotify", "protocol", "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"), 0u);
  EXPECT_EQ(mDxeSmmReadyToLockEvent, nullptr);
  // Only the module that created the block seals it.
  RunStep(m, "install-dxe-smm-ready-to-lock");
  EXPECT_EQ(mBootScriptState->Sealed, 0u);
  EXPECT_EQ(m.Smm().Communication().Calls(), 0u);
}

TEST(BootScript, AlreadyLockedAtCreationSealsTheEmptyBlock) {
  sim::Machine m(Board("[smm]\nbase2 = false\n"));  // no foundation: the handler answers
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(m.BootServices().PlatformInstallProtocol(&handle, &gEfiDxeSmmReadyToLockProtocolGuid, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  BOOT_SCRIPT_TABLE_STATE *block = Block(StatePcd(m));
  EXPECT_EQ(block->Sealed, 1u);
  EXPECT_EQ(block->TableAddress, 0u);
  // The two table saves are refused by the client; the three other requests go out.
  const auto &log = m.Smm().Communication().Log();
  ASSERT_EQ(log.size(), 3u);
  const uint32_t commands[] = {LOCK_BOX_CMD_SET_ATTRIBUTES, LOCK_BOX_CMD_SAVE, LOCK_BOX_CMD_SET_ATTRIBUTES};
  const EFI_STATUS answers[] = {EFI_NOT_FOUND, EFI_SUCCESS, EFI_SUCCESS};
  for (size_t i = 0; i < 3; ++i) {
    uint32_t command;
    EFI_STATUS answer;
    std::memcpy(&command, log[i].sent.data() + 24, 4);
    std::memcpy(&answer, log[i].returned.data() + 32, 8);
    EXPECT_EQ(command, commands[i]) << i;
    EXPECT_EQ(answer, answers[i]) << i;
  }
  ASSERT_EQ(m.Smm().LockBoxes()->Boxes().size(), 1u);
  const sim::LockBox *address = Box(m, gBootScriptTableAddressLockBoxGuid);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->data, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(address->attributes, LOCK_BOX_ATTR_RESTORE_IN_PLACE);
}

TEST(BootScript, NoPageForTheBlockLeavesNothingBehind) {
  sim::BoardConfig board = Board("[smm]\nin_smm = true\n");
  board.faults.push_back({"boot.AllocatePages", 0});
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(StatePcd(m), 0u);
  EXPECT_EQ(mBootScriptState, nullptr);
  EXPECT_EQ(mDxeSmmReadyToLockEvent, nullptr);
  EXPECT_EQ(Records(m, "smm", "SmmAllocatePool"), 0u) << "the SMM steps are skipped";
  EXPECT_EQ(BootScriptInit(m.BootServices().ImageHandle(), m.BootServices().SystemTable()), EFI_OUT_OF_RESOURCES);
}

// ---------------------------------------------------------------------------------------------
// SMM images

TEST(BootScriptSmm, TheSmramCopyIsMadeAndSwitchedTo) {
  const struct {
    const char *name;
    bool preset;      // an earlier module created the block (this one creates no event)
    bool dxe_locked;  // DXE SMM ready-to-lock, which brings SMM ready-to-lock; else SMM ready-to-lock alone
    uint8_t sealed;   // Sealed in the copy
    size_t requests;  // lock box requests sent during the step, all taken (they come from SMM)
  } cases[] = {
      // The SMM notify runs before this module's own DXE notify, and seals.
      {"this module created the block", false, true, 1, 5},
      {"an earlier module created the block", true, true, 1, 5},
      {"SMM ready-to-lock alone: never sealed", true, false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string toml = "[smm]\nin_smm = true\n";
    if (c.preset) toml += "[boot_script.state]\ntable = \"" + TableHex() + "\"\n";
    sim::Machine m(Board(toml));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    if (!c.preset) RunStep(m, "boot-script-table", {{"table", TableHex()}});
    const uint64_t state = StatePcd(m);
    const uint64_t copy = StatePcd(m, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN);
    ASSERT_TRUE(m.Smm().Smm().SmramContains(copy, 16));
    ASSERT_EQ(Addr(mBootScriptSmmState), copy);
    EXPECT_EQ(Addr(mBootScriptState), state) << "the boot-time block until SMM ready-to-lock";
    EXPECT_EQ(m.Smm().Smm().NotifyCount(&gEfiSmmReadyToLockProtocolGuid), 1u);

    const uint64_t calls = m.Smm().Communication().Calls();
    RunStep(m, c.dxe_locked ? "install-dxe-smm-ready-to-lock" : "install-smm-ready-to-lock");
    EXPECT_EQ(m.Smm().Communication().Calls() - calls, c.requests);
    EXPECT_EQ(m.Smm().LockBoxes()->Boxes().size(), c.requests == 0 ? 0u : 3u);
    EXPECT_EQ(m.Smm().LockBoxes()->RefusedLocked(), 0u);
    EXPECT_EQ(Addr(mBootScriptState), copy);
    BOOT_SCRIPT_TABLE_STATE expected = *Block(state);
    EXPECT_EQ(expected.Sealed, c.sealed);
    expected.SmmOwned = 1;
    EXPECT_EQ(Bytes(copy, 16), Bytes(Addr(&expected), 16));
    EXPECT_EQ(Block(state)->SmmOwned, 0u) << "the boot-time block is not the one owned";

    // A repeated notification returns at once.
    const size_t records = m.Ctx().trace.Records().size();
    RunStep(m, "install-smm-ready-to-lock");
    const auto &all = m.Ctx().trace.Records();
    for (size_t i = records; i < all.size(); ++i)
      EXPECT_TRUE(all[i].channel == "platform") << all[i].channel << " " << all[i].ToString();
    smmtest::ExpectNoDiagnostics(m);
  }
}

TEST(BootScriptSmm, ACopyThatNamesATableIsKept) {
  sim::Machine m(Board("[smm]\nin_smm = true\n[boot_script.smm_state]\ntable = \"" + TableHex() + "\"\nsealed = 1\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  const uint64_t copy = m.Smm().PresetSmmStateAddress();
  ASSERT_EQ(Addr(mBootScriptSmmState), copy);
  EXPECT_EQ(Records(m, "smm", "SmmAllocatePool"), 0u);
  const std::vector<uint8_t> before = Bytes(copy, 16);
  RunStep(m, "install-smm-ready-to-lock");
  EXPECT_EQ(Addr(mBootScriptState), copy);
  std::vector<uint8_t> expected = before;
  expected[15] = 1;  // SmmOwned
  EXPECT_EQ(Bytes(copy, 16), expected);
}

TEST(BootScriptSmm, FailuresOnTheSmmSideLeaveTheBootTimePartInPlace) {
  // Occurrences count from the machine's start: the registration client asks InSmm first, the
  // SPI controller asks GetSmstLocation and registers its notify after the boot script.
  const struct {
    const char *fault;
    uint64_t occurrence;
    bool copy_made;
    bool notify_registered;
  } cases[] = {
      {"smm.InSmm", 2, false, false},
      {"smm.GetSmstLocation", 1, false, false},
      {"smm.SmmAllocatePool", 0, false, false},
      {"smm.SmmRegisterProtocolNotify", 1, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    sim::BoardConfig board = Board("[smm]\nin_smm = true\n");
    board.faults.push_back({c.fault, c.occurrence});
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_NE(StatePcd(m), 0u);
    EXPECT_EQ(Addr(mBootScriptState), StatePcd(m));
    EXPECT_NE(mDxeSmmReadyToLockEvent, nullptr);
    EXPECT_EQ(StatePcd(m, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN) != 0, c.copy_made);
    EXPECT_EQ(mBootScriptSmmState != nullptr, c.copy_made);
    EXPECT_EQ(m.Smm().Smm().NotifyCount(&gEfiSmmReadyToLockProtocolGuid), c.notify_registered ? 1u : 0u);
    RunStep(m, "install-smm-ready-to-lock");
    EXPECT_EQ(Addr(mBootScriptState), StatePcd(m)) << "never switched";
  }
}

TEST(BootScriptSmm, NoSmramPoolIsOutOfResources) {
  sim::BoardConfig board = Board("[smm]\nin_smm = true\n");
  board.faults.push_back({"smm.SmmAllocatePool", 0});
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(BootScriptInit(m.BootServices().ImageHandle(), m.BootServices().SystemTable()), EFI_OUT_OF_RESOURCES);
}

}  // namespace
