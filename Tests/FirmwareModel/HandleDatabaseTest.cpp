// Handles and protocols as a driver uses them: install, refuse, look up, be notified.
#include <cstring>
#include <vector>

#include "BootServicesFixture.h"

namespace sim::test {
namespace {

using HandleDatabase = BootServicesTest;

// Each test drives the boot services table `bs` as a driver would, then checks the outcome through
// further `bs` lookups or by asking `model` directly. gtest builds a fresh fixture per test, so a
// test starts without the handles another one made, and the calls inside a test build on each
// other in order. Handles are made by passing a null handle variable to an install call, and found
// again by GUID, registration key or device path. Notifications are counted by a Probe behind a
// signal event. The three integers lend only their addresses, as distinct interface pointers;
// their values are not read.
int gIfaceA = 1, gIfaceB = 2, gIfaceC = 3;

TEST_F(HandleDatabase, InstallCreatesHandleAndRefusesSecondCopy) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  VOID *iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, G(kProtoA), &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  // A non-null value goes in, so the null seen afterwards proves that the failed lookup cleared
  // the output.
  iface = &gIfaceC;
  EXPECT_EQ(bs->HandleProtocol(h, G(kProtoB), &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(iface, nullptr);
  // With `h` already set the call adds to that handle instead of making a new one. The refusal
  // must leave the first interface in place and the count at 1, which the next two checks read
  // from the model.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(model.HandleInterface(h, &kProtoA), &gIfaceA);
  EXPECT_EQ(model.InstallCount(h, &kProtoA), 1u);
}

// The installs of one protocol on one handle add up across a reinstall in place and an
// uninstall followed by a fresh install, and stay readable once the handle has gone.
TEST_F(HandleDatabase, InstallCountAddsUpEachProtocolOnEachHandle) {
  // This GUID is not installed here, so its row expects a count of 0 on a live handle.
  static constexpr EFI_GUID kProtoC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
  EFI_HANDLE h = nullptr, other = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kProtoB), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_SUCCESS);
  // For kProtoA on `h` the count goes 1 at the first install, 2 here, stays 2 over the uninstall,
  // and reaches 3 at the fresh install.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h, G(kProtoA), &gIfaceA, &gIfaceC), EFI_SUCCESS);
  // The reinstall swapped the interface, so gIfaceC has to be named now. kProtoB is still on `h`,
  // which keeps the handle alive for the next install.
  ASSERT_EQ(bs->UninstallProtocolInterface(h, G(kProtoA), &gIfaceC), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&other, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  const struct {
    // The table keeps the address of the handle variable, so that the failure message can tell `h`
    // from `other` by comparing pointers.
    EFI_HANDLE *handle;
    const EFI_GUID *protocol;
    unsigned installs;
  } cases[] = {{&h, &kProtoA, 3}, {&h, &kProtoB, 1}, {&h, &kProtoC, 0}, {&other, &kProtoA, 1}, {&other, &kProtoB, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(model.InstallCount(*c.handle, c.protocol), c.installs) << (c.handle == &h ? "h" : "other");
  // Taking off both remaining protocols ends the handle. `h` keeps its old value, which still
  // works as the key for the count.
  ASSERT_EQ(bs->UninstallProtocolInterface(h, G(kProtoA), &gIfaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(h, G(kProtoB), &gIfaceB), EFI_SUCCESS);
  EXPECT_EQ(model.InstallCount(h, &kProtoA), 3u) << "the handle has gone";
}

TEST_F(HandleDatabase, InstallMultipleIsAllOrNothing) {
  // The registration comes first, so even a briefly installed and withdrawn kProtoA would show up
  // as a run or as a pending entry under `reg`.
  Probe notified{"notified"};
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, notified);
  VOID *reg = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(G(kProtoA), ev, &reg), EFI_SUCCESS);

  EFI_HANDLE existing = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&existing, G(kProtoB), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_SUCCESS);

  // Refused lists: nothing of them is installed, no handle is made, nobody is notified.
  EFI_HANDLE fresh = nullptr;
  // The two pairs clash with each other and not with the database: kProtoA appears twice in one
  // list for a handle that does not exist yet.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, G(kProtoA), &gIfaceA, G(kProtoA), &gIfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  // Here the first pair would fit and the second clashes with the kProtoB already on the handle.
  // The checks below see that kProtoA did not stay and that gIfaceB was not replaced by gIfaceC.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&existing, G(kProtoA), &gIfaceA, G(kProtoB), &gIfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(model.HandleInterface(existing, &kProtoA), nullptr);
  EXPECT_EQ(model.HandleInterface(existing, &kProtoB), &gIfaceB);
  EXPECT_EQ(model.HandlesWith(&kProtoA).size(), 0u);
  EXPECT_EQ(notified.runs, 0);
  VOID *iface = &gIfaceC;
  // The lookup by key finds nothing queued, so the refused lists left no trace in the registration
  // either.
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), reg, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
}

TEST_F(HandleDatabase, InstallMultipleNotifiesOnceEverythingIsInstalled) {
  Probe notified{"notified"};
  bool saw_b = false;
  // The action runs inside the notification, so it sees the database as it stands at that moment.
  // It looks up kProtoB, the second pair of the list, on the handle that carries kProtoA. A
  // notification sent right after the first pair would leave saw_b false.
  notified.action = [&](Probe &p) {
    EFI_HANDLE found[4];
    // LocateHandle takes the room in bytes, not in handles.
    UINTN size = sizeof(found);
    ASSERT_EQ(p.bs->LocateHandle(ByProtocol, G(kProtoA), nullptr, &size, found), EFI_SUCCESS);
    VOID *b = nullptr;
    saw_b = p.bs->HandleProtocol(found[0], G(kProtoB), &b) == EFI_SUCCESS && b == &gIfaceB;
  };
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, notified);
  VOID *reg = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(G(kProtoA), ev, &reg), EFI_SUCCESS);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kProtoA), &gIfaceA, G(kProtoB), &gIfaceB, nullptr),
            EFI_SUCCESS);
  // Two protocols were installed, but the registration is for kProtoA alone, so one run is right.
  EXPECT_EQ(notified.runs, 1);
  EXPECT_TRUE(saw_b);
  // The notification has to run at the level its event was created with.
  EXPECT_EQ(notified.tpl_seen, static_cast<EFI_TPL>(TPL_CALLBACK));
}

TEST_F(HandleDatabase, UninstallNeedsTheInstalledInterfaceAndEmptyHandlesGo) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kProtoA), &gIfaceA, G(kProtoB), &gIfaceB, nullptr),
            EFI_SUCCESS);
  // The GUID is right but the interface is not the one installed, so nothing is removed and the
  // next call can still succeed.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kProtoA), &gIfaceB), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kProtoA), &gIfaceA), EFI_SUCCESS);
  // kProtoB is still there, and a handle lives as long as it carries a protocol.
  EXPECT_TRUE(model.IsHandle(h));
  // Atomic the other way too: one wrong pair keeps everything.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, G(kProtoB), &gIfaceB, G(kProtoA), &gIfaceA, nullptr),
            EFI_INVALID_PARAMETER);
  // The kProtoB pair was correct and came first in the list; kProtoA had already gone. The good
  // pair must still be in place after the refusal.
  EXPECT_EQ(model.HandleInterface(h, &kProtoB), &gIfaceB);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, G(kProtoB), &gIfaceB, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(model.IsHandle(h));
  VOID *iface = nullptr;
  // `h` is not reset by the uninstall, so it now holds a stale value, which is refused for lookup.
  EXPECT_EQ(bs->HandleProtocol(h, G(kProtoB), &iface), EFI_INVALID_PARAMETER);
  // A stale handle is not taken as a request for a new one; only a null handle variable asks for
  // that.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabase, LocateProtocolAnswersInInstallOrder) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  VOID *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), nullptr, &iface), EFI_NOT_FOUND);
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  // kProtoA was all that `h1` carried, so the handle goes and the install on `h2` becomes the
  // first answer.
  ASSERT_EQ(bs->UninstallProtocolInterface(h1, G(kProtoA), &gIfaceA), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceB);
  // The protocol is present, so the refusal comes from the null output pointer.
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// More handles, interfaces and protocols than the model holds in place: the later ones are
// still found by handle and GUID, in install order, and an uninstalled one stops being a handle.
TEST_F(HandleDatabase, HandlesAndProtocolsPastTheRoomHeldInPlace) {
  constexpr size_t kHandles = 150;
  // The GUIDs start as copies of kProtoB and differ only in Data1, which the loop sets from
  // 0x50000000 for the first to 0x50000095 for handle 149. A comparison that skipped Data1 would
  // mix them up.
  std::vector<EFI_GUID> own(kHandles, kProtoB);
  std::vector<int> ifaces(kHandles);
  std::vector<EFI_HANDLE> handles(kHandles, nullptr);
  for (size_t i = 0; i < kHandles; ++i) {
    own[i].Data1 = static_cast<UINT32>(0x50000000 + i);
    // Both protocols of a handle share one interface address, and that address is different for
    // each handle, so a lookup that lands on the wrong record shows.
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handles[i], G(kProtoA), &ifaces[i], G(own[i]), &ifaces[i],
                                                    nullptr),
              EFI_SUCCESS);
  }
  for (size_t i = 0; i < kHandles; ++i) {
    VOID *iface = nullptr;
    ASSERT_EQ(bs->HandleProtocol(handles[i], G(own[i]), &iface), EFI_SUCCESS) << i;
    EXPECT_EQ(iface, &ifaces[i]);
    // The neighbour must not answer for this GUID. The remainder wraps the last index, 149, round
    // to handle 0.
    EXPECT_EQ(bs->HandleProtocol(handles[(i + 1) % kHandles], G(own[i]), &iface), EFI_UNSUPPORTED) << i;
  }
  std::vector<EFI_HANDLE> found(kHandles);
  // The room is exactly 150 handles, so one surplus entry would fail with a buffer that is too
  // small.
  UINTN size = kHandles * sizeof(EFI_HANDLE);
  ASSERT_EQ(bs->LocateHandle(ByProtocol, G(kProtoA), nullptr, &size, found.data()), EFI_SUCCESS);
  // Comparing vectors checks the order as well as the contents: handles come back as they were
  // installed.
  EXPECT_EQ(found, handles);
  // The last handle is taken off so that its neighbour, number 148, is still valid for the
  // off-by-one address below.
  const size_t last = kHandles - 1;
  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(handles[last], G(kProtoA), &ifaces[last], G(own[last]),
                                                    &ifaces[last], nullptr),
            EFI_SUCCESS);
  VOID *iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handles[last], G(kProtoA), &iface), EFI_INVALID_PARAMETER);
  // An address inside a handle's record is no handle.
  EXPECT_EQ(bs->HandleProtocol(static_cast<char *>(handles[last - 1]) + 1, G(kProtoA), &iface),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabase, RegistrationKeyReturnsEachLaterInstallOnce) {
  // This install precedes the registration, so the key must not return it, although a lookup
  // without a key would.
  EFI_HANDLE before = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&before, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceC), EFI_SUCCESS);
  Probe notified{"notified"};
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, notified);
  VOID *reg = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(G(kProtoA), ev, &reg), EFI_SUCCESS);
  VOID *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), reg, &iface), EFI_NOT_FOUND);  // installed before registering

  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_SUCCESS);
  // An install made by the platform side counts for the registration just as one made through `bs`
  // does.
  ASSERT_EQ(model.PlatformInstallProtocol(&h3, &kProtoA, &gIfaceC), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(h3, G(kProtoA), &gIfaceC), EFI_SUCCESS);  // gone before it is asked for
  // Three installs give three runs; the uninstall adds none.
  EXPECT_EQ(notified.runs, 3);
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), reg, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  // Each successful call with the key uses up one entry, so the same call now moves on from h1 to
  // h2. The third call finds nothing, because h3 was dropped from the queue when it was
  // uninstalled.
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), reg, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceB);
  EXPECT_EQ(bs->LocateProtocol(G(kProtoA), reg, &iface), EFI_NOT_FOUND);

  // LocateHandle by registration hands out one new handle per call as well.
  int other = 7;
  // A reinstall counts as a new install: it notifies again and queues h1 a second time, although
  // its first entry was already used up.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h1, G(kProtoA), &gIfaceA, &other), EFI_SUCCESS);
  EXPECT_EQ(notified.runs, 4);
  EFI_HANDLE found[4] = {};
  UINTN size = sizeof(found);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, found), EFI_SUCCESS);
  // The size comes back as the bytes written, one handle, and not as the room of four that was
  // offered.
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], h1);
  // The call above shrank the size, so the full room is set again before asking once more.
  size = sizeof(found);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, found), EFI_NOT_FOUND);

  // Closing the event ends the registration.
  ASSERT_EQ(bs->CloseEvent(ev), EFI_SUCCESS);
  EFI_HANDLE h4 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h4, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  // The count stays at 4 although kProtoA was installed again, since the event is closed.
  EXPECT_EQ(notified.runs, 4);
}

TEST_F(HandleDatabase, RegisterProtocolNotifyArguments) {
  Probe p{"p"};
  EFI_EVENT ev = SignalEvent(TPL_CALLBACK, p);
  VOID *reg = nullptr;
  EXPECT_EQ(bs->RegisterProtocolNotify(G(kProtoA), ev, nullptr), EFI_INVALID_PARAMETER);
  // The null registration pointer is refused without a diagnostic; the null GUID in the next call
  // is refused and also reported.
  EXPECT_EQ(Diags("protocol-notify-null-guid"), 0u);
  EXPECT_EQ(bs->RegisterProtocolNotify(nullptr, ev, &reg), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Diags("protocol-notify-null-guid"), 1u);
  EXPECT_EQ(bs->RegisterProtocolNotify(G(kProtoA), nullptr, &reg), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabase, LocateHandleAndBuffers) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h2, G(kProtoB), &gIfaceB, G(kProtoA), &gIfaceC, nullptr),
            EFI_SUCCESS);
  // Zero room with a null buffer asks for the size. The refused call writes back the bytes needed
  // for two handles, and the next call passes that same value on.
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kProtoA), nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2];
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kProtoA), nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h1);
  EXPECT_EQ(found[1], h2);
  // No handle carries this GUID. There is room for two handles, so the answer is about the search
  // and not about the buffer.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGroup), nullptr, &size, found), EFI_NOT_FOUND);

  // The baseline is taken here because LocateHandleBuffer and ProtocolsPerHandle each return a
  // pool block that the caller must free.
  const size_t pool_before = model.PoolAllocationsInUse();
  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);  // the image handle too
  EXPECT_EQ(buffer[0], model.ImageHandle());
  EXPECT_EQ(model.PoolAllocationsInUse(), pool_before + 1);  // the caller's to free
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);

  EFI_GUID **guids = nullptr;
  ASSERT_EQ(bs->ProtocolsPerHandle(h2, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // h2 was given kProtoB before kProtoA, and the GUIDs come back in that order. The contents are
  // compared, since the pointers need not be those passed in.
  EXPECT_EQ(std::memcmp(guids[0], &kProtoB, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(guids[1], &kProtoA, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(bs->FreePool(guids), EFI_SUCCESS);
  // One FreePool released the whole GUID list, so nothing else was allocated for its entries.
  EXPECT_EQ(model.PoolAllocationsInUse(), pool_before);
}

TEST_F(HandleDatabase, OpenAndCloseProtocol) {
  EFI_HANDLE h = nullptr, agent = model.ImageHandle();
  ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gIfaceA), EFI_SUCCESS);
  // This handle serves as a second agent. It carries kProtoB, so `h` itself does not have that
  // protocol.
  EFI_HANDLE other_agent = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&other_agent, G(kProtoB), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_SUCCESS);
  VOID *iface = nullptr;
  struct Case {
    uint32_t attributes;
    EFI_HANDLE controller;
    EFI_STATUS want;
  };
  // The rows run in order on one handle and leave traces: the first two are recorded as opens,
  // while the test open and the refused rows are not. The count of 3 further down depends on this.
  const Case cases[] = {
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, nullptr, EFI_SUCCESS},
      {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, nullptr, EFI_SUCCESS},
      {EFI_OPEN_PROTOCOL_TEST_PROTOCOL, nullptr, EFI_SUCCESS},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr, EFI_INVALID_PARAMETER},  // needs a controller
      {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, h, EFI_INVALID_PARAMETER},  // child of itself
      {0x40, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(bs->OpenProtocol(h, G(kProtoA), &iface, agent, c.controller, c.attributes), c.want);
  }
  EXPECT_EQ(bs->OpenProtocol(h, G(kProtoB), &iface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->OpenProtocol(h, G(kProtoA), nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);

  // A driver holds the protocol: the same driver is told so, another is refused, and the
  // interface cannot be pulled from under it.
  ASSERT_EQ(bs->OpenProtocol(h, G(kProtoA), &iface, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  EXPECT_EQ(bs->OpenProtocol(h, G(kProtoA), &iface, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ(bs->OpenProtocol(h, G(kProtoA), &iface, other_agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  // The interface passed is the right one, so only the driver's open stands in the way.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kProtoA), &gIfaceA), EFI_ACCESS_DENIED);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(h, G(kProtoA), &info, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);  // GET_PROTOCOL, BY_HANDLE_PROTOCOL, BY_DRIVER
  // Records come in the order of the opens, which puts the driver's open last, at index 2.
  EXPECT_EQ(info[2].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_BY_DRIVER));
  bs->FreePool(info);

  // A close has to name the agent that made the open. After this refusal the driver's open is
  // still in force.
  EXPECT_EQ(bs->CloseProtocol(h, G(kProtoA), other_agent, h), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(h, G(kProtoA), agent, h), EFI_SUCCESS);
  // Once the driver's open is closed the uninstall goes through, although the test made no close
  // call for the two opens without a controller.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kProtoA), &gIfaceA), EFI_SUCCESS);
}

// Device path nodes as the boards build them: PciRoot(0)/Pci(2,0)/AcpiAdr(N) end.
std::vector<uint8_t> Path(std::initializer_list<uint32_t> adrs) {
  // The third and fourth byte of a node hold its length, low byte first: 12 for the root and 6 for
  // the PCI node. Every path therefore has 18 bytes before its first address node, which the
  // offsets in the DevicePaths test rely on.
  std::vector<uint8_t> p = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,  // PciRoot(0)
                            0x01, 0x01, 6,  0, 0x00, 0x02};                          // Pci(2,0)
  for (uint32_t adr : adrs) {
    // The address is stored low byte first, so 0x80010100 becomes 00 01 01 80. The node adds 8
    // bytes.
    const uint8_t node[] = {0x02, 0x03, 8, 0, uint8_t(adr), uint8_t(adr >> 8), uint8_t(adr >> 16), uint8_t(adr >> 24)};
    p.insert(p.end(), node, node + sizeof(node));
  }
  const uint8_t end[] = {0x7F, 0xFF, 4, 0};
  p.insert(p.end(), end, end + 4);
  return p;
}

TEST_F(HandleDatabase, DevicePaths) {
  // The vectors own the bytes that are installed as interfaces, so they must stay unchanged while
  // the handles use them. same_child has equal bytes at another address, so its refusal can only
  // come from comparing contents.
  auto controller = Path({}), child = Path({0x80010100}), same_child = child, deeper = Path({0x80010100, 7});
  EFI_HANDLE hc = nullptr, hchild = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hc, G(gEfiDevicePathProtocolGuid), controller.data(), G(kProtoA),
                                                  &gIfaceA, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hchild, G(gEfiDevicePathProtocolGuid), child.data(), nullptr),
            EFI_SUCCESS);
  // The same path on a second handle is refused through InstallMultipleProtocolInterfaces.
  EFI_HANDLE dup = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&dup, G(gEfiDevicePathProtocolGuid), same_child.data(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(dup, nullptr);

  // The longest match that carries the protocol wins; the path moves past it.
  auto *p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(deeper.data());
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(G(gEfiDevicePathProtocolGuid), &p, &device), EFI_SUCCESS);
  EXPECT_EQ(device, hchild);
  // The match covers the root, the PCI node and one address node: 12 + 6 + 8 = 26 bytes. The node
  // for address 7 is left over.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p) - deeper.data(), 26);
  // The call moved `p`, so it is set back to the start before each further search.
  p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(deeper.data());
  ASSERT_EQ(bs->LocateDevicePath(G(kProtoA), &p, &device), EFI_SUCCESS);
  EXPECT_EQ(device, hc);
  // hchild matches more of the path but lacks kProtoA, so the controller wins and only its 12 + 6
  // = 18 bytes are passed.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p) - deeper.data(), 18);
  p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(deeper.data());
  EXPECT_EQ(bs->LocateDevicePath(G(kProtoB), &p, &device), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sim::test
