// The cell array of a flash part, held sparsely: 4 KiB pages come into being on the first write
// that leaves a byte other than 0xFF, and a page never written reads as erased. An erased part
// costs nothing until it is programmed, however large it is: the page table itself is a short
// directory of 256 KiB groups, each made when its first page is.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sim {

class FlashArray {
 public:
  static constexpr uint64_t kPageBytes = 0x1000;
  static constexpr uint64_t kGroupPages = 64;
  static constexpr uint8_t kErased = 0xFF;

  explicit FlashArray(uint64_t size = 0)
      : size_(size), groups_((size + kPageBytes * kGroupPages - 1) / (kPageBytes * kGroupPages)) {}

  uint64_t size() const { return size_; }
  uint8_t operator[](uint64_t at) const {
    const Page *p = PageAt(at / kPageBytes);
    return p != nullptr ? (*p)[at % kPageBytes] : kErased;
  }
  uint8_t back() const { return (*this)[size_ - 1]; }

  void Set(uint64_t at, uint8_t value) {
    Page *p = PageAt(at / kPageBytes);
    if (p == nullptr) {
      if (value == kErased) return;
      p = Materialize(at / kPageBytes);
    }
    (*p)[at % kPageBytes] = value;
  }
  // Bytes from `at`; erased runs leave absent pages absent.
  void Write(uint64_t at, std::span<const uint8_t> bytes);
  // [begin, end) set to value; whole pages set to 0xFF are let go.
  void Fill(uint64_t begin, uint64_t end, uint8_t value);
  // A dense copy of [at, at + count).
  std::vector<uint8_t> Bytes(uint64_t at, uint64_t count) const;
  // Pages that hold data: what the part costs in memory.
  size_t PagesHeld() const;

 private:
  using Page = std::array<uint8_t, kPageBytes>;
  using Group = std::array<std::unique_ptr<Page>, kGroupPages>;
  Page *PageAt(uint64_t page) const {
    const Group *g = groups_[page / kGroupPages].get();
    return g != nullptr ? (*g)[page % kGroupPages].get() : nullptr;
  }
  // A new page, erased unless the caller overwrites all of it at once.
  Page *Materialize(uint64_t page, bool erase = true);

  uint64_t size_ = 0;
  std::vector<std::unique_ptr<Group>> groups_;
};

}  // namespace sim
