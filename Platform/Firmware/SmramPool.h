// SMRAM pool: first fit over the SMRAM range in 16-byte granules, with the bookkeeping kept
// outside SMRAM (a driver that overruns its block cannot corrupt the allocator).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class SmramPool {
 public:
  // Starts over on [base, base + size), with nothing allocated.
  void Reset(uint64_t base, uint64_t size);
  // The lowest free granule run that holds `bytes` (0 counts as 1); nullopt when none does.
  std::optional<uint64_t> Allocate(uint64_t bytes);
  // False when `address` is not the start of a live block.
  bool Free(uint64_t address);
  uint64_t InUse() const { return in_use_; }
  size_t Count() const { return used_.size(); }
  // One past the highest byte ever handed out since Reset: what SMRAM gives back zeroed.
  uint64_t HighWater() const { return high_; }

 private:
  uint64_t base_ = 0, size_ = 0, in_use_ = 0, high_ = 0;
  // Live blocks by address, in a sorted vector: an SMM board allocates a handful, and a map
  // would make and free a node for each at every boot.
  struct Block {
    uint64_t address, bytes;  // bytes asked for
  };
  std::vector<Block> used_;
};

}  // namespace sim
