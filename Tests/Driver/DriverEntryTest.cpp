// The image entry in this configuration: no revision test, no unload function, the protocol on
// a handle of its own, and success whatever the installation did.
#include <gtest/gtest.h>

#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "EdidBoards.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Guids.h"
#include "Library/ServiceTablesLib.h"

namespace {

TEST(DriverEntry, SettingsOfThisConfiguration) {
  // The other tests in this file depend on these two zeros: the first lets every table revision
  // pass, the second makes the entry point leave the image's Unload field alone.
  EXPECT_EQ(mRequiredUefiRevision, 0u);
  EXPECT_EQ(mUnloadSupported, 0u);
}

TEST(DriverEntry, PublishesProtocolOnNewHandleAndStaysResident) {
  sim::Machine machine(test::GraphicsBoard());
  // The field is read before the load so that the check at the end can compare it with what was
  // there, without assuming that it starts as null.
  EFI_IMAGE_UNLOAD unload_before = machine.BootServices().LoadedImage()->Unload;
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(machine.State(), sim::Lifecycle::Resident);

  EXPECT_EQ(gDriverImageHandle, machine.BootServices().ImageHandle());
  EXPECT_EQ(gSystemTable, machine.BootServices().SystemTable());
  EXPECT_EQ(gBootServices, machine.BootServices().Table());
  EXPECT_EQ(gRuntimeServices, machine.BootServices().SystemTable()->RuntimeServices);

  auto handles = machine.BootServices().HandlesWith(&gEfiEdidOverrideProtocolGuid);
  ASSERT_EQ(handles.size(), 1u);
  // The entry point asks for a new handle, so the protocol must not end up on the image handle.
  EXPECT_NE(handles[0], machine.BootServices().ImageHandle());
  EXPECT_EQ(machine.BootServices().HandleInterface(handles[0], &gEfiEdidOverrideProtocolGuid), &mEdidOverrideProtocol);
  EXPECT_EQ(mEdidOverrideProtocol.GetEdid, &EdidOverrideGetEdid);
  EXPECT_EQ(machine.BootServices().LoadedImage()->Unload, unload_before) << "no unload function is installed";
}

TEST(DriverEntry, AnyRevisionPassesWithoutRequirement) {
  // The values run from the lowest to the highest 32-bit number, with 1.10 in between, written as
  // major << 16 | minor. With a requirement of 0 no unsigned revision can be too low.
  for (uint32_t revision : {0u, 1u, (1u << 16) | 10u, 0xFFFFFFFFu}) {
    sim::BoardConfig board = test::GraphicsBoard();
    board.image.system_table_revision = revision;
    sim::Machine machine(board);
    EXPECT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS) << revision;
  }
}

TEST(DriverEntry, FailedInstallationStillSucceeds) {
  sim::BoardConfig board = test::GraphicsBoard();
  // The rule goes into the board before the machine is built, so that it is already in force when
  // the entry point installs its protocol.
  const sim::FaultRule rule{"boot.InstallMultipleProtocolInterfaces", 0};
  board.faults.push_back(rule);
  sim::Machine machine(board);
  // The installation's error is not passed on, so success from the entry point does not prove that
  // the protocol exists.
  EXPECT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(machine.State(), sim::Lifecycle::Resident);
  EXPECT_TRUE(machine.BootServices().HandlesWith(&gEfiEdidOverrideProtocolGuid).empty());
  // A graphics driver finds no protocol to call.
  EXPECT_FALSE(sim::PlatformGetEdid(machine, "panel").protocol_found);
}

}  // namespace
