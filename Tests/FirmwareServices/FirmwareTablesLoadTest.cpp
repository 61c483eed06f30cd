// The firmware-data constructors in the driver's constructor list: what they leave behind after
// a load, and where their calls fall among the other constructors' calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "Board/Machine.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Firmware/DxeServices.h"
#include "Firmware/HiiInstances.h"
#include "Firmware/HobList.h"
#include "Guids.h"
#include "Library/FirmwareTablesLib.h"

namespace {

// Loads the whole driver on simulated boards and checks what its firmware-data constructors leave
// in the globals and in the trace. This helper picks out the HII protocol lookups, and the first
// test uses their positions in the trace to prove the constructor order. The other two tests
// remove tables or protocols from the board and check that loading still succeeds, with null
// globals for what is absent.
bool IsHiiLookup(const sim::TraceRecord &r) {
  return r.channel == "boot" && r.op == "LocateProtocol" && r.S("protocol").rfind("EFI_HII_", 0) == 0;
}

TEST(FirmwareTablesLoad, ConstructorStepsFiveSixAndThirteenInTheirPlaces) {
  sim::Machine machine(sim::BoardConfig{});
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(gDxeServices, machine.DxeServices().Table());
  EXPECT_EQ(gHobList, machine.HobList().List());

  // Step 5 comes before step 11: the SPI controller's registers were marked through the table.
  const auto sets = machine.Ctx().trace.Select("dxe", "SetMemorySpaceAttributes");
  ASSERT_EQ(sets.size(), 1u);
  // With RCBA at 0xFED1C000 the registers run from 0xFED1F800 to 0xFED237FF. Rounded out to whole
  // 4 KB pages that is 0xFED1F000 up to 0xFED24000, a length of 0x5000.
  EXPECT_EQ(sets[0]->U("base"), 0xFED1F000u) << "the pages that cover RCBA + 0x3800 .. + 0x77FF";
  EXPECT_EQ(sets[0]->U("length"), 0x5000u);
  EXPECT_EQ(sets[0]->U("status"), EFI_SUCCESS);
  // The address lies inside the range, not at its start, so the descriptor found shows that
  // exactly these pages now form a region of their own.
  const auto spi = machine.DxeServices().DescriptorAt(0xFED1F800);
  EXPECT_EQ(spi->BaseAddress, 0xFED1F000u);
  EXPECT_EQ(spi->Length, 0x5000u);
  EXPECT_EQ(spi->Attributes, EFI_MEMORY_RUNTIME);

  // Step 13 is the last constructor: its five lookups follow every other constructor's calls
  // and come straight before the module entry installs the protocol.
  const auto &records = machine.Ctx().trace.Records();
  std::vector<size_t> hii;
  for (size_t i = 0; i < records.size(); ++i)
    if (IsHiiLookup(records[i])) hii.push_back(i);
  ASSERT_EQ(hii.size(), 5u);
  // Five indexes that span only 4 leave no room for another record between them.
  EXPECT_EQ(hii.back() - hii.front(), 4u) << "one after another";
  // last_pcd ends on the last PCD or DXE record, while install keeps the first match, because it
  // is set only while it still holds records.size().
  size_t last_pcd = 0, install = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].channel == "pcd" || records[i].channel == "dxe") last_pcd = i;
    if (records[i].channel == "boot" && records[i].op == "InstallMultipleProtocolInterfaces" && install == records.size())
      install = i;
  }
  EXPECT_LT(last_pcd, hii.front());
  EXPECT_EQ(install, hii.back() + 1);
  EXPECT_EQ(gHiiStringProtocol, machine.Hii().Interface(sim::HiiProtocolKind::String));
  EXPECT_EQ(gHiiImageProtocol, machine.Hii().Interface(sim::HiiProtocolKind::Image));
}

TEST(FirmwareTablesLoad, WithoutTheDxeServicesTableTheListGoesOn) {
  sim::BoardConfig board;
  board.firmware_data.dxe_services.present = false;
  sim::Machine machine(board);
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(machine.State(), sim::Lifecycle::Resident);
  EXPECT_EQ(gDxeServices, nullptr);
  EXPECT_EQ(gHobList, machine.HobList().List()) << "step 6 still ran";
  EXPECT_NE(gHiiDatabaseProtocol, nullptr) << "step 13 still ran";
  EXPECT_TRUE(machine.Ctx().trace.Select("dxe").empty());
  // With no table there is no call to change the attributes, so the range keeps the uncached
  // setting it has on the board.
  EXPECT_EQ(machine.DxeServices().DescriptorAt(0xFED1F800)->Attributes, EFI_MEMORY_UC);
}

TEST(FirmwareTablesLoad, WithoutHiiOrHobListTheDriverStillLoads) {
  sim::BoardConfig board;
  board.firmware_data.hob_list.present = false;
  // All five HII protocols are absent, so each lookup fails and its global must stay null.
  board.firmware_data.hii = {false, false, false, false, false};
  sim::Machine machine(board);
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(gHobList, nullptr);
  for (VOID *p : {gHiiStringProtocol, gHiiDatabaseProtocol, gHiiConfigRoutingProtocol, gHiiFontProtocol,
                  gHiiImageProtocol})
    EXPECT_EQ(p, nullptr);
  EXPECT_EQ(gDxeServices, machine.DxeServices().Table());
}

}  // namespace
