// The low arena on its own, at a base of the test's choosing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Firmware/LowMemory.h"

namespace sim::test {
namespace {

constexpr uint64_t kBase = 0x40000000;
constexpr uint64_t kPage = LowMemory::kPageSize;

TEST(LowMemory, PlacesRangesAsAsked) {
  LowMemory arena(kBase, 64 * kPage);
  const auto low = arena.AllocateAny(2, 4, ArenaUse::Pool, LowMemory::Place::Lowest);
  const auto high = arena.AllocateAny(2, 4, ArenaUse::Pages, LowMemory::Place::Highest);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(*low, kBase);
  EXPECT_EQ(*high, kBase + 62 * kPage);
  // Highest fit below a limit skips a taken range that straddles the limit.
  ASSERT_TRUE(arena.AllocateAt(kBase + 20 * kPage, 4, 4, ArenaUse::Pages));
  const auto below = arena.AllocateBelow(kBase + 22 * kPage - 1, 3, 4, ArenaUse::Pages);
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, kBase + 17 * kPage);
  EXPECT_FALSE(arena.AllocateBelow(kBase + 3 * kPage - 1, 2, 4, ArenaUse::Pages));  // only one free page there
  EXPECT_FALSE(arena.AllocateBelow(kBase - 1, 1, 4, ArenaUse::Pages));
  EXPECT_EQ(arena.PagesInUse(), 11u);
}

// The next arena at the same place takes over the last one's mapping: what the last one handed
// out reads zero again, and a range is known zero-filled until something overlapping it was
// handed out.
TEST(LowMemory, ANewArenaAtTheSamePlaceStartsZeroFilled) {
  uint8_t *bytes = nullptr;
  {
    LowMemory first(kBase, 16 * kPage);
    const auto at = first.AllocateAny(2, 4, ArenaUse::Pool, LowMemory::Place::Lowest);
    ASSERT_TRUE(at);
    EXPECT_TRUE(first.Find(*at)->zero_filled);
    bytes = static_cast<uint8_t *>(LowMemory::Host(*at));
    bytes[0] = 0x5A;
    bytes[2 * kPage - 1] = 0xA5;
    ASSERT_TRUE(first.Free(*at, 2, ArenaUse::Pool));
    const auto again = first.AllocateAny(1, 4, ArenaUse::Platform, LowMemory::Place::Lowest);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *at);
    EXPECT_FALSE(first.Find(*again)->zero_filled) << "handed out before";
    const auto fresh = first.AllocateAny(1, 4, ArenaUse::Platform, LowMemory::Place::Highest);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(first.Find(*fresh)->zero_filled);
  }
  LowMemory second(kBase, 16 * kPage);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[2 * kPage - 1], 0);
  const auto at = second.AllocateAny(2, 4, ArenaUse::Pool, LowMemory::Place::Lowest);
  ASSERT_TRUE(at);
  EXPECT_TRUE(second.Find(*at)->zero_filled);
}

// A range is zero-filled only when none of its bytes were handed out before: one that merely
// touches an earlier range starts zero-filled, one that shares a single page with it does not.
TEST(LowMemory, ZeroFilledMeansNoByteWasHandedOutBefore) {
  struct Case {
    uint64_t first_page, pages;
    bool zero_filled;
  };
  // Earlier: pages 4 and 5 (freed), and page 9 (still allocated, so only a later page can go).
  const Case cases[] = {
      {3, 1, true},  {6, 1, true},  {7, 2, true},  {5, 1, false}, {3, 2, false},
      {5, 2, false}, {2, 6, false}, {10, 3, true}, {0, 4, true},
  };
  for (const Case &c : cases) {
    LowMemory arena(kBase, 16 * kPage);
    ASSERT_TRUE(arena.AllocateAt(kBase + 4 * kPage, 2, 4, ArenaUse::Pool));
    ASSERT_TRUE(arena.AllocateAt(kBase + 9 * kPage, 1, 4, ArenaUse::Pages));
    ASSERT_TRUE(arena.Free(kBase + 4 * kPage, 2, ArenaUse::Pool));
    const auto at = arena.AllocateAt(kBase + c.first_page * kPage, c.pages, 4, ArenaUse::Platform);
    ASSERT_TRUE(at) << "page " << c.first_page;
    EXPECT_EQ(arena.Find(*at)->zero_filled, c.zero_filled) << "pages " << c.first_page << "+" << c.pages;
    // A second range beside the first is judged on its own bytes, not on the merged extent.
    if (c.first_page + c.pages <= 8 && c.first_page + c.pages > 6) {
      const auto next = arena.AllocateAt(kBase + (c.first_page + c.pages) * kPage, 1, 4, ArenaUse::Platform);
      ASSERT_TRUE(next);
      EXPECT_TRUE(arena.Find(*next)->zero_filled) << "after pages " << c.first_page << "+" << c.pages;
    }
  }
}

TEST(LowMemory, FreesWholeOrPartRangesOfTheRightUse) {
  LowMemory arena(kBase, 16 * kPage);
  ASSERT_TRUE(arena.AllocateAt(kBase + 4 * kPage, 6, 3, ArenaUse::Pages));
  const uint64_t gen = arena.Generation();
  EXPECT_FALSE(arena.Free(kBase + 4 * kPage, 6, ArenaUse::Pool));  // wrong owner
  EXPECT_FALSE(arena.Free(kBase + 8 * kPage, 3, ArenaUse::Pages));  // runs past the range
  EXPECT_FALSE(arena.Free(kBase + 2 * kPage, 1, ArenaUse::Pages));  // not allocated
  EXPECT_EQ(arena.Generation(), gen);
  ASSERT_TRUE(arena.Free(kBase + 6 * kPage, 2, ArenaUse::Pages));  // the middle
  const auto ranges = arena.Allocations();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].base, kBase + 4 * kPage);
  EXPECT_EQ(ranges[0].pages, 2u);
  EXPECT_EQ(ranges[1].base, kBase + 8 * kPage);
  EXPECT_EQ(ranges[1].type, 3u);
  EXPECT_EQ(arena.Find(kBase + 9 * kPage + 5)->base, kBase + 8 * kPage);
  EXPECT_EQ(arena.Find(kBase + 6 * kPage), nullptr);
  EXPECT_NE(arena.Generation(), gen);
}

TEST(LowMemory, MemoryIsUsableAndResetGivesZeros) {
  LowMemory arena(kBase, 4 * kPage);
  auto *p = static_cast<uint8_t *>(LowMemory::Host(*arena.AllocateAny(1, 4, ArenaUse::Platform, LowMemory::Place::Lowest)));
  p[100] = 0x7E;
  arena.Reset();
  EXPECT_EQ(arena.PagesInUse(), 0u);
  EXPECT_EQ(p[100], 0);
}

TEST(LowMemory, RefusesOverlapsAndTheSanitizerShadow) {
  LowMemory arena(kBase, 4 * kPage);
  EXPECT_THROW(LowMemory(kBase, kPage), std::runtime_error);
  EXPECT_THROW(LowMemory(0x7fff0000, 0x10000), std::invalid_argument);
  EXPECT_THROW(LowMemory(kBase + 1, kPage), std::invalid_argument);
}

}  // namespace
}  // namespace sim::test
