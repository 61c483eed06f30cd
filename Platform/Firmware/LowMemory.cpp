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

void DropParked() {
  if (g_parked.size != 0) munmap(reinterpret_cast<void *>(g_parked.base), g_parked.size);
  g_parked = {};
}

}  // namespace

LowMemory::LowMemory(uint64_t base, uint64_t size) : base_(base), size_(size) {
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
  for (const auto &[base, end] : handed_out_) std::memset(Host(base), 0, end - base);
  DropParked();
  g_parked = {base_, size_};
}

bool LowMemory::Contains(uint64_t address, uint64_t length) const {
  return address >= base_ && address < Limit() && length <= Limit() - address;
}

std::optional<uint64_t> LowMemory::Insert(uint64_t base, uint64_t pages, uint32_t type, ArenaUse use) {
  const uint64_t bytes = pages * kPageSize;
  bool zero_filled = true;
  if (HandedOut(base, base + bytes)) zero_filled = false;
  ranges_.emplace(base, ArenaRange{base, pages, type, use, zero_filled});
  // A reserved range is its owner's to clean (SMRAM is mostly never written).
  if (use != ArenaUse::Reserved) NoteHandedOut(base, base + bytes);
  pages_in_use_ += pages;
  ++generation_;
  return base;
}

bool LowMemory::HandedOut(uint64_t base, uint64_t end) const {
  auto it = handed_out_.lower_bound(end);  // first range starting at or past end
  return it != handed_out_.begin() && std::prev(it)->second > base;
}

void LowMemory::NoteHandedOut(uint64_t base, uint64_t end) {
  // Merge with every range it touches or overlaps.
  auto it = handed_out_.upper_bound(base);
  if (it != handed_out_.begin() && std::prev(it)->second >= base) --it;
  while (it != handed_out_.end() && it->first <= end) {
    base = std::min(base, it->first);
    end = std::max(end, it->second);
    it = handed_out_.erase(it);
  }
  handed_out_.emplace(base, end);
}

std::optional<uint64_t> LowMemory::AllocateAny(uint64_t pages, uint32_t type, ArenaUse use, Place place) {
  if (place == Place::Highest) return AllocateBelow(Limit() - 1, pages, type, use);
  if (pages == 0 || pages > size_ / kPageSize) return std::nullopt;
  const uint64_t bytes = pages * kPageSize;
  uint64_t cursor = base_;
  for (const auto &[b, r] : ranges_) {
    if (b - cursor >= bytes) return Insert(cursor, pages, type, use);
    cursor = r.End();
  }
  if (Limit() - cursor >= bytes) return Insert(cursor, pages, type, use);
  return std::nullopt;
}

std::optional<uint64_t> LowMemory::AllocateBelow(uint64_t max_address, uint64_t pages, uint32_t type,
                                                 ArenaUse use) {
  if (pages == 0 || pages > size_ / kPageSize || max_address < base_) return std::nullopt;
  const uint64_t bytes = pages * kPageSize;
  // Free ranges are the gaps between allocations; walk them from the top.
  uint64_t top = max_address >= Limit() - 1 ? Limit() : ((max_address + 1) & ~(kPageSize - 1));
  auto it = ranges_.lower_bound(top);
  while (true) {
    const uint64_t gap_low = it == ranges_.begin() ? base_ : std::prev(it)->second.End();
    const uint64_t gap_high = top;  // one past
    if (gap_high > gap_low && gap_high - gap_low >= bytes) return Insert(gap_high - bytes, pages, type, use);
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    // Allocations above top are out of reach; an allocation straddling top ends the gap below it.
    top = std::min(top, it->second.base);
  }
}

std::optional<uint64_t> LowMemory::AllocateAt(uint64_t address, uint64_t pages, uint32_t type, ArenaUse use) {
  if (pages == 0 || address % kPageSize != 0 || pages > size_ / kPageSize || !Contains(address, pages * kPageSize))
    return std::nullopt;
  const uint64_t end = address + pages * kPageSize;
  auto it = ranges_.lower_bound(address);
  if (it != ranges_.end() && it->second.base < end) return std::nullopt;
  if (it != ranges_.begin() && std::prev(it)->second.End() > address) return std::nullopt;
  return Insert(address, pages, type, use);
}

bool LowMemory::Free(uint64_t address, uint64_t pages, ArenaUse use) {
  if (pages == 0 || address % kPageSize != 0) return false;
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin()) return false;
  --it;
  ArenaRange r = it->second;
  const uint64_t end = address + pages * kPageSize;
  if (r.use != use || end > r.End() || end < address) return false;
  ranges_.erase(it);
  if (address > r.base) ranges_.emplace(r.base, ArenaRange{r.base, (address - r.base) / kPageSize, r.type, r.use});
  if (end < r.End()) ranges_.emplace(end, ArenaRange{end, (r.End() - end) / kPageSize, r.type, r.use});
  pages_in_use_ -= pages;
  ++generation_;
  return true;
}

const ArenaRange *LowMemory::Find(uint64_t address) const {
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin()) return nullptr;
  --it;
  return address < it->second.End() ? &it->second : nullptr;
}

std::vector<ArenaRange> LowMemory::Allocations() const {
  std::vector<ArenaRange> out;
  out.reserve(ranges_.size());
  for (const auto &[b, r] : ranges_) out.push_back(r);
  return out;
}

uint64_t LowMemory::PagesInUse(ArenaUse use) const {
  uint64_t n = 0;
  for (const auto &[b, r] : ranges_)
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
