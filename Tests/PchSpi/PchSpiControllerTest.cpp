// The SPI controller library's constructor: the SPI BAR from the live RCBA, the register range
// marked for runtime use, the exit-boot-services event, the SMM context; its place in the
// constructor list.
#include <gtest/gtest.h>

#include "Trace/TraceAddress.h"

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Firmware/DxeServices.h"
#include "Firmware/SmmBoard.h"
#include "FlashDevice/FlashCandidates.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/RuntimeAddressLib.h"

namespace {

// The pages that cover the registers at 0xFED1F800 .. 0xFED237FF.
constexpr uint64_t kRangeBase = 0xFED1F000, kRangeEnd = 0xFED23FFF;

// "channel.op" (with the protocol for LocateProtocol) of the firmware calls the SPI constructor
// made: from its PCIEXBAR read to the discovery's first hint read.
std::vector<std::string> ConstructorCalls(sim::Machine &m) {
  std::vector<std::string> calls;
  bool in = false;
  for (const auto &r : m.Ctx().trace.Records()) {
    if (r.channel == "mmio" && r.op == "Read32" && r.U("address") == 0xE0000000u + PCH_HOST_PCIEXBAR) in = true;
    if (r.channel == "pcd" && r.U("token") == PCD_FLASH_DEVICE_TOKEN_HINT) break;
    if (r.op == "LocateProtocol" && r.S("protocol") == "PCD_PROTOCOL") break;  // the hint read's lookup
    if (!in || (r.channel != "boot" && r.channel != "dxe" && r.channel != "smm" && r.channel != "registry")) continue;
    std::string call = fmt::format("{}.{}", r.channel, r.op);
    if (!r.S("protocol").empty()) call += " " + r.S("protocol");
    calls.push_back(call);
  }
  return calls;
}

void ExpectRuntimeRange(sim::Machine &m) {
  for (uint64_t a : {kRangeBase, kRangeEnd}) {
    auto d = m.DxeServices().DescriptorAt(a);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Attributes, EFI_MEMORY_RUNTIME) << std::hex << a;
  }
  EXPECT_NE(m.DxeServices().DescriptorAt(kRangeBase - 1)->Attributes & EFI_MEMORY_UC, 0u) << "nothing below it";
  EXPECT_NE(m.DxeServices().DescriptorAt(kRangeEnd + 1)->Attributes & EFI_MEMORY_UC, 0u) << "nothing above it";
}

TEST(SpiController, SpiBarFollowsTheLiveRcbaAndTheRuntimeRangeTheBuildValue) {
  struct Case {
    uint32_t rcba;
    uint64_t spi_bar;
  } cases[] = {{0xFED1C001, 0xFED1F800}, {0xFEC00001, 0xFEC03800}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.rcba);
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.hardware.lpc.rcba = c.rcba;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(mSpiBar, c.spi_bar);
    EXPECT_EQ(m.Flash().SpiBar().base, c.spi_bar);
    EXPECT_EQ(mFlashBase, 0xFFA00000u);
    EXPECT_EQ(flashtest::HintValue(m), 1u) << "initialisation reached the controller at the SPI BAR";
    ExpectRuntimeRange(m);
  }
}

TEST(SpiController, FirmwareCallsOutsideSmm) {
  const std::vector<std::string> with_base2 = {
      "boot.LocateProtocol EFI_SMM_BASE2_PROTOCOL", "smm.InSmm", "boot.CreateEventEx", "dxe.SetMemorySpaceAttributes",
      "boot.LocateProtocol EFI_SMM_BASE2_PROTOCOL", "smm.InSmm"};
  {
    sim::Machine m(flashtest::OneSpiCandidate());
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(ConstructorCalls(m), with_base2);
    EXPECT_NE(mSpiExitBootServicesEvent, nullptr);
    EXPECT_EQ(gSmst, nullptr);
  }
  {
    SCOPED_TRACE("no EFI_SMM_BASE2_PROTOCOL");
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.smm.smm.base2 = false;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(ConstructorCalls(m), (std::vector<std::string>{"boot.LocateProtocol EFI_SMM_BASE2_PROTOCOL",
                                                             "boot.CreateEventEx", "dxe.SetMemorySpaceAttributes",
                                                             "boot.LocateProtocol EFI_SMM_BASE2_PROTOCOL"}));
  }
  {
    SCOPED_TRACE("runtime image: both variables registered, mFlashBase first");
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.image.code_type = EfiRuntimeServicesCode;
    board.image.data_type = EfiRuntimeServicesData;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    std::vector<std::string> expected = with_base2;
    expected.insert(expected.end(), {"registry.RegisterPointer", "registry.RegisterPointer"});
    EXPECT_EQ(ConstructorCalls(m), expected);
    const auto &registered = m.Smm().Registry().Registered();
    auto at = [&](const void *p) {
      return std::find(registered.begin(), registered.end(), reinterpret_cast<uint64_t>(p)) - registered.begin();
    };
    EXPECT_LT(at(&mFlashBase), at(&mSpiBar));
    EXPECT_LT(at(&mSpiBar), static_cast<long>(registered.size()));
  }
}

// Without the DXE services table the attribute change is skipped; the rest of the setup runs.
TEST(SpiController, NoDxeServicesTableSkipsTheAttributeChange) {
  sim::BoardConfig board = flashtest::OneSpiCandidate();
  board.firmware_data.dxe_services.present = false;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  ASSERT_EQ(gDxeServices, nullptr);
  EXPECT_TRUE(m.Ctx().trace.Select("dxe", "SetMemorySpaceAttributes").empty());
  EXPECT_NE(mSpiExitBootServicesEvent, nullptr);
  EXPECT_EQ(flashtest::HintValue(m), 1u);
  EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
}

TEST(SpiController, ExitBootServicesIsSeenOnce) {
  {
    sim::Machine m(flashtest::OneSpiCandidate());
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_FALSE(SpiExitBootServicesSeen());
    ASSERT_EQ(m.BootServices().PlatformExitBootServices(), EFI_SUCCESS);
    EXPECT_TRUE(SpiExitBootServicesSeen());
    EXPECT_EQ(mSpiExitBootServicesSeen, 1);
    EXPECT_TRUE(m.Ctx().diags.All().empty()) << "the notify calls no boot service";
  }

  // Without the event the flag never changes.
  sim::BoardConfig board = flashtest::OneSpiCandidate();
  board.faults.push_back({"boot.CreateEventEx", 0});
  sim::Machine failed(board);
  ASSERT_EQ(failed.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(mSpiExitBootServicesEvent, nullptr);
  ASSERT_EQ(failed.BootServices().PlatformExitBootServices(), EFI_SUCCESS);
  EXPECT_FALSE(SpiExitBootServicesSeen());
  EXPECT_EQ(failed.State(), sim::Lifecycle::Resident);
}

struct SmmCase {
  const char *name;
  bool in_dxe;     // SPI_SMM_PROTOCOL in the DXE database at load
  bool in_smm;     // ... and in the SMM database
  const char *interface;  // "smm", "dxe" or "null" after load
  size_t notifies;        // SMM notifies registered for it
};

// In SMM: no exit-boot-services event, the attribute change still made, the SMST kept, and the
// SPI SMM interface found now or registered for.
TEST(SpiController, SmmContext) {
  static uint8_t dxe_interface[16];
  const SmmCase cases[] = {
      {"present in both databases", true, true, "smm", 0},
      {"in the DXE database only: the boot-services result is kept", true, false, "dxe", 0},
      {"absent: a notify is registered", false, false, "null", 1},
  };
  for (const SmmCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.smm.smm.in_smm = true;
    if (c.in_smm) board.smm.smm.protocols.push_back(gSpiSmmProtocolGuid);
    sim::Machine m(board);
    if (c.in_dxe) {
      EFI_HANDLE h = nullptr;
      ASSERT_EQ(m.BootServices().PlatformInstallProtocol(&h, &gSpiSmmProtocolGuid, dxe_interface), EFI_SUCCESS);
    }
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    sim::SmmModel &smm = m.Smm().Smm();
    EXPECT_EQ(mSpiExitBootServicesEvent, nullptr);
    const auto calls = ConstructorCalls(m);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "boot.CreateEventEx"), 0);
    EXPECT_EQ(m.Ctx().trace.Select("dxe", "SetMemorySpaceAttributes").size(), 1u);
    EXPECT_EQ(gSmst, smm.Smst());
    const void *expected = std::string(c.interface) == "smm"   ? smm.LocateInterface(&gSpiSmmProtocolGuid)
                           : std::string(c.interface) == "dxe" ? static_cast<void *>(dxe_interface)
                                                               : nullptr;
    EXPECT_EQ(mSpiSmmInterface, expected);
    EXPECT_EQ(smm.NotifyCount(&gSpiSmmProtocolGuid), c.notifies);
    if (c.notifies == 0) continue;

    // The protocol arrives in SMM: the notify locates it. A second arrival makes no SMM call.
    static uint8_t smm_interface[16], second_interface[16];
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(smm.PlatformInstallProtocol(&h, &gSpiSmmProtocolGuid, smm_interface), EFI_SUCCESS);
    EXPECT_EQ(mSpiSmmInterface, smm_interface);
    const size_t lookups = m.Ctx().trace.Select("smm", "SmmLocateProtocol").size();
    EFI_HANDLE h2 = nullptr;
    ASSERT_EQ(smm.PlatformInstallProtocol(&h2, &gSpiSmmProtocolGuid, second_interface), EFI_SUCCESS);
    EXPECT_EQ(m.Ctx().trace.Select("smm", "SmmLocateProtocol").size(), lookups);
    EXPECT_EQ(mSpiSmmInterface, smm_interface);
  }
}

// The SMM branch stops at a failed lookup before any SMM service is used: the third
// EFI_SMM_BASE2_PROTOCOL lookup (the SMM branch's own), or GetSmstLocation.
TEST(SpiController, SmmBranchStopsAtAFailedLookup) {
  sim::BoardConfig board = flashtest::OneSpiCandidate();
  board.smm.smm.in_smm = true;
  // Which LocateProtocol call of the boot is the SMM branch's Base2 lookup.
  uint64_t third_base2 = 0;
  {
    sim::Machine probe(board);
    ASSERT_EQ(probe.Load(_ModuleEntryPoint), EFI_SUCCESS);
    bool in_spi = false;
    unsigned base2 = 0;
    uint64_t n = 0;
    for (const auto &r : probe.Ctx().trace.Records()) {
      if (r.channel == "mmio" && r.U("address") == 0xE0000000u + PCH_HOST_PCIEXBAR) in_spi = true;
      if (r.channel != "boot" || r.op != "LocateProtocol") continue;
      ++n;
      if (in_spi && r.S("protocol") == "EFI_SMM_BASE2_PROTOCOL" && ++base2 == 3 && third_base2 == 0) third_base2 = n;
    }
    ASSERT_NE(third_base2, 0u);
  }
  struct Case {
    const char *name;
    sim::FaultRule fault;
  } cases[] = {{"third Base2 lookup fails", {"boot.LocateProtocol", third_base2}},
               {"GetSmstLocation fails", {"smm.GetSmstLocation", 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig failing = board;
    failing.faults.push_back(c.fault);
    sim::Machine m(failing);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(mSpiSmmInterface, nullptr);
    EXPECT_EQ(gSmst, nullptr);
    EXPECT_EQ(m.Smm().Smm().NotifyCount(&gSpiSmmProtocolGuid), 0u);
    const auto calls = ConstructorCalls(m);
    for (const auto &call : calls) EXPECT_EQ(call.find("smm.Smm"), std::string::npos) << call;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "boot.LocateProtocol SPI_SMM_PROTOCOL"), 0);
    EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
  }
}

// Constructors 9, 11 and 12 sit between their neighbours: 8 publishes the TSC frequency, 9
// registers mCurrentFlashDevice, 10 reads the boot script PCDs, 11 reads PCIEXBAR and registers
// mFlashBase and mSpiBar, 12 reads the hint PCD, 13 looks up the HII protocols.
TEST(SpiController, FlashConstructorsInTheirPlaces) {
  sim::BoardConfig board = flashtest::OneSpiCandidate();
  board.image.code_type = EfiRuntimeServicesCode;
  board.image.data_type = EfiRuntimeServicesData;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  std::vector<std::string> steps;
  auto note = [&](const std::string &s) {
    if (steps.empty() || steps.back() != s) steps.push_back(s);
  };
  for (const auto &r : m.Ctx().trace.Records()) {
    const uint64_t address = sim::AddressOf(r, "Address");
    if (r.channel == "boot" && r.op == "InstallConfigurationTable" && r.S("guid") == "gTscFrequencyTableGuid") note("8");
    else if (r.channel == "registry" && r.op == "RegisterPointer" && address == reinterpret_cast<uint64_t>(&mCurrentFlashDevice)) note("9");
    else if (r.channel == "pcd" && r.S("guid") == "gBootScriptPcdTokenSpaceGuid") note("10");
    else if (r.channel == "mmio" && r.U("address") == 0xE0000000u + PCH_HOST_PCIEXBAR && steps.back() == "10") note("11");
    else if (r.channel == "registry" && r.op == "RegisterPointer" && address == reinterpret_cast<uint64_t>(&mSpiBar)) note("11");
    else if (r.channel == "pcd" && r.U("token") == PCD_FLASH_DEVICE_TOKEN_HINT) note("12");
    else if (r.channel == "boot" && r.op == "LocateProtocol" && r.S("protocol") == "EFI_HII_STRING_PROTOCOL") note("13");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"8", "9", "10", "11", "12", "13"}));
}

}  // namespace
