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
  used_.reserve(8);
}

std::optional<uint64_t> SmramPool::Allocate(uint64_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > size_) return std::nullopt;
  const uint64_t need = (bytes + kSmramAlign - 1) & ~(kSmramAlign - 1);
  uint64_t cursor = base_;
  auto at = used_.begin();
  for (; at != used_.end(); ++at) {
    if (at->address - cursor >= need) break;
    cursor = at->address + ((at->bytes + kSmramAlign - 1) & ~(kSmramAlign - 1));
  }
  if (base_ + size_ - cursor < need) return std::nullopt;
  used_.insert(at, Block{cursor, bytes});
  in_use_ += bytes;
  high_ = std::max(high_, cursor + need);
  return cursor;
}

bool SmramPool::Free(uint64_t address) {
  auto it = std::lower_bound(used_.begin(), used_.end(), address,
                             [](const Block &b, uint64_t a) { return b.address < a; });
  if (it == used_.end() || it->address != address) return false;
  in_use_ -= it->bytes;
  used_.erase(it);
  return true;
}

}  // namespace sim
