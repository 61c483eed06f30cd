/*
 * First-fit allocation over one address range, driven by an ordered map of live blocks. Allocate
 * walks the gaps between them in address order, and Free only erases an entry, so neighbouring
 * gaps merge by themselves.
 */
#include "Firmware/SmramPool.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint64_t kSmramAlign = 16;
}

void SmramPool::Reset(uint64_t base, uint64_t size) {
  base_ = base;
  size_ = size;
  high_ = base;
  used_.clear();
}

std::optional<uint64_t> SmramPool::Allocate(uint64_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > size_) return std::nullopt;
  const uint64_t need = (bytes + kSmramAlign - 1) & ~(kSmramAlign - 1);
  uint64_t cursor = base_;
  for (const auto &[b, n] : used_) {
    if (b - cursor >= need) break;
    // The map keeps the size asked for, so it is rounded up again here: a 20-byte block takes 32
    // bytes.
    cursor = b + ((n + kSmramAlign - 1) & ~(kSmramAlign - 1));
  }
  if (base_ + size_ - cursor < need) return std::nullopt;
  used_.emplace(cursor, bytes);
  in_use_ += bytes;
  high_ = std::max(high_, cursor + need);
  return cursor;
}

bool SmramPool::Free(uint64_t address) {
  auto it = used_.find(address);
  if (it == used_.end()) return false;
  in_use_ -= it->second;
  used_.erase(it);
  return true;
}

}  // namespace sim
