// Pool and pages by memory type, all from the low arena, and the memory map over it. Each pool
// block gets its own page range with a guard after it, so an overrun shows at FreePool; the
// bookkeeping stays off the arena.
#include <fmt/format.h>

#include <stdexcept>

#include "Firmware/BootServicesImpl.h"

namespace sim {

using Impl = BootServicesModel::Impl;

namespace {

// Page size used for each allocation, free and map entry here; it must match the arena's own,
// since page counts are passed to it as they are.
constexpr uint64_t kPage = LowMemory::kPageSize;
// Descriptors are handed out at this stride, larger than the structure, as firmware does: a
// caller that steps by sizeof(EFI_MEMORY_DESCRIPTOR) reads garbage.
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

// Rounds up to whole pages. Zero bytes still count as one page, one full page stays one, and one
// byte more makes two. The sum would wrap near the top of the 64-bit range, so callers compare the
// size with the arena's first.
uint64_t PagesFor(uint64_t bytes) { return bytes == 0 ? 1 : (bytes + kPage - 1) / kPage; }

// Conventional memory is refused because GetMemoryMap uses that type for free gaps, and an
// allocation carrying it could not be told from one.
bool ValidType(uint32_t type) {
  if (type >= 0x70000000u) return true;  // OEM and OS loader ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

}  // namespace

bool Impl::ValidPoolType(uint32_t type) { return ValidType(type); }
bool Impl::ValidPageType(uint32_t type) { return ValidType(type); }

// Returns null when the arena has no room. The guard is counted in before rounding, so a request
// of exactly one page takes at least two.
void *Impl::AllocatePoolInternal(EFI_MEMORY_TYPE type, uint64_t size) {
  // This test comes first so that adding the guard size below cannot wrap to a small page count.
  if (size > arena.Size()) return nullptr;
  const uint64_t pages = PagesFor(size + kPoolGuardBytes);
  const auto at = arena.AllocateAny(pages, type, ArenaUse::Pool, LowMemory::Place::Lowest);
  if (!at) return nullptr;
  std::memset(LowMemory::Host(*at), kFreshMemoryByte, size);
  std::memset(LowMemory::Host(*at + size), kPoolGuardByte, kPoolGuardBytes);
  // The block keeps the size asked for, not the rounded one: the guard starts right at address +
  // size, and CheckGuard must find it there.
  pool.emplace(*at, PoolBlock{*at, size, pages, static_cast<uint32_t>(type), ++pool_serial});
  pool_bytes += size;
  return LowMemory::Host(*at);
}

// The guard begins at the first byte past the requested size, so even a one-byte overrun inside
// the last page is noticed.
bool Impl::CheckGuard(const PoolBlock &b) const {
  const auto *g = static_cast<const uint8_t *>(LowMemory::Host(b.address + b.size));
  for (size_t i = 0; i < kPoolGuardBytes; ++i)
    if (g[i] != kPoolGuardByte) return false;
  return true;
}

// A zero size is valid and yields a block that holds only its guard. Bad arguments leave *buffer
// alone, while a lack of room sets it to null.
EFI_STATUS Impl::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
  *buffer = AllocatePoolInternal(type, size);
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Only the exact address that AllocatePool returned is accepted, because blocks are looked up by
// their start.
EFI_STATUS Impl::FreePool(void *buffer) {
  if (buffer == nullptr) {
    ctx.Diagnose("free-unknown-pool", "FreePool(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t addr = reinterpret_cast<uint64_t>(buffer);
  auto it = pool.find(addr);
  if (it == pool.end()) {
    std::string where = "outside the firmware's memory";
    // The lookups only choose the wording of the diagnostic; the call fails the same way in each
    // case.
    if (const ArenaRange *r = arena.Find(addr)) {
      where = r->use == ArenaUse::Pool    ? "inside another pool block"
              : r->use == ArenaUse::Pages ? "inside pages from AllocatePages"
                                          : "inside firmware-owned memory";
    } else if (arena.Contains(addr)) {
      where = "in free memory (freed before?)";
    }
    ctx.Diagnose("free-unknown-pool", fmt::format("FreePool(0x{:X}): not a pool block, {}", addr, where));
    return EFI_INVALID_PARAMETER;
  }
  const PoolBlock b = it->second;
  // An overrun is reported but does not stop the free, which still returns success.
  if (!CheckGuard(b))
    ctx.Diagnose("pool-overrun", fmt::format("the {} byte(s) after pool block 0x{:X} (size {}) were written",
                                             kPoolGuardBytes, b.address, b.size));
  // Freed memory keeps no useful contents, as on a board where it is soon reused.
  std::memset(buffer, kFreshMemoryByte, b.size);
  arena.Free(b.address, b.pages, ArenaUse::Pool);
  pool_bytes -= b.size;
  pool.erase(it);
  return EFI_SUCCESS;
}

// *memory is an input for AllocateMaxAddress and AllocateAddress. It is written only on success,
// so a failed call leaves the caller's value intact.
EFI_STATUS Impl::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || how >= MaxAllocateType || !ValidPageType(type) || pages == 0)
    return EFI_INVALID_PARAMETER;
  std::optional<uint64_t> at;
  switch (how) {
    case AllocateAnyPages:
      // Pages are requested from the high end and pool from the low end, which keeps the two apart
      // while there is room.
      at = arena.AllocateAny(pages, type, ArenaUse::Pages, LowMemory::Place::Highest);
      if (!at) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      // Nothing lies below the arena: no amount of freeing would make room there.
      if (*memory < arena.Base()) return EFI_NOT_FOUND;
      at = arena.AllocateBelow(*memory, pages, type, ArenaUse::Pages);
      if (!at) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateAddress:
      if (*memory % kPage != 0) return EFI_INVALID_PARAMETER;
      at = arena.AllocateAt(*memory, pages, type, ArenaUse::Pages);
      if (!at) return EFI_NOT_FOUND;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  std::memset(LowMemory::Host(*at), kFreshMemoryByte, pages * kPage);
  *memory = *at;
  return EFI_SUCCESS;
}

// Part of a range may be freed, starting at any of its pages, but one call cannot reach across two
// allocations. In a four-page range, a free that starts at the third page may cover two at most.
EFI_STATUS Impl::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % kPage != 0) return EFI_INVALID_PARAMETER;
  const ArenaRange *r = arena.Find(memory);
  // The distance to the range's end is divided into pages instead of multiplying the caller's
  // count, which could wrap. The null test must stay ahead of the uses of r.
  if (pages == 0 || r == nullptr || r->use != ArenaUse::Pages || pages > (r->End() - memory) / kPage) {
    ctx.Diagnose("free-unknown-pages",
                 fmt::format("FreePages(0x{:X}, {}): not pages that AllocatePages handed out", memory, pages));
    return EFI_NOT_FOUND;
  }
  std::memset(LowMemory::Host(memory), kFreshMemoryByte, pages * kPage);
  arena.Free(memory, pages, ArenaUse::Pages);
  return EFI_SUCCESS;
}

// The list is built off the arena, so making it does not change the map being described. A caller
// first asks with a small size, learns the needed size and stride, and calls again; the key is
// written only on success.
EFI_STATUS Impl::GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                              UINT32 *version) {
  if (size == nullptr || key == nullptr || desc_size == nullptr || version == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // Touching ranges of one type become one descriptor, whether they came from pool, pages or the
  // platform.
  auto add = [&](uint64_t base, uint64_t pages, uint32_t type) {
    if (!out.empty() && out.back().Type == type &&
        out.back().PhysicalStart + out.back().NumberOfPages * kPage == base) {
      out.back().NumberOfPages += pages;
      return;
    }
    uint64_t attr = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) attr |= EFI_MEMORY_RUNTIME;
    out.push_back(EFI_MEMORY_DESCRIPTOR{type, base, 0, pages, attr});
  };
  // The cursor is the end of what has been described, so this relies on allocations in ascending
  // order. With the base at 0x100000 and one 0x1000-byte page allocated at 0x102000, the map gets
  // two free pages, that page, then free memory from 0x103000.
  uint64_t cursor = arena.Base();
  for (const ArenaRange &r : arena.Allocations()) {
    if (r.base > cursor) add(cursor, (r.base - cursor) / kPage, EfiConventionalMemory);
    add(r.base, r.pages, r.type);
    cursor = r.End();
  }
  if (cursor < arena.Limit()) add(cursor, (arena.Limit() - cursor) / kPage, EfiConventionalMemory);
  const UINTN need = out.size() * kDescriptorSize;
  *desc_size = kDescriptorSize;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // The size is tested before the null map, so a sizing call with a null map and size 0 gets
  // EFI_BUFFER_TOO_SMALL.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto *bytes = reinterpret_cast<uint8_t *>(map);
  for (size_t i = 0; i < out.size(); ++i) {
    // Clears the whole stride, so the bytes past the structure read as zero.
    std::memset(bytes + i * kDescriptorSize, 0, kDescriptorSize);
    std::memcpy(bytes + i * kDescriptorSize, &out[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *size = need;
  *key = arena.Generation();
  return EFI_SUCCESS;
}

// Hands out zeroed whole pages for the platform's own data. Running out throws instead of
// returning a status. FreePages refuses these pages because their use is Platform.
void *Impl::PlatformPages(uint64_t bytes, EFI_MEMORY_TYPE type) {
  const ArenaRange *r = bytes > arena.Size()
                           ? nullptr
                           : arena.AllocateRange(PagesFor(bytes), type, ArenaUse::Platform, LowMemory::Place::Highest, bytes);
  if (r == nullptr) throw std::runtime_error(fmt::format("the low arena has no room for 0x{:X} byte(s) of platform data", bytes));
  if (!r->zero_filled) std::memset(LowMemory::Host(r->base), 0, PagesFor(bytes) * kPage);
  return LowMemory::Host(r->base);
}

}  // namespace sim
