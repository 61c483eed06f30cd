// The TPL at which each boot service may be called (the UEFI TPL restriction table): a call
// above the limit is recorded as misuse, at or below it is not.
#include "Firmware/RuntimeServices.h"

#include "BootServicesFixture.h"

namespace sim::test {
namespace {

// Calls boot and runtime services at four TPLs and checks that a misuse record appears exactly
// when the TPL is above the limit for that service. The fixture adds a runtime services model on
// the same context and hands its table to the boot services model. The test then runs a table of
// calls, and for each pair of call and TPL it counts the records, raises the TPL, makes the call,
// restores the TPL and counts again. One model serves the whole table, so what a call creates it
// also releases.
class TplRestrictions : public BootServicesTest {
 protected:
  TplRestrictions() : runtime(ctx, model) { model.SetRuntimeServices(runtime.Table()); }
  RuntimeServicesModel runtime;
};

TEST_F(TplRestrictions, EachServiceHasItsLimit) {
  // Both events are made before the TPL loop, so the cases that signal, check or set a timer add
  // no creation call of their own. Neither has a notification function, so signalling one runs no
  // code.
  EFI_EVENT plain = nullptr, timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  Probe probe{"p"};
  EFI_RUNTIME_SERVICES *rt = runtime.Table();
  struct Case {
    const char *service;
    EFI_TPL limit;  // highest TPL allowed
    std::function<void()> call;
  };
  // Each call is harmless to repeat and leaves the model as it found it.
  const Case cases[] = {
      {"AllocatePool/FreePool", TPL_NOTIFY,
       [&] {
         VOID *b = nullptr;
         if (bs->AllocatePool(EfiBootServicesData, 8, &b) == EFI_SUCCESS) bs->FreePool(b);
       }},
      {"AllocatePages", TPL_NOTIFY,
       [&] {
         EFI_PHYSICAL_ADDRESS a = 0;
         if (bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a) == EFI_SUCCESS) bs->FreePages(a, 1);
       }},
      {"GetMemoryMap", TPL_NOTIFY,
       [&] {
         // A zero size with a null buffer can only ask for the needed size, so no descriptor is
         // written.
         UINTN size = 0, key = 0, dsize = 0;
         UINT32 ver = 0;
         bs->GetMemoryMap(&size, nullptr, &key, &dsize, &ver);
       }},
      {"LocateProtocol", TPL_NOTIFY,
       [&] {
         VOID *i = nullptr;
         bs->LocateProtocol(G(kProtoA), nullptr, &i);
       }},
      {"HandleProtocol", TPL_NOTIFY,
       [&] {
         VOID *i = nullptr;
         bs->HandleProtocol(model.ImageHandle(), G(kProtoA), &i);
       }},
      {"InstallConfigurationTable", TPL_NOTIFY, [&] { bs->InstallConfigurationTable(G(kProtoB), nullptr); }},
      {"CreateEvent/CloseEvent", TPL_HIGH_LEVEL,
       [&] {
         EFI_EVENT e = nullptr;
         // The event is closed without being signalled, so the probe is not notified.
         if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, &e) == EFI_SUCCESS)
           bs->CloseEvent(e);
       }},
      {"SignalEvent", TPL_HIGH_LEVEL, [&] { bs->SignalEvent(plain); }},
      {"CheckEvent", TPL_HIGH_LEVEL - 1, [&] { bs->CheckEvent(plain); }},
      {"SetTimer", TPL_HIGH_LEVEL - 1, [&] { bs->SetTimer(timer, TimerCancel, 0); }},
      {"Stall", TPL_HIGH_LEVEL, [&] { bs->Stall(0); }},
      {"CalculateCrc32", TPL_HIGH_LEVEL,
       [&] {
         UINT32 crc = 0;
         bs->CalculateCrc32(&crc, sizeof(crc), &crc);
       }},
      {"SetWatchdogTimer", TPL_CALLBACK - 1, [&] { bs->SetWatchdogTimer(0, 0, 0, nullptr); }},
      {"UnloadImage", TPL_CALLBACK, [&] { bs->UnloadImage(nullptr); }},
      {"WaitForEvent", TPL_APPLICATION,
       [&] {
         // A count of zero is an invalid argument, so the call returns instead of waiting.
         UINTN index = 0;
         bs->WaitForEvent(0, nullptr, &index);
       }},
      {"ExitBootServices", TPL_APPLICATION, [&] { bs->ExitBootServices(model.ImageHandle(), ~UINTN{0}); }},
      {"GetVariable", TPL_CALLBACK,
       [&] {
         UINTN size = 0;
         rt->GetVariable(nullptr, G(kProtoA), nullptr, &size, nullptr);
       }},
      {"GetTime", TPL_CALLBACK,
       [&] {
         EFI_TIME t{};
         rt->GetTime(&t, nullptr);
       }},
  };
  // The limit itself is allowed. For SetWatchdogTimer it is TPL_CALLBACK - 1, that is 7, so TPL 4
  // passes and 8, 16 and 31 must each be recorded.
  for (const Case &c : cases)
    for (EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
      SCOPED_TRACE(testing::Message() << c.service << " at TPL " << tpl);
      const size_t before = Diags("tpl-restriction");
      const EFI_TPL old = bs->RaiseTPL(tpl);
      c.call();
      // Back to the old TPL before the next round, because RaiseTPL may not be used to go down.
      bs->RestoreTPL(old);
      EXPECT_EQ(Diags("tpl-restriction") > before, tpl > c.limit);
    }
  EXPECT_FALSE(model.BootServicesExited());  // the refused map key kept boot services up
}

}  // namespace
}  // namespace sim::test
