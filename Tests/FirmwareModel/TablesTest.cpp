// The system table and what hangs off it, the configuration table, the loaded image, the small
// services, the trace and fault injection.
#include <cstring>

#include "BootServicesFixture.h"
#include "Firmware/Crc32.h"

namespace sim::test {
namespace {

using Tables = BootServicesTest;

// Stand as tables and interfaces in the tests below. What counts is their addresses: two distinct
// objects show which pointer was stored.
int gTable1 = 1, gTable2 = 2;

// Recomputes a table header's CRC the way UEFI defines it, with the CRC32 field taken as zero, and
// then restores the field so the table is left as it was. HeaderSize covers the whole table, so
// hdr must be the header inside a complete table and not a lone copy.
bool HeaderCrcValid(EFI_TABLE_HEADER *hdr, EFI_BOOT_SERVICES *bs) {
  const UINT32 stored = hdr->CRC32;
  hdr->CRC32 = 0;
  UINT32 crc = 0;
  bs->CalculateCrc32(hdr, hdr->HeaderSize, &crc);
  hdr->CRC32 = stored;
  return crc == stored;
}

// CalculateCrc32 and the table path against the check value and a bitwise reference, at every
// length and offset around the eight-byte steps (the tail and an unaligned start take other
// paths) and past the 64-byte folds, with every 16-byte lane count and tail after them.
TEST_F(Tables, CalculateCrc32MatchesTheBitwiseCrc) {
  // A slow reference that shares no code with the functions under test: the reflected CRC-32,
  // lowest bit first, starting from all ones and inverted at the end.
  auto bitwise = [](const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      // Eight shifts per byte. When the bit shifted out is 1, the polynomial is folded in.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  UINT32 crc = 0;
  char check[] = "123456789";
  ASSERT_EQ(bs->CalculateCrc32(check, 9, &crc), EFI_SUCCESS);
  // The published check value of this CRC for the nine digits; the length of 9 leaves out the
  // terminating zero.
  EXPECT_EQ(crc, 0xCBF43926u);
  uint8_t bytes[340];
  // A pattern that wraps at 256, giving 11, 48, 85 and so on. As 37 is odd, no value repeats
  // within 256 consecutive bytes, so swapped or skipped bytes change the data.
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // The longest run shrinks with the offset to stay inside the array: 340 bytes at offset 0, 338
  // at offset 2. Length starts at 1 because CalculateCrc32 refuses 0.
  for (size_t offset = 0; offset < 3; ++offset)
    for (size_t n = 1; n + offset <= sizeof(bytes); ++n) {
      ASSERT_EQ(bs->CalculateCrc32(bytes + offset, n, &crc), EFI_SUCCESS);
      const uint32_t want = bitwise(bytes + offset, n);
      EXPECT_EQ(crc, want) << "offset " << offset << " length " << n;
      // Called directly so that the table path is checked whichever path CalculateCrc32 takes.
      EXPECT_EQ(Crc32ByTable(bytes + offset, n), want) << "offset " << offset << " length " << n;
    }
}

TEST_F(Tables, SystemTableHeadersAndPointers) {
  EFI_SYSTEM_TABLE *st = model.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // The major version is in the upper 16 bits and the minor, in tenths, in the lower, so this is
  // UEFI 2.7.
  EXPECT_EQ(st->Hdr.Revision, (2u << 16) | 70u);
  EXPECT_EQ(st->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_TRUE(HeaderCrcValid(&st->Hdr, bs));
  EXPECT_TRUE(HeaderCrcValid(&bs->Hdr, bs));
  // The table must lie in the model's own memory over its full size, not merely start there.
  EXPECT_TRUE(model.Memory().Contains(st, sizeof(*st)));
  EXPECT_NE(st->FirmwareVendor, nullptr);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
}

TEST_F(Tables, ConfigurationTableAddReplaceDelete) {
  EFI_SYSTEM_TABLE *st = model.SystemTable();
  // The first entry gets index 0 and the second index 1; the checks below rely on this order.
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoA), &gTable1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoB), &gTable2), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(std::memcmp(&st->ConfigurationTable[1].VendorGuid, &kProtoB, sizeof(EFI_GUID)), 0);
  // Replace in place.
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoA), &gTable2), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
  // Installing a known GUID again changes the pointer in its existing entry, so the count stays at
  // 2.
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &gTable2);
  // Delete; the rest keeps its order.
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoA), nullptr), EFI_SUCCESS);
  // A null table deletes the entry. The one at index 1 moves down to index 0, and a second delete
  // finds nothing.
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(std::memcmp(&st->ConfigurationTable[0].VendorGuid, &kProtoB, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(bs->InstallConfigurationTable(G(kProtoA), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &gTable1), EFI_INVALID_PARAMETER);
  // The entry count is part of the system table, so its CRC has to be renewed after a change; a
  // stale one would fail here.
  EXPECT_TRUE(HeaderCrcValid(&st->Hdr, bs));

  // Many entries: the array moves, the entries stay.
  std::vector<EFI_GUID> guids(40, kProtoA);
  for (size_t i = 0; i < guids.size(); ++i) {
    // Varying Data1 alone is enough to make 40 different GUIDs.
    guids[i].Data1 = 0x77000000u + static_cast<UINT32>(i);
    ASSERT_EQ(model.PlatformInstallConfigurationTable(&guids[i], &gTable1), EFI_SUCCESS);
  }
  // The entry left from above plus 40 new ones. It stays at index 0, so index 40 holds the GUID
  // made with i = 39, which is 0x77000027.
  ASSERT_EQ(st->NumberOfTableEntries, 41u);
  EXPECT_EQ(std::memcmp(&st->ConfigurationTable[0].VendorGuid, &kProtoB, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(st->ConfigurationTable[40].VendorGuid.Data1, 0x77000027u);
  EXPECT_EQ(model.ConfigurationTable(&guids[39]), &gTable1);
  EXPECT_TRUE(HeaderCrcValid(&st->Hdr, bs));
}

TEST_F(Tables, InstallingATableSignalsTheGroupOfItsGuid) {
  Probe p{"table changed"};
  // The event joins the group named by kProtoA, so it is signalled through that GUID and not by
  // its own handle.
  SignalEvent(TPL_CALLBACK, p, &kProtoA);
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoA), &gTable1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoB), &gTable1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(G(kProtoA), nullptr), EFI_SUCCESS);
  // Adding and deleting the kProtoA table count as one signal apiece. The kProtoB install between
  // them belongs to another group.
  EXPECT_EQ(p.runs, 2);
}

TEST_F(Tables, LoadedImageCarriesTheBoardsImageTypes) {
  VOID *iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(model.ImageHandle(), G(gEfiLoadedImageProtocolGuid), &iface), EFI_SUCCESS);
  auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface);
  EXPECT_EQ(li, model.LoadedImage());
  EXPECT_EQ(li->Revision, static_cast<UINT32>(EFI_LOADED_IMAGE_PROTOCOL_REVISION));
  EXPECT_EQ(li->SystemTable, model.SystemTable());
  EXPECT_EQ(li->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(li->ImageDataType, EfiBootServicesData);
  // No Unload member: the image cannot be unloaded.
  EXPECT_EQ(bs->UnloadImage(model.ImageHandle()), EFI_UNSUPPORTED);
  // The image's Unload decides; on success the image handle goes with the loaded image.
  li->Unload = [](EFI_HANDLE) EFIAPI -> EFI_STATUS { return EFI_ACCESS_DENIED; };
  EXPECT_EQ(bs->UnloadImage(model.ImageHandle()), EFI_ACCESS_DENIED);
  // A refused unload leaves the handle valid, which the successful attempt below needs.
  EXPECT_TRUE(model.IsHandle(model.ImageHandle()));
  // The lambda captures nothing, so it converts to the plain function pointer that Unload holds.
  li->Unload = [](EFI_HANDLE) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
  EXPECT_EQ(bs->UnloadImage(model.ImageHandle()), EFI_SUCCESS);
  EXPECT_FALSE(model.IsHandle(model.ImageHandle()));
}

// The fixture with runtime image types, a UEFI 2.3.1 revision and, through the last argument, no
// loaded image protocol.
class RuntimeImageWithoutLoadedImage : public BootServicesTest {
 protected:
  RuntimeImageWithoutLoadedImage()
      : BootServicesTest(LoadedImageConfig{EfiRuntimeServicesCode, EfiRuntimeServicesData, (2u << 16) | 31u, false}) {}
};

TEST_F(RuntimeImageWithoutLoadedImage, ImageHandleStaysValidWithoutTheProtocol) {
  EXPECT_EQ(model.LoadedImage(), nullptr);
  EXPECT_EQ(model.SystemTable()->Hdr.Revision, (2u << 16) | 31u);
  VOID *iface = nullptr;
  // The handle exists but does not carry the protocol, hence EFI_UNSUPPORTED.
  EXPECT_EQ(bs->HandleProtocol(model.ImageHandle(), G(gEfiLoadedImageProtocolGuid), &iface), EFI_UNSUPPORTED);
  // The driver can still hang its own protocols on it.
  EFI_HANDLE h = model.ImageHandle();
  // A handle that is not null asks for the interface to be added to it. A null one would have a
  // new handle created, so h is compared afterwards.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, G(kProtoA), EFI_NATIVE_INTERFACE, &gTable1), EFI_SUCCESS);
  EXPECT_EQ(h, model.ImageHandle());
}

TEST_F(Tables, SmallServices) {
  const char digits[] = "123456789";
  UINT32 crc = 0;
  EXPECT_EQ(bs->CalculateCrc32(const_cast<char *>(digits), 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32(const_cast<char *>(digits), 0, &crc), EFI_INVALID_PARAMETER);

  UINT64 c1 = 0, c2 = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&c1), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&c2), EFI_SUCCESS);
  EXPECT_EQ(c2, c1 + 1);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  const uint64_t t0 = ctx.clock.Now();
  EXPECT_EQ(bs->Stall(250), EFI_SUCCESS);
  // Stall takes microseconds and moves the simulated clock, which counts picoseconds: 250 times
  // 1,000,000.
  EXPECT_EQ(ctx.clock.Now() - t0, 250'000'000ull);

  char buf[] = "abcdef";
  // The source must be read as it was before the copy. Copying forward byte by byte would spread
  // the first letter and give "aaaaaf".
  bs->CopyMem(buf + 1, buf, 4);  // overlapping
  EXPECT_STREQ(buf, "aabcdf");
  // SetMem takes the size before the value, the reverse of memset.
  bs->SetMem(buf, 3, 'z');
  EXPECT_STREQ(buf, "zzzcdf");

  EXPECT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);  // disarm
  EXPECT_EQ(bs->SetWatchdogTimer(5, 0x10, 0, nullptr), EFI_INVALID_PARAMETER);  // firmware's codes
  EXPECT_EQ(bs->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  // The 5-second watchdog is armed but no time has passed, so nothing is reported. The stall below
  // adds 6 seconds, and FinalChecks then finds it expired.
  model.FinalChecks();
  EXPECT_EQ(Diags("watchdog-expired"), 0u);
  bs->Stall(6'000'000);
  model.FinalChecks();
  EXPECT_EQ(Diags("watchdog-expired"), 1u);
}

TEST_F(Tables, MembersNotModelledSayUnsupported) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, model.ImageHandle(), nullptr, nullptr, 0, &image), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->ConnectController(model.ImageHandle(), nullptr, nullptr, TRUE), EFI_UNSUPPORTED);
  // One report for each of the two calls: the members answer with a status and also leave a
  // diagnostic.
  EXPECT_EQ(Diags("unimplemented-member"), 2u);
}

TEST_F(Tables, TraceRecordsOneLinePerCallWithNames) {
  VOID *iface = nullptr;
  bs->LocateProtocol(G(gEfiPcdProtocolGuid), nullptr, &iface);
  const TraceRecord *r = LastBoot("LocateProtocol");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->S("protocol"), "EFI_PCD_PROTOCOL");
  EXPECT_EQ(r->S("registration"), "NULL");
  EXPECT_EQ(r->U("status"), EFI_NOT_FOUND);
  // The call leaves one record, even though it failed.
  EXPECT_EQ(ctx.trace.Select("boot").size(), 1u);

  EFI_HANDLE h = nullptr;
  bs->InstallMultipleProtocolInterfaces(&h, G(gEfiEdidOverrideProtocolGuid), &gTable1, G(kProtoA), &gTable2, nullptr);
  r = LastBoot("InstallMultipleProtocolInterfaces");
  // A GUID with a known name is shown by that name and kProtoA in its text form, in argument order
  // and joined by a comma.
  EXPECT_EQ(r->S("protocols"), "EFI_EDID_OVERRIDE_PROTOCOL,11111111-2222-3333-4444-555555555501");
  EXPECT_EQ(r->S("handle"), model.HandleName(h));
  EXPECT_EQ(r->U("status"), EFI_SUCCESS);
  // Platform actions are not driver calls.
  model.PlatformInstallProtocol(&h, &kProtoB, nullptr);
  // Still the two driver calls, LocateProtocol and InstallMultipleProtocolInterfaces.
  EXPECT_EQ(ctx.trace.Select("boot").size(), 2u);
  EXPECT_EQ(ctx.trace.Select(sim::event::kInstallProtocol).size(), 1u);
}

// What an injected fault at each point makes the member answer, with nothing done.
TEST_F(Tables, InjectedFaultsFailTheWayTheMemberCan) {
  // Without a fault, LocateProtocol and HandleProtocol would find kProtoA on this handle, so their
  // failures below come from the injected rule.
  EFI_HANDLE existing = nullptr;
  ASSERT_EQ(model.PlatformInstallProtocol(&existing, &kProtoA, &gTable1), EFI_SUCCESS);
  // A fault point, the call that passes it, the status wanted, and a check that the call had no
  // effect.
  struct Case {
    const char *point;
    std::function<EFI_STATUS()> call;
    EFI_STATUS want;
    std::function<bool()> untouched;
  };
  // Starts as a real pointer, so a null afterwards shows that the failing call cleared it. The
  // rows that use it later set it again first.
  VOID *out = &gTable2;
  // Shared by both install rows and must stay null through them: a handle created by the first
  // would be reused by the second.
  EFI_HANDLE fresh = nullptr;
  EFI_EVENT ev = nullptr;
  const Case cases[] = {
      {"boot.AllocatePool", [&] { return bs->AllocatePool(EfiBootServicesData, 8, &out); }, EFI_OUT_OF_RESOURCES,
       [&] { return out == nullptr && model.PoolAllocationsInUse() == 0; }},
      {"boot.LocateProtocol", [&] { out = &gTable2; return bs->LocateProtocol(G(kProtoA), nullptr, &out); },
       EFI_NOT_FOUND, [&] { return out == nullptr; }},
      {"boot.HandleProtocol", [&] { out = &gTable2; return bs->HandleProtocol(existing, G(kProtoA), &out); },
       EFI_UNSUPPORTED, [&] { return out == nullptr; }},
      {"boot.InstallConfigurationTable", [&] { return bs->InstallConfigurationTable(G(kProtoA), &gTable1); },
       EFI_OUT_OF_RESOURCES, [&] { return model.SystemTable()->NumberOfTableEntries == 0; }},
      {"boot.CreateEvent", [&] { return bs->CreateEvent(0, 0, nullptr, nullptr, &ev); }, EFI_OUT_OF_RESOURCES,
       [&] { return ev == nullptr && model.OpenEventCount() == 0; }},
      {"boot.InstallMultipleProtocolInterfaces",
       [&] { return bs->InstallMultipleProtocolInterfaces(&fresh, G(kProtoB), &gTable1, nullptr); },
       EFI_OUT_OF_RESOURCES, [&] { return fresh == nullptr && model.HandlesWith(&kProtoB).empty(); }},
      {"boot.InstallProtocolInterface",
       [&] { return bs->InstallProtocolInterface(&fresh, G(kProtoB), EFI_NATIVE_INTERFACE, &gTable1); },
       EFI_OUT_OF_RESOURCES, [&] { return fresh == nullptr; }},
      {"boot.AllocatePages",
       [&] {
         EFI_PHYSICAL_ADDRESS a = 0;
         return bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
       },
       EFI_OUT_OF_RESOURCES, [&] { return model.Memory().PagesInUse(ArenaUse::Pages) == 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.point);
    // Leaves one rule active at a time, so a row cannot fail because of the rule of an earlier
    // one.
    ctx.faults.ClearRules();
    ctx.faults.Add({c.point, 0});
    EXPECT_EQ(c.call(), c.want);
    EXPECT_TRUE(c.untouched());
    // Read after untouched has run, so the queries made there must not add trace records of their
    // own.
    EXPECT_EQ(ctx.trace.Records().back().S("fault"), "injected");
  }
  // Only the occurrence named fails.
  ctx.faults.ClearRules();
  // The loop above has already called AllocatePool. Starting the count again makes occurrence 2
  // mean the second call below.
  ctx.faults.ResetCounts();
  ctx.faults.Add({"boot.AllocatePool", 2});
  VOID *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &c), EFI_SUCCESS);
  // The refused call is counted along with the two that succeeded.
  EXPECT_EQ(ctx.faults.Counts().at("boot.AllocatePool"), 3u);
}

}  // namespace
}  // namespace sim::test
