// The image entry with the test build's settings: a required revision, the unload function, and
// module state hooks that make the module entry or the unload hooks fail.
#include <gtest/gtest.h>

#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "EdidBoards.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Guids.h"
#include "Library/ServiceTablesLib.h"

namespace {

// The build must define this as neither 0 nor the largest 32-bit value, because the revision test
// also loads with one less and one more. From 0, one less would wrap to 0xFFFFFFFF and be
// accepted.
constexpr uint32_t kRequired = EDID_TEST_REQUIRED_UEFI_REVISION;

sim::BoardConfig BoardWithRevision(uint32_t revision) {
  sim::BoardConfig board = test::GraphicsBoard();
  board.image.system_table_revision = revision;
  return board;
}

TEST(DriverTestBuild, RevisionTest) {
  ASSERT_EQ(mRequiredUefiRevision, kRequired);
  struct Case {
    uint32_t revision;
    EFI_STATUS expected;
  } cases[] = {
      {kRequired, EFI_SUCCESS},
      {kRequired + 1, EFI_SUCCESS},
      {kRequired - 1, EFI_INCOMPATIBLE_VERSION},
      {0, EFI_INCOMPATIBLE_VERSION},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.revision);
    sim::Machine machine(BoardWithRevision(c.revision));
    // A revision equal to the required one is enough; only a lower one is refused, and then the
    // load returns EFI_INCOMPATIBLE_VERSION.
    ASSERT_EQ(machine.Load(_ModuleEntryPoint), c.expected);
    bool refused = c.expected == EFI_INCOMPATIBLE_VERSION;
    EXPECT_EQ(machine.State(), refused ? sim::Lifecycle::Refused : sim::Lifecycle::Resident);
    // Refused before any constructor: no global set, nothing installed, no unload function.
    EXPECT_EQ(gBootServices == nullptr, refused);
    // The first two cases set these globals, so finding them null in the later two also relies on
    // each load starting with fresh module state.
    EXPECT_EQ(gSystemTable == nullptr, refused);
    EXPECT_EQ(gDriverImageHandle == nullptr, refused);
    EXPECT_EQ(machine.BootServices().HandlesWith(&gEfiEdidOverrideProtocolGuid).size(), refused ? 0u : 1u);
    EXPECT_EQ(machine.BootServices().LoadedImage()->Unload == &DriverImageUnload, !refused);
    // No destructor may run in either outcome: an accepted image stays resident, and a refused one
    // has run no constructor that would need undoing.
    EXPECT_EQ(mTestDestructorListRuns, 0u);
  }
}

TEST(DriverTestBuild, UnloadRunsTheDestructorsOnce) {
  sim::Machine machine(test::GraphicsBoard());
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  // The function is taken from the loaded-image interface, the place where firmware finds it, so
  // the test covers its registration as well as its effect.
  EFI_IMAGE_UNLOAD unload = machine.BootServices().LoadedImage()->Unload;
  ASSERT_EQ(unload, &DriverImageUnload);
  EXPECT_EQ(mTestDestructorListRuns, 0u) << "a resident image runs no destructors";
  EXPECT_EQ(unload(machine.BootServices().ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(mTestDestructorListRuns, 1u);
}

TEST(DriverTestBuild, FailingUnloadHookKeepsTheDestructors) {
  sim::Machine machine(test::GraphicsBoard());
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  // The status must be set after Load, which resets module state and would wipe an earlier
  // assignment.
  mTestUnloadHookStatus = EFI_ACCESS_DENIED;
  // The hook's status is returned unchanged, and the hook comes before the destructors: when it
  // refuses, the image stays loaded and still needs what the constructors set up.
  EXPECT_EQ(DriverImageUnload(machine.BootServices().ImageHandle()), EFI_ACCESS_DENIED);
  EXPECT_EQ(mTestDestructorListRuns, 0u);
}

// The image handle has no loaded-image interface: the unload function cannot be installed, and
// the entry point goes on without it.
TEST(DriverTestBuild, NoLoadedImageInterface) {
  sim::BoardConfig board = test::GraphicsBoard();
  board.image.has_loaded_image = false;
  sim::Machine machine(board);
  ASSERT_EQ(machine.BootServices().LoadedImage(), nullptr);
  EXPECT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(machine.State(), sim::Lifecycle::Resident);
  EXPECT_EQ(machine.BootServices().HandlesWith(&gEfiEdidOverrideProtocolGuid).size(), 1u);
}

// Load gets this function in place of the real entry point, which it then calls itself, so the
// failing status is in place before the module entry is reached.
EFI_STATUS EFIAPI FailingModuleEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  mTestDriverEntryStatus = EFI_DEVICE_ERROR;  // module state is fresh here: set it inside the load
  return _ModuleEntryPoint(image, system_table);
}

TEST(DriverTestBuild, FailedModuleEntryRunsTheDestructorsOnce) {
  sim::Machine machine(test::GraphicsBoard());
  EXPECT_EQ(machine.Load(FailingModuleEntry), EFI_DEVICE_ERROR);
  // The state is TornDown, not Refused: the revision was accepted and the constructors ran, so the
  // failure has to be followed by the destructors, exactly once.
  EXPECT_EQ(machine.State(), sim::Lifecycle::TornDown);
  EXPECT_EQ(mTestDestructorListRuns, 1u);
  EXPECT_TRUE(machine.BootServices().HandlesWith(&gEfiEdidOverrideProtocolGuid).empty());
}

TEST(DriverTestBuild, FailedInstallationRunsNoDestructors) {
  sim::BoardConfig board = test::GraphicsBoard();
  const sim::FaultRule rule{"boot.InstallMultipleProtocolInterfaces", 0};
  board.faults.push_back(rule);
  sim::Machine machine(board);
  EXPECT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  // A failed protocol installation is not a failed module entry. It is swallowed, the image stays
  // resident, and so nothing is torn down.
  EXPECT_EQ(mTestDestructorListRuns, 0u);
  EXPECT_EQ(machine.State(), sim::Lifecycle::Resident);
}

// Checks module state as the entry point finds it on the second load.
EFI_STATUS EFIAPI EntryCheckingFreshState(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  // These checks have to run inside the load, after the state was reset and before the real entry
  // point fills the globals again.
  EXPECT_EQ(gBootServices, nullptr);
  EXPECT_EQ(gSystemTable, nullptr);
  EXPECT_EQ(gDriverImageHandle, nullptr);
  EXPECT_EQ(gRuntimeServices, nullptr);
  // This pointer is not null in its load-time state, so clearing the module's variables would not
  // be enough: their initial values have to be restored.
  EXPECT_EQ(mEdidOverrideProtocol.GetEdid, &EdidOverrideGetEdid);
  EXPECT_EQ(mTestDriverEntryStatus, EFI_SUCCESS);
  EXPECT_EQ(mTestUnloadHookStatus, EFI_SUCCESS);
  EXPECT_EQ(mTestDestructorListRuns, 0u);
  return _ModuleEntryPoint(image, system_table);
}

TEST(DriverTestBuild, SecondLoadStartsFromLoadTimeState) {
  {
    // The inner block ends the first machine's life before the second one is built.
    sim::Machine first(test::GraphicsBoard(test::PanelRecord()));
    ASSERT_EQ(first.Load(_ModuleEntryPoint), EFI_SUCCESS);
    // This call also installs the protocol on the first machine's panel, which gives the zero
    // install count on the second machine its meaning.
    ASSERT_EQ(sim::PlatformGetEdid(first, "panel").status, EFI_SUCCESS);
    ASSERT_EQ(DriverImageUnload(first.BootServices().ImageHandle()), EFI_SUCCESS);
    // Whatever else the first boot left behind.
    mTestDriverEntryStatus = EFI_DEVICE_ERROR;
    // Each value left behind here differs from what EntryCheckingFreshState expects, so a variable
    // that is not reset makes the second load report it.
    mTestUnloadHookStatus = EFI_ABORTED;
    mEdidOverrideProtocol.GetEdid = nullptr;
  }
  sim::Machine second(test::GraphicsBoard(test::PanelRecord()));
  ASSERT_EQ(second.Load(EntryCheckingFreshState), EFI_SUCCESS);
  EXPECT_EQ(gBootServices, second.BootServices().Table());
  EFI_HANDLE panel = second.Edid().FindChild("panel")->handle;
  EXPECT_EQ(second.BootServices().InstallCount(panel, &gEfiEdidOverrideProtocolGuid), 0u);
  sim::GetEdidResult r = sim::PlatformGetEdid(second, "panel");
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.edid, second.Edid().GetRecord()->edid);
  EXPECT_EQ(second.BootServices().InstallCount(panel, &gEfiEdidOverrideProtocolGuid), 1u);
}

}  // namespace
