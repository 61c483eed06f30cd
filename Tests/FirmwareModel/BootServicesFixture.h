// A boot-services model on its own, driven through the tables a driver is handed.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"
#include "Firmware/LowMemory.h"
#include "Guids.h"

namespace sim::test {

// Protocols of the tests' own.
inline constexpr EFI_GUID kProtoA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr EFI_GUID kProtoB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
inline constexpr EFI_GUID kGroup = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

inline EFI_GUID *G(const EFI_GUID &g) { return const_cast<EFI_GUID *>(&g); }

// What a notify function saw; its context pointer is one of these.
struct Probe {
  explicit Probe(std::string n) : name(std::move(n)) {}
  std::string name;
  std::vector<std::string> *log = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_TPL tpl_seen = 0;
  int runs = 0;
  std::function<void(Probe &)> action;
};

inline VOID EFIAPI ProbeNotify(EFI_EVENT, VOID *context) {
  auto *p = static_cast<Probe *>(context);
  ++p->runs;
  if (p->bs != nullptr) {
    // The current TPL, read the way a notify function could: raise to itself and restore.
    p->tpl_seen = p->bs->RaiseTPL(TPL_HIGH_LEVEL);
    p->bs->RestoreTPL(p->tpl_seen);
  }
  if (p->log != nullptr) p->log->push_back(p->name);
  if (p->action) p->action(*p);
}

class BootServicesTest : public ::testing::Test {
 protected:
  explicit BootServicesTest(LoadedImageConfig image = {}) : model(ctx, image), bs(model.Table()) {}

  EFI_EVENT SignalEvent(EFI_TPL tpl, Probe &probe, const EFI_GUID *group = nullptr) {
    probe.bs = bs;
    probe.log = &log;
    EFI_EVENT ev = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, ProbeNotify, &probe, group, &ev), EFI_SUCCESS);
    return ev;
  }

  size_t Diags(std::string_view code) const { return ctx.diags.Count(code); }
  const TraceRecord *LastBoot(std::string_view op) const {
    auto r = ctx.trace.Select("boot", op);
    return r.empty() ? nullptr : r.back();
  }

  Context ctx;
  BootServicesModel model;
  EFI_BOOT_SERVICES *bs;
  std::vector<std::string> log;
};

}  // namespace sim::test
