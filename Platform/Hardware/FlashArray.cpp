/*
 * Implements the bulk operations of a sparse byte array by cutting each range at page boundaries.
 * A null page stands for 4 KiB of 0xFF; Write creates pages only when needed and Fill drops them
 * again.
 */
#include "Hardware/FlashArray.h"

#include <algorithm>

namespace sim {

FlashArray::Page *FlashArray::Materialize(uint64_t page) {
  auto fresh = std::make_unique<Page>();
  fresh->fill(kErased);
  pages_[page] = std::move(fresh);
  return pages_[page].get();
}

// Plain overwrite, without combining with the old cell values. Bytes past the end of the part are
// dropped.
void FlashArray::Write(uint64_t at, std::span<const uint8_t> bytes) {
  while (!bytes.empty() && at < size_) {
    const uint64_t page = at / kPageBytes;
    // Up to the end of this page: 0x20 bytes at 0xFF0 go as 0x10 to page 0 and 0x10 to page 1.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), (page + 1) * kPageBytes - at));
    const auto chunk = bytes.first(n);
    if (pages_[page] != nullptr || std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != kErased; })) {
      Page *p = pages_[page] != nullptr ? pages_[page].get() : Materialize(page);
      std::copy(chunk.begin(), chunk.end(), p->begin() + static_cast<ptrdiff_t>(at % kPageBytes));
    }
    at += n;
    bytes = bytes.subspan(n);
  }
}

void FlashArray::Fill(uint64_t begin, uint64_t end, uint8_t value) {
  end = std::min(end, size_);
  while (begin < end) {
    const uint64_t page = begin / kPageBytes;
    const uint64_t page_end = std::min(end, (page + 1) * kPageBytes);
    // The last page may be short: in a part of 0x1800 bytes, 0x1000 to 0x1800 counts as a whole
    // page.
    if (value == kErased && begin % kPageBytes == 0 && page_end - begin == std::min(kPageBytes, size_ - begin)) {
      pages_[page].reset();
    } else {
      for (uint64_t a = begin; a < page_end; ++a) Set(a, value);
    }
    begin = page_end;
  }
}

std::vector<uint8_t> FlashArray::Bytes(uint64_t at, uint64_t count) const {
  const uint64_t end = std::min(size_, at + count);
  // Starting from 0xFF means absent pages need no copying. The result is shorter than count when
  // the range runs past the end.
  std::vector<uint8_t> out(end > at ? end - at : 0, kErased);
  for (uint64_t a = at; a < end;) {
    const uint64_t page = a / kPageBytes;
    const uint64_t n = std::min(end, (page + 1) * kPageBytes) - a;
    if (const Page *p = pages_[page].get())
      std::copy_n(p->begin() + static_cast<ptrdiff_t>(a % kPageBytes), n, out.begin() + static_cast<ptrdiff_t>(a - at));
    a += n;
  }
  return out;
}

size_t FlashArray::PagesHeld() const {
  return static_cast<size_t>(std::count_if(pages_.begin(), pages_.end(), [](const auto &p) { return p != nullptr; }));
}

}  // namespace sim
