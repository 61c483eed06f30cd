/*
 * Cuts each range at 4 KiB page boundaries and handles one page per pass. Write and Set ask
 * Materialize for storage only when a page is absent and the data is not all 0xFF. Fill hands back
 * whole pages that become erased. Bytes and PagesHeld walk the same two-level table, in which a
 * null group or page pointer stands for erased cells.
 */
#include "Hardware/FlashArray.h"

#include <algorithm>

namespace sim {

// Replaces whatever the slot holds, so a caller must first have found the page absent. With erase
// false the bytes are uninitialised and the caller has to write all 4096.
FlashArray::Page *FlashArray::Materialize(uint64_t page, bool erase) {
  std::unique_ptr<Group> &group = groups_[page / kGroupPages];
  if (group == nullptr) group = std::make_unique<Group>();
  std::unique_ptr<Page> &slot = (*group)[page % kGroupPages];
  slot = std::make_unique_for_overwrite<Page>();
  if (erase) slot->fill(kErased);
  return slot.get();
}

void FlashArray::Write(uint64_t at, std::span<const uint8_t> bytes) {
  while (!bytes.empty() && at < size_) {
    const uint64_t page = at / kPageBytes;
    // At 0x1FF0 with 0x20 bytes left, page 1 ends at 0x2000, so this pass takes 0x10 and the next
    // starts on page 2.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), (page + 1) * kPageBytes - at));
    const auto chunk = bytes.first(n);
    const auto offset = static_cast<ptrdiff_t>(at % kPageBytes);
    Page *p = PageAt(page);
    if (p == nullptr && std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != kErased; })) {
      // A new page: erased around the chunk, each byte written once.
      p = Materialize(page, false);
      std::fill(p->begin(), p->begin() + offset, kErased);
      std::fill(p->begin() + offset + static_cast<ptrdiff_t>(n), p->end(), kErased);
    }
    if (p != nullptr) std::copy(chunk.begin(), chunk.end(), p->begin() + offset);
    at += n;
    bytes = bytes.subspan(n);
  }
}

void FlashArray::Fill(uint64_t begin, uint64_t end, uint8_t value) {
  end = std::min(end, size_);
  while (begin < end) {
    const uint64_t page = begin / kPageBytes;
    const uint64_t page_end = std::min(end, (page + 1) * kPageBytes);
    // A short last page counts as whole: with size_ 0x1800, a fill from 0x1000 to the end covers
    // min(0x1000, 0x800) bytes and frees it.
    if (value == kErased && begin % kPageBytes == 0 && page_end - begin == std::min(kPageBytes, size_ - begin)) {
      if (Group *g = groups_[page / kGroupPages].get()) (*g)[page % kGroupPages].reset();
    } else {
      for (uint64_t a = begin; a < page_end; ++a) Set(a, value);
    }
    begin = page_end;
  }
}

std::vector<uint8_t> FlashArray::Bytes(uint64_t at, uint64_t count) const {
  const uint64_t end = std::min(size_, at + count);
  std::vector<uint8_t> out;
  out.reserve(end > at ? end - at : 0);
  for (uint64_t a = at; a < end;) {
    const uint64_t page = a / kPageBytes;
    const uint64_t n = std::min(end, (page + 1) * kPageBytes) - a;
    if (const Page *p = PageAt(page)) {
      const auto from = p->begin() + static_cast<ptrdiff_t>(a % kPageBytes);
      out.insert(out.end(), from, from + static_cast<ptrdiff_t>(n));
    } else {
      out.insert(out.end(), n, kErased);
    }
    a += n;
  }
  return out;
}

size_t FlashArray::PagesHeld() const {
  size_t held = 0;
  for (const auto &g : groups_)
    if (g != nullptr) held += static_cast<size_t>(std::count_if(g->begin(), g->end(), [](const auto &p) { return p != nullptr; }));
  return held;
}

}  // namespace sim
