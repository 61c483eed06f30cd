// The test build: after a failed module entry, or at unload, the registration client's
// destructor runs last of the three and undoes what the constructor (or the arrival callback)
// did, closing an arrival event only while it is open.
#include <gtest/gtest.h>

#include "Trace/TraceAddress.h"

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Firmware/SmmBoard.h"
#include "Library/FlashDeviceLib.h"
#include "Library/PchSpiLib.h"
#include "Library/RuntimeAddressLib.h"
#include "SmmModel/SmmTestBoards.h"

namespace {

using smmtest::Addr;
using smmtest::Board;
using smmtest::RegistryAddresses;

EFI_STATUS EFIAPI FailingModuleEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  mTestDriverEntryStatus = EFI_DEVICE_ERROR;  // module state is fresh inside the load
  return _ModuleEntryPoint(image, system_table);
}

TEST(RuntimeAddressTestBuild, ClientDestructorRunsLastAfterAFailedEntry) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n"));
  ASSERT_EQ(m.Load(FailingModuleEntry), EFI_DEVICE_ERROR);
  ASSERT_EQ(mTestDestructorListRuns, 1u);
  // SPI controller, then current flash device, then the client with the registry pointer.
  EXPECT_EQ(RegistryAddresses(m, "UnregisterPointer"),
            (std::vector<uint64_t>{Addr(&mFlashBase), Addr(&mSpiBar), Addr(&mCurrentFlashDevice),
                                   Addr(&mRuntimeAddressRegistry)}));
  const auto registry_calls = smmtest::Records(m, "registry");
  ASSERT_FALSE(registry_calls.empty());
  EXPECT_EQ(registry_calls.back()->op, "UnregisterPointer");
  EXPECT_EQ(sim::AddressOf(*registry_calls.back(), "Address"), Addr(&mRuntimeAddressRegistry));
  // mFixedMmioAddress has no destructor.
  EXPECT_EQ(m.Smm().Registry().Registered(), std::vector<uint64_t>{Addr(&mFixedMmioAddress)});
  smmtest::ExpectNoDiagnostics(m);
}

TEST(RuntimeAddressTestBuild, AFailedEntryWhileWaitingClosesTheArrivalEventLast) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n[runtime]\nregistry = \"absent\"\n"));
  ASSERT_EQ(m.Load(FailingModuleEntry), EFI_DEVICE_ERROR);
  const auto closes = smmtest::Records(m, "boot", "CloseEvent");
  ASSERT_EQ(closes.size(), 2u) << "the SPI controller's event, then the arrival event";
  EXPECT_EQ(closes.back()->seq, smmtest::Records(m, "boot").back()->seq);
  EXPECT_TRUE(RegistryAddresses(m, "UnregisterPointer").empty());
  smmtest::ExpectNoDiagnostics(m);
}

TEST(RuntimeAddressTestBuild, UnloadAfterALateArrivalClosesNothingTwice) {
  sim::Machine m(Board(R"(
[image]
code_type = "runtime"
[runtime]
registry = "late"
[[scenario]]
action = "install-registry"
)"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  m.RunScenario();
  const size_t closes = smmtest::Records(m, "boot", "CloseEvent").size();
  ASSERT_EQ(DriverImageUnload(m.BootServices().ImageHandle()), EFI_SUCCESS);
  // Only the SPI controller's event is closed now; the arrival event went in its callback.
  EXPECT_EQ(smmtest::Records(m, "boot", "CloseEvent").size(), closes + 1);
  EXPECT_EQ(RegistryAddresses(m, "UnregisterPointer").back(), Addr(&mRuntimeAddressRegistry));
  EXPECT_TRUE(m.Smm().Registry().Registered().empty());
  smmtest::ExpectNoDiagnostics(m);
}

}  // namespace
