// The SPI controller and current-device destructors with the test build, where a failing module
// entry runs the destructor list: the order of the undone steps.
#include <gtest/gtest.h>

#include "Trace/TraceAddress.h"

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FlashDevice/FlashCandidates.h"
#include "Library/RuntimeAddressLib.h"

namespace {

EFI_STATUS EFIAPI FailingModuleEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  mTestDriverEntryStatus = EFI_DEVICE_ERROR;  // module state is fresh here: set it inside the load
  return _ModuleEntryPoint(image, system_table);
}

// What the destructors did, in order: "close" for the CloseEvent of the SPI event, and the
// variables unregistered by name.
std::vector<std::string> Teardown(sim::Machine &m, uint64_t after) {
  const std::pair<const void *, const char *> names[] = {{&mFlashBase, "mFlashBase"},
                                                          {&mSpiBar, "mSpiBar"},
                                                          {&mCurrentFlashDevice, "mCurrentFlashDevice"},
                                                          {&mRuntimeAddressRegistry, "mRuntimeAddressRegistry"}};
  std::vector<std::string> out;
  for (const auto &r : m.Ctx().trace.Records()) {
    if (r.seq < after) continue;
    if (r.channel == "boot" && r.op == "CloseEvent") out.push_back("close");
    if (r.channel == "registry" && r.op == "UnregisterPointer") {
      std::string name = "other";
      for (const auto &[p, n] : names)
        if (sim::AddressOf(r, "Address") == reinterpret_cast<uint64_t>(p)) name = n;
      out.push_back(name);
    }
  }
  return out;
}

// The last record of the module entry: its protocol installation.
uint64_t EntrySeq(sim::Machine &m) {
  uint64_t seq = 0;
  for (const auto *r : m.Ctx().trace.Select("boot", "InstallMultipleProtocolInterfaces")) seq = r->seq;
  return seq;
}

TEST(SpiLifecycle, FailedModuleEntryUndoesTheFlashStepsInOrder) {
  struct Case {
    const char *name;
    bool in_smm;
    std::vector<std::string> teardown;
  } cases[] = {
      {"outside SMM", false, {"close", "mFlashBase", "mSpiBar", "mCurrentFlashDevice", "mRuntimeAddressRegistry"}},
      // In SMM there is no event, and registration does not apply: the unregistrations answer
      // EFI_ABORTED without reaching the registry.
      {"in SMM: no event to close", true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    board.image.code_type = EfiRuntimeServicesCode;  // registration applies to a runtime image
    board.image.data_type = EfiRuntimeServicesData;
    board.smm.smm.in_smm = c.in_smm;
    sim::Machine m(board);
    EXPECT_EQ(m.Load(FailingModuleEntry), EFI_DEVICE_ERROR);
    EXPECT_EQ(m.State(), sim::Lifecycle::TornDown);
    EXPECT_EQ(mTestDestructorListRuns, 1u);
    if (!c.in_smm) {
      ASSERT_TRUE(mIsRuntimeImage);
      EXPECT_NE(mSpiExitBootServicesEvent, nullptr) << "closed, not cleared";
    }
    EXPECT_EQ(Teardown(m, EntrySeq(m)), c.teardown);
    EXPECT_TRUE(m.Ctx().diags.All().empty());
  }
}

}  // namespace
