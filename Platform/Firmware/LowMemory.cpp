#include "Firmware/LowMemory.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {

namespace {

// The mapping of the last arena that went away, kept for the next one at the same place: a
// machine is built for every boot, and mapping, faulting in and unmapping the pages it touches
// would cost more than the boot. Everything the last arena handed out was zeroed before it
// was parked, so the next arena starts zero-filled as from a fresh mapping.
struct ParkedMapping {
  uint64_t base = 0;
  uint64_t size = 0;
};
ParkedMapping g_parked;

// The bookkeeping of the last arena, emptied, kept for the next one with its capacity: a boot
// makes the same few dozen allocations, and growing the lists again costs allocations each time.
struct ParkedLists {
  std::vector<ArenaRange> ranges;
  std::vector<LowMemory::Extent> handed_out;
};
ParkedLists &Parked() {
  static ParkedLists lists;
  return lists;
}

void DropParked() {
  if (g_parked.size != 0) munmap(reinterpret_cast<void *>(g_parked.base), g_parked.size);
  g_parked = {};
}

}  // namespace

LowMemory::LowMemory(uint64_t base, uint64_t size) : base_(base), size_(size) {
  ranges_.swap(Parked().ranges);
  handed_out_.swap(Parked().handed_out);
  ranges_.reserve(64);  // a boot's allocations, without regrowth
  handed_out_.reserve(16);
  if (base % kPageSize != 0 || size % kPageSize != 0 || size == 0 || base == 0 || base + size > kShadowStart)
    throw std::invalid_argument(fmt::format("low arena 0x{:X}+0x{:X}: not page aligned or not below 0x{:X}",
                                            base, size, kShadowStart));
  if (g_parked.base == base && g_parked.size == size) {
    g_parked = {};
    return;
  }
  if (g_parked.size != 0 && g_parked.base < base + size && base < g_parked.base + g_parked.size) DropParked();
  void *p = mmap(reinterpret_cast<void *>(base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    throw std::runtime_error(fmt::format("cannot map the low arena at 0x{:X} (0x{:X} bytes): {}", base, size,
                                         std::strerror(errno)));
  if (reinterpret_cast<uint64_t>(p) != base) {
    // An old kernel takes MAP_FIXED_NOREPLACE as a hint only.
    munmap(p, size);
    throw std::runtime_error(fmt::format("cannot map the low arena at 0x{:X}: address in use", base));
  }
}

LowMemory::~LowMemory() {
  for (const Extent &e : handed_out_) std::memset(Host(e.base), 0, e.end - e.base);
  DropParked();
  g_parked = {base_, size_};
  ranges_.clear();
  handed_out_.clear();
  Parked().ranges.swap(ranges_);
  Parked().handed_out.swap(handed_out_);
}

bool LowMemory::Contains(uint64_t address, uint64_t length) const {
  return address >= base_ && address < Limit() && length <= Limit() - address;
}

std::vector<ArenaRange>::iterator LowMemory::LowerBound(uint64_t address) {
  return std::lower_bound(ranges_.begin(), ranges_.end(), address,
                          [](const ArenaRange &r, uint64_t a) { return r.base < a; });
}

std::vector<ArenaRange>::const_iterator LowMemory::LowerBound(uint64_t address) const {
  return std::lower_bound(ranges_.begin(), ranges_.end(), address,
                          [](const ArenaRange &r, uint64_t a) { return r.base < a; });
}

ArenaRange *LowMemory::Insert(std::vector<ArenaRange>::iterator at, uint64_t base, uint64_t pages, uint32_t type,
                              ArenaUse use, uint64_t handed) {
  const uint64_t bytes = pages * kPageSize;
  // A reserved range is its owner's to clean (SMRAM is mostly never written). Of the others,
  // the bytes handed out are noted; the rest of the last page nobody was given.
  const bool zero_filled = !HandedOut(base, base + bytes);
  if (use != ArenaUse::Reserved && handed != 0) NoteHandedOut(base, base + std::min(handed, bytes));
  ArenaRange &r = *ranges_.insert(at, ArenaRange{base, pages, type, use, zero_filled});
  pages_in_use_ += pages;
  ++generation_;
  return &r;
}

bool LowMemory::HandedOut(uint64_t base, uint64_t end) const {
  // The first extent starting at or past end; the one before it overlaps when it ends past base.
  auto it = std::lower_bound(handed_out_.begin(), handed_out_.end(), end,
                             [](const Extent &e, uint64_t a) { return e.base < a; });
  return it != handed_out_.begin() && std::prev(it)->end > base;
}

bool LowMemory::NoteHandedOut(uint64_t base, uint64_t end) {
  // Merge with every extent it touches or overlaps: those from the first ending at or past base
  // to the last starting at or before end. Of those, the ones that overlap held handed-out bytes.
  auto first = std::lower_bound(handed_out_.begin(), handed_out_.end(), base,
                                [](const Extent &e, uint64_t a) { return e.end < a; });
  auto last = first;
  bool fresh = true;
  const uint64_t asked_base = base, asked_end = end;
  while (last != handed_out_.end() && last->base <= end) {
    if (last->end > asked_base && last->base < asked_end) fresh = false;
    base = std::min(base, last->base);
    end = std::max(end, last->end);
    ++last;
  }
  if (first == last) {
    handed_out_.insert(first, Extent{base, end});
    return fresh;
  }
  *first = Extent{base, end};
  handed_out_.erase(first + 1, last);
  return fresh;
}

std::optional<uint64_t> LowMemory::AllocateAny(uint64_t pages, uint32_t type, ArenaUse use, Place place,
                                               uint64_t handed) {
  if (const ArenaRange *r = AllocateRange(pages, type, use, place, handed)) return r->base;
  return std::nullopt;
}

const ArenaRange *LowMemory::AllocateRange(uint64_t pages, uint32_t type, ArenaUse use, Place place,
                                           uint64_t handed) {
  if (place == Place::Highest) return InsertBelow(Limit() - 1, pages, type, use, handed);
  if (pages == 0 || pages > size_ / kPageSize) return nullptr;
  const uint64_t bytes = pages * kPageSize;
  uint64_t cursor = base_;
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    if (it->base - cursor >= bytes) return Insert(it, cursor, pages, type, use, handed);
    cursor = it->End();
  }
  if (Limit() - cursor >= bytes) return Insert(ranges_.end(), cursor, pages, type, use, handed);
  return nullptr;
}

std::optional<uint64_t> LowMemory::AllocateBelow(uint64_t max_address, uint64_t pages, uint32_t type,
                                                 ArenaUse use) {
  if (const ArenaRange *r = InsertBelow(max_address, pages, type, use)) return r->base;
  return std::nullopt;
}

ArenaRange *LowMemory::InsertBelow(uint64_t max_address, uint64_t pages, uint32_t type, ArenaUse use,
                                   uint64_t handed) {
  if (pages == 0 || pages > size_ / kPageSize || max_address < base_) return nullptr;
  const uint64_t bytes = pages * kPageSize;
  // Free ranges are the gaps between allocations; walk them from the top.
  uint64_t top = max_address >= Limit() - 1 ? Limit() : ((max_address + 1) & ~(kPageSize - 1));
  auto it = LowerBound(top);
  while (true) {
    const uint64_t gap_low = it == ranges_.begin() ? base_ : std::prev(it)->End();
    const uint64_t gap_high = top;  // one past
    if (gap_high > gap_low && gap_high - gap_low >= bytes) return Insert(it, gap_high - bytes, pages, type, use, handed);
    if (it == ranges_.begin()) return nullptr;
    --it;
    // Allocations above top are out of reach; an allocation straddling top ends the gap below it.
    top = std::min(top, it->base);
  }
}

std::optional<uint64_t> LowMemory::AllocateAt(uint64_t address, uint64_t pages, uint32_t type, ArenaUse use) {
  if (pages == 0 || address % kPageSize != 0 || pages > size_ / kPageSize || !Contains(address, pages * kPageSize))
    return std::nullopt;
  const uint64_t end = address + pages * kPageSize;
  auto it = LowerBound(address);
  if (it != ranges_.end() && it->base < end) return std::nullopt;
  if (it != ranges_.begin() && std::prev(it)->End() > address) return std::nullopt;
  return Insert(it, address, pages, type, use)->base;
}

bool LowMemory::Free(uint64_t address, uint64_t pages, ArenaUse use) {
  if (pages == 0 || address % kPageSize != 0) return false;
  auto it = LowerBound(address + 1);  // past the range holding address
  if (it == ranges_.begin()) return false;
  --it;
  const ArenaRange r = *it;
  const uint64_t end = address + pages * kPageSize;
  if (r.use != use || end > r.End() || end < address) return false;
  // What stays of the range: the part below address in place of it, the part past end after it.
  const bool below = address > r.base, above = end < r.End();
  if (below) {
    *it = ArenaRange{r.base, (address - r.base) / kPageSize, r.type, r.use};
    if (above) ranges_.insert(it + 1, ArenaRange{end, (r.End() - end) / kPageSize, r.type, r.use});
  } else if (above) {
    *it = ArenaRange{end, (r.End() - end) / kPageSize, r.type, r.use};
  } else {
    ranges_.erase(it);
  }
  pages_in_use_ -= pages;
  ++generation_;
  return true;
}

const ArenaRange *LowMemory::Find(uint64_t address) const {
  auto it = LowerBound(address + 1);
  if (it == ranges_.begin()) return nullptr;
  --it;
  return address < it->End() ? &*it : nullptr;
}

uint64_t LowMemory::PagesInUse(ArenaUse use) const {
  uint64_t n = 0;
  for (const ArenaRange &r : ranges_)
    if (r.use == use) n += r.pages;
  return n;
}

void LowMemory::Reset() {
  ranges_.clear();
  handed_out_.clear();
  pages_in_use_ = 0;
  ++generation_;
  // Anonymous private pages read back as zero after MADV_DONTNEED.
  madvise(reinterpret_cast<void *>(base_), size_, MADV_DONTNEED);
}

}  // namespace sim
