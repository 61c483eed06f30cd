// Pool and pages from the low arena, and the memory map over it.
#include <cstring>

#include "BootServicesFixture.h"

namespace sim::test {
namespace {

using Memory = BootServicesTest;

// Pool blocks, whole pages and platform data are taken from the model's low arena, written through
// as ordinary host pointers and given back. The tests ask through `bs` or the model's platform
// calls, then compare the returned status with the model's accounting, its arena and the
// diagnostics it recorded. Refused calls matter as much as successful ones: several checks confirm
// that a refusal is reported, or that it leaves the memory as it was. The memory map test links
// allocation to ExitBootServices, since a pool allocation makes an earlier map key stale.
TEST_F(Memory, PoolIsRealLowMemoryAndIsAccounted) {
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  // A request for zero bytes still succeeds with an address of its own. It counts as an allocation
  // but adds no bytes, hence 100 bytes in 2 allocations below.
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 0, &b), EFI_SUCCESS);
  ASSERT_NE(a, b);
  EXPECT_LT(reinterpret_cast<uint64_t>(a), 0x100000000ull);
  EXPECT_EQ(reinterpret_cast<uint64_t>(a) % 8, 0u);
  std::memset(a, 0x5A, 100);  // usable, as a host pointer
  EXPECT_EQ(static_cast<uint8_t *>(a)[99], 0x5A);
  EXPECT_EQ(model.PoolBytesInUse(), 100u);
  EXPECT_EQ(model.PoolAllocationsInUse(), 2u);
  EXPECT_EQ(model.Memory().Find(reinterpret_cast<uint64_t>(b))->type, static_cast<uint32_t>(EfiRuntimeServicesData));
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(model.PoolBytesInUse(), 0u);
  EXPECT_EQ(model.PoolAllocationsInUse(), 0u);
  EXPECT_TRUE(ctx.diags.Empty());
}

TEST_F(Memory, PoolMisuse) {
  VOID *a = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(EfiMaxMemoryType), 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // Adding anything to this size, or rounding it up, would wrap past 64 bits to a small number, so
  // it has to be refused before such arithmetic can make it look possible.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, ~0ull, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a, nullptr);

  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  int stack_object = 0;
  EXPECT_EQ(bs->FreePool(&stack_object), EFI_INVALID_PARAMETER);
  // An address inside a live block does not free it; the pointer must be the one AllocatePool
  // returned.
  EXPECT_EQ(bs->FreePool(static_cast<uint8_t *>(a) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Diags("free-unknown-pool"), 2u);
  // Valid offsets are 0 to 23. The check works only because the byte behind the block does not
  // already hold 0.
  static_cast<uint8_t *>(a)[24] = 0;  // one byte past the end
  // The overrun is reported, yet the block is freed and the call succeeds. That is why the next
  // free of the same pointer counts as unknown, the third in this test.
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(Diags("pool-overrun"), 1u);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);  // twice
  EXPECT_EQ(Diags("free-unknown-pool"), 3u);
}

TEST_F(Memory, AllocateMaxAddressTakesTheHighestRangeBelowTheLimit) {
  // The limit names the last byte that may be used, hence the minus one.
  const uint64_t limit = LowMemory::kDefaultBase + 0x00200000 - 1;  // 2 MiB into the arena
  EFI_PHYSICAL_ADDRESS at = limit;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &at), EFI_SUCCESS);
  // Two pages ending at the limit start at 0x1FE000 into the arena.
  EXPECT_EQ(at, limit + 1 - 2 * EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS next = limit;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &next), EFI_SUCCESS);
  // The next page down is taken, at 0x1FD000, although its memory type differs.
  EXPECT_EQ(next, at - EFI_PAGE_SIZE);
  // A real, writable host address.
  auto *p = reinterpret_cast<uint8_t *>(at);
  std::memset(p, 0x42, 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(p[2 * EFI_PAGE_SIZE - 1], 0x42);

  // A limit that is not the last byte of a page rounds down to whole pages.
  EFI_PHYSICAL_ADDRESS odd = LowMemory::kDefaultBase + 0x00100000 + 0x800;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &odd), EFI_SUCCESS);
  // The limit lies 0x800 into the page at 0x100000, so that page would run past it. The highest
  // whole page below starts at 0xFF000.
  EXPECT_EQ(odd, LowMemory::kDefaultBase + 0x00100000 - EFI_PAGE_SIZE);

  EFI_PHYSICAL_ADDRESS low = 0x000FFFFF;  // below any memory there is
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &low), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePages(at, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(next, 1), EFI_SUCCESS);
}

TEST_F(Memory, AllocateAddressIsExact) {
  const uint64_t base = LowMemory::kDefaultBase + 0x01000000;
  EFI_PHYSICAL_ADDRESS at = base;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &at), EFI_SUCCESS);
  EXPECT_EQ(at, base);
  struct Case {
    const char *what;
    uint64_t address;
    UINTN pages;
    EFI_STATUS want;
  };
  // The range holds pages 0 to 3 from `base`. Refused rows must take nothing: the last row needs
  // page 4 free, after the misaligned request pointed into it.
  const Case cases[] = {
      {"same range", base, 4, EFI_NOT_FOUND},
      {"overlapping the end", base + 3 * EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"overlapping the start", base - EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"below the arena", 0x00100000, 1, EFI_NOT_FOUND},
      {"running past the arena", LowMemory::kDefaultBase + LowMemory::kDefaultSize - EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"not page aligned", base + 4 * EFI_PAGE_SIZE + 1, 1, EFI_INVALID_PARAMETER},
      {"just after", base + 4 * EFI_PAGE_SIZE, 1, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // AllocatePages takes the address by pointer and may write to it, so each row works on a copy.
    EFI_PHYSICAL_ADDRESS a = c.address;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, c.pages, &a), c.want);
  }
  // Part of a range may be given back, then taken again at the same address.
  ASSERT_EQ(bs->FreePages(base + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  // Pages 1 and 2 went back while 0 and 3 stayed taken. The hole can be filled again, even with
  // another memory type.
  at = base + EFI_PAGE_SIZE;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  // Allocations refused so far were ordinary answers and left no diagnostic. Freeing page 8, which
  // was not allocated, does leave one.
  EXPECT_TRUE(ctx.diags.Empty());
  EXPECT_EQ(bs->FreePages(base + 8 * EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Diags("free-unknown-pages"), 1u);
}

TEST_F(Memory, AllocateAnyPagesAndArguments) {
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 3, &at), EFI_SUCCESS);
  EXPECT_TRUE(model.Memory().Contains(at, 3 * EFI_PAGE_SIZE));
  EXPECT_EQ(at % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &at), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiPersistentMemory, 1, &at), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  // 2^40 pages of 4 KiB are 2^52 bytes, far beyond an arena that lies in low memory.
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1ull << 40, &at), EFI_OUT_OF_RESOURCES);
  // Pool is not freed page-wise.
  VOID *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &pool), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(reinterpret_cast<uint64_t>(pool), 1), EFI_NOT_FOUND);
}

// Platform data reads zero when handed out: fresh pages as they come, and pages an earlier block
// left written (past the size it asked for too) are cleared first.
TEST_F(Memory, PlatformDataReadsZeroWhenHandedOut) {
  auto all_zero = [](const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  // 0x1800 bytes take up two whole pages, so the check and the fill below cover 0x2000 bytes,
  // including the part past the requested size.
  auto *first = static_cast<uint8_t *>(model.PlatformAllocate(0x1800));
  EXPECT_TRUE(all_zero(first, 0x2000));
  std::memset(first, 0x5A, 0x2000);
  model.PlatformFree(first);
  auto *again = static_cast<uint8_t *>(model.PlatformAllocate(0x10));
  // Without this the test could pass on fresh pages that were zero anyway. It makes sure that the
  // new block lies in the pages just filled with 0x5A.
  ASSERT_TRUE(again >= first && again < first + 0x2000) << "the freed pages are the highest free ones";
  EXPECT_TRUE(all_zero(again, 0x1000));
}

TEST_F(Memory, MemoryMapDescribesTheArenaAndKeysExitBootServices) {
  // The image slot holds the bottom of the arena; the first pages above it are free.
  EFI_PHYSICAL_ADDRESS at = LowMemory::kDefaultBase + BootServicesModel::kImageSlotBytes;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 2, &at), EFI_SUCCESS);
  UINTN size = 0, key = 0, desc_size = 0;
  UINT32 version = 0;
  // Zero room asks for the size needed, which then sets the length of the buffer.
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
  // A descriptor takes more room than the structure, so the loop must step by desc_size; indexing
  // an array of the structure would drift off the entries.
  EXPECT_GT(desc_size, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(version, 1u);
  std::vector<uint8_t> buffer(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &desc_size,
                             &version),
            EFI_SUCCESS);
  uint64_t pages = 0, expected_base = LowMemory::kDefaultBase;
  bool found = false, slot = false;
  for (UINTN off = 0; off < size; off += desc_size) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(buffer.data() + off);
    // Each entry must start where the one before ended, so a gap or an overlap fails here.
    EXPECT_EQ(d->PhysicalStart, expected_base);  // contiguous, in address order
    expected_base += d->NumberOfPages * EFI_PAGE_SIZE;
    pages += d->NumberOfPages;
    found |= d->PhysicalStart == at && d->Type == EfiACPIReclaimMemory && d->NumberOfPages == 2;
    slot |= d->PhysicalStart == model.ImageSlot() && d->Type == EfiBootServicesCode &&
            d->NumberOfPages * EFI_PAGE_SIZE == BootServicesModel::kImageSlotBytes;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(slot);
  // The entries together cover the whole arena, free memory included.
  EXPECT_EQ(pages * EFI_PAGE_SIZE, LowMemory::kDefaultSize);

  // The key goes stale with the next change of the map.
  VOID *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &pool), EFI_SUCCESS);
  EXPECT_EQ(bs->ExitBootServices(model.ImageHandle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(model.BootServicesExited());
  // The pool allocation may have split a range and so added entries; the doubled buffer leaves
  // room for them.
  size = buffer.size() * 2;
  buffer.resize(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &desc_size,
                             &version),
            EFI_SUCCESS);
  // Nothing is allocated between reading the map and this call, so the key is still current.
  EXPECT_EQ(bs->ExitBootServices(model.ImageHandle(), key), EFI_SUCCESS);
  EXPECT_TRUE(model.BootServicesExited());
}

TEST_F(Memory, PoolLeftBehindByACallIsReportedOnce) {
  VOID *kept = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &kept), EFI_SUCCESS);  // before: not the call's
  for (int i = 0; i < 3; ++i) {
    // A fresh mark in each round keeps earlier leaks out of the count. With one mark for all
    // rounds the leaks would add up as 1 + 2 + 3 = 6 instead of 3.
    const uint64_t mark = model.PoolMark();
    VOID *scratch = nullptr, *leak = nullptr;
    bs->AllocatePool(EfiBootServicesData, 30, &scratch);
    bs->AllocatePool(EfiBootServicesData, 12, &leak);
    bs->FreePool(scratch);
    model.NotePoolLeaks("GetEdid", mark);
  }
  const uint64_t mark = model.PoolMark();
  // Nothing was allocated after this mark, so the call adds no report, even though earlier blocks
  // are still in use.
  model.NotePoolLeaks("clean call", mark);
  model.FinalChecks();
  ASSERT_EQ(Diags("pool-leak"), 1u);
  // Each round frees the 30 bytes and keeps the 12, so three rounds are merged into one message
  // with 3 allocations and 36 bytes. `kept` is older than the marks and is left out.
  EXPECT_NE(ctx.diags.All().back().message.find("GetEdid left pool behind in 3 call(s): 3 allocation(s), 36 byte(s)"),
            std::string::npos);
  // A second run of the final checks must not repeat the report.
  model.FinalChecks();
  EXPECT_EQ(Diags("pool-leak"), 1u);
}

}  // namespace
}  // namespace sim::test
