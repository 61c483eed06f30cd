/*
 * Checks that the runtime services table is published with a valid checksum, that members without
 * a handler answer EFI_UNSUPPORTED, and that handlers and injected faults change that answer. The
 * fixture builds the runtime model on the context and boot model of its base class and links its
 * table into the system table before a test body runs.
 */
#include "Firmware/RuntimeServices.h"

#include "BootServicesFixture.h"

namespace sim::test {
namespace {

class RuntimeServices : public BootServicesTest {
 protected:
  RuntimeServices() : runtime(ctx, model) { model.SetRuntimeServices(runtime.Table()); }
  RuntimeServicesModel runtime;
};

TEST_F(RuntimeServices, TableIsPublishedAndMembersAreNotModelled) {
  EFI_RUNTIME_SERVICES *rt = model.SystemTable()->RuntimeServices;
  ASSERT_EQ(rt, runtime.Table());
  EXPECT_EQ(rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  UINT32 stored = rt->Hdr.CRC32, crc = 0;
  // The checksum is taken with its own field at zero, so the field is cleared for the calculation
  // and restored afterwards.
  rt->Hdr.CRC32 = 0;
  bs->CalculateCrc32(rt, rt->Hdr.HeaderSize, &crc);
  rt->Hdr.CRC32 = stored;
  EXPECT_EQ(crc, stored);
  EXPECT_TRUE(model.Memory().Contains(rt, sizeof(*rt)));

  EFI_TIME time{};
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_UNSUPPORTED);
  VOID *p = nullptr;
  EXPECT_EQ(rt->ConvertPointer(0, &p), EFI_UNSUPPORTED);
  // Each unmodelled call leaves both a diagnostic and a trace record.
  EXPECT_EQ(ctx.diags.Count("unimplemented-member"), 2u);
  EXPECT_EQ(ctx.trace.Ops("runtime"), (std::vector<std::string>{"GetTime", "ConvertPointer"}));
}

TEST_F(RuntimeServices, HandlersTakeOverTheVirtualAddressMembers) {
  uint64_t seen_size = 0;
  runtime.SetSetVirtualAddressMapHandler([&](UINTN size, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    seen_size = size;
    return EFI_SUCCESS;
  });
  EFI_RUNTIME_SERVICES *rt = runtime.Table();
  EXPECT_EQ(rt->SetVirtualAddressMap(96, 48, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen_size, 96u);
  EXPECT_TRUE(ctx.diags.Empty());
  // The handler would still return success, so EFI_UNSUPPORTED shows that the fault takes
  // precedence.
  ctx.faults.Add({"runtime.SetVirtualAddressMap", 0});
  EXPECT_EQ(rt->SetVirtualAddressMap(96, 48, 1, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(seen_size, 96u);
  EXPECT_EQ(ctx.trace.Select("runtime", "SetVirtualAddressMap").back()->S("fault"), "injected");
}

}  // namespace
}  // namespace sim::test
