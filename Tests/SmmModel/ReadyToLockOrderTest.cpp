// The two ready-to-lock events in the PI order: on a board with SMM the SMM foundation's notify
// (registered when the platform starts) answers DXE SMM ready-to-lock with SMM ready-to-lock,
// so the SMM notifies run before any driver's DXE notify for the same installation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "SmmTestBoards.h"

namespace {

using smmtest::Board;

std::vector<std::string> *g_log = nullptr;

VOID EFIAPI DxeNotify(EFI_EVENT, VOID *) { g_log->push_back("dxe"); }
EFI_STATUS EFIAPI SmmNotify(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  g_log->push_back("smm");
  return EFI_SUCCESS;
}

TEST(ReadyToLockOrder, SmmNotifiesRunBeforeTheDriversDxeNotify) {
  const struct {
    const char *name;
    const char *toml;
    std::vector<const char *> steps;
    std::vector<std::string> order;
    bool smm_locked;  // SMM ready-to-lock installed, the lock box handler locked
  } cases[] = {
      {"board with SMM", "", {"install-dxe-smm-ready-to-lock"}, {"smm", "dxe"}, true},
      {"a second DXE installation: SMM ready-to-lock comes once",
       "",
       {"install-dxe-smm-ready-to-lock", "install-dxe-smm-ready-to-lock"},
       {"smm", "dxe", "dxe"},
       true},
      {"board without SMM Base2", "[smm]\nbase2 = false\n", {"install-dxe-smm-ready-to-lock"}, {"dxe"}, false},
      {"SMM ready-to-lock alone", "", {"install-smm-ready-to-lock"}, {"smm"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    g_log = &log;
    sim::Machine m(Board(c.toml));
    // A driver's two notifies, made after the platform started.
    EFI_BOOT_SERVICES *bs = m.BootServices().Table();
    EFI_EVENT event = nullptr;
    VOID *registration = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DxeNotify, nullptr, &event), EFI_SUCCESS);
    ASSERT_EQ(bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&gEfiDxeSmmReadyToLockProtocolGuid), event,
                                         &registration),
              EFI_SUCCESS);
    ASSERT_EQ(m.Smm().Smm().Smst()->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, SmmNotify, &registration),
              EFI_SUCCESS);
    for (const char *step : c.steps) smmtest::RunStep(m, step);
    EXPECT_EQ(log, c.order);
    EXPECT_EQ(m.Smm().Smm().Installed(&gEfiSmmReadyToLockProtocolGuid), c.smm_locked);
    EXPECT_EQ(m.Smm().LockBoxes()->Locked(), c.smm_locked);
    EXPECT_TRUE(m.Ctx().diags.Empty());
  }
  g_log = nullptr;
}

}  // namespace
