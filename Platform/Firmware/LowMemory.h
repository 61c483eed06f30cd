// The simulated machine's memory below 4 GiB: one host mapping at a fixed low address, so that a
// "physical address" the firmware hands out is also a usable host pointer (identity mapped).
// Page bookkeeping lives off the arena, so nothing the driver writes can corrupt it.
//
// The arena sits entirely below 0x7fff8000, where AddressSanitizer's shadow memory begins.
// Users: boot-services pool and pages, platform-side data (board tables, EDID bytes, device
// paths), and ranges other models carve out for themselves (SMRAM).
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

// Who owns an allocated range: which free routine may release it.
enum class ArenaUse : uint8_t {
  Pages,     // AllocatePages
  Pool,      // AllocatePool (one range per pool block)
  Platform,  // simulator-side data and firmware-owned tables
  Reserved,  // carved out for another model (SMRAM)
};

struct ArenaRange {
  uint64_t base = 0;
  uint64_t pages = 0;
  uint32_t type = 0;  // EFI_MEMORY_TYPE
  ArenaUse use = ArenaUse::Pages;
  // Its pages read zero when handed out: nothing handed out since the arena was mapped (or
  // reset) overlapped them, so an owner that wants zeros need not write them.
  bool zero_filled = false;
  uint64_t End() const { return base + pages * kPageSize; }  // one past the last byte
  static constexpr uint64_t kPageSize = 0x1000;
};

class LowMemory {
 public:
  static constexpr uint64_t kPageSize = 0x1000;
  static constexpr uint64_t kDefaultBase = 0x10000000;
  static constexpr uint64_t kDefaultSize = 0x18000000;  // 384 MiB: 0x10000000..0x27FFFFFF
  static constexpr uint64_t kShadowStart = 0x7fff8000;  // nothing of the arena at or above

  // Maps the range (MAP_FIXED_NOREPLACE), or takes over the zeroed mapping the last arena at
  // the same place left. Throws std::runtime_error when the range is taken, e.g. by a second
  // live arena at the same base. Memory outside allocations reads zero.
  explicit LowMemory(uint64_t base = kDefaultBase, uint64_t size = kDefaultSize);
  ~LowMemory();
  LowMemory(const LowMemory &) = delete;
  LowMemory &operator=(const LowMemory &) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  uint64_t Limit() const { return base_ + size_; }  // one past the last byte
  bool Contains(uint64_t address, uint64_t length = 1) const;
  bool Contains(const void *p, uint64_t length = 1) const {
    return Contains(reinterpret_cast<uint64_t>(p), length);
  }
  static void *Host(uint64_t address) { return reinterpret_cast<void *>(address); }

  // Lowest-addressed or highest-addressed free range that fits.
  enum class Place { Lowest, Highest };
  // `handed`: the bytes from the range's base that its owner is given and writes (a platform
  // table the model builds); the rest of its last page is given to nobody, so the arena never
  // zeroes it. All of the range unless said: the driver's pool and pages are zeroed whole.
  static constexpr uint64_t kWholeRange = UINT64_MAX;
  std::optional<uint64_t> AllocateAny(uint64_t pages, uint32_t type, ArenaUse use, Place place,
                                      uint64_t handed = kWholeRange);
  // The same, answering with the range as it went in (its zero_filled tells an owner that wants
  // zeros whether it must write them); NULL when nothing fits. Valid until the next change.
  const ArenaRange *AllocateRange(uint64_t pages, uint32_t type, ArenaUse use, Place place,
                                  uint64_t handed = kWholeRange);
  // Highest free range whose last byte is at or below max_address.
  std::optional<uint64_t> AllocateBelow(uint64_t max_address, uint64_t pages, uint32_t type, ArenaUse use);
  // Exactly at address (page aligned); nullopt when any page is taken or outside the arena.
  std::optional<uint64_t> AllocateAt(uint64_t address, uint64_t pages, uint32_t type, ArenaUse use);

  // Releases [address, address + pages) when it lies inside one allocation of that use (a part
  // of an allocation may be released; the rest stays). False, and nothing changes, otherwise.
  bool Free(uint64_t address, uint64_t pages, ArenaUse use);

  // The allocation holding address, or NULL; valid until the next allocation or release.
  const ArenaRange *Find(uint64_t address) const;
  // Every allocation in address order; valid until the next allocation or release.
  const std::vector<ArenaRange> &Allocations() const { return ranges_; }
  uint64_t PagesInUse() const { return pages_in_use_; }
  uint64_t PagesInUse(ArenaUse use) const;
  // Changes with every allocation and release (the memory map key).
  uint64_t Generation() const { return generation_; }

  // Drops every allocation and gives the arena back as zero-filled memory.
  void Reset();

 private:
  // Adds the range at its place in ranges_ (at: the first range past it).
  ArenaRange *Insert(std::vector<ArenaRange>::iterator at, uint64_t base, uint64_t pages, uint32_t type, ArenaUse use,
                     uint64_t handed = kWholeRange);
  // AllocateBelow's walk; NULL when nothing fits.
  ArenaRange *InsertBelow(uint64_t max_address, uint64_t pages, uint32_t type, ArenaUse use,
                          uint64_t handed = kWholeRange);

  uint64_t base_ = 0;
  uint64_t size_ = 0;
  // Sorted by base, as flat vectors: a boot holds a few dozen ranges, and a walk or an insert
  // over contiguous entries costs less than map nodes made and freed for every machine.
  std::vector<ArenaRange> ranges_;

 public:
  struct Extent {
    uint64_t base, end;
  };

 private:
  // Every byte handed out since the arena was mapped or reset, freed or not, merged and
  // sorted ({base, one past the end}): what the arena zeroes when it goes away. Reserved ranges
  // are their owners' to zero.
  std::vector<Extent> handed_out_;
  // The first range whose base is at or past address.
  std::vector<ArenaRange>::iterator LowerBound(uint64_t address);
  std::vector<ArenaRange>::const_iterator LowerBound(uint64_t address) const;
  bool HandedOut(uint64_t base, uint64_t end) const;
  // Adds [base, end) to handed_out_; true when none of it was handed out before.
  bool NoteHandedOut(uint64_t base, uint64_t end);
  uint64_t pages_in_use_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace sim
