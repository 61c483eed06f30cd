// The record containers of the firmware models, past the room they hold in place.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Firmware/RecordStore.h"

namespace sim::test {
namespace {

// Counts live records, so a chunk whose records are never ended (or ended twice) shows.
struct Counted {
  explicit Counted(int v, int &live) : value(v), text(std::to_string(v)), live_(live) { ++live_; }
  ~Counted() { --live_; }
  Counted(const Counted &) = delete;
  int value;
  std::string text;  // owns memory, as the models' records do
  int &live_;
};

// A record whose constructor throws when it would open a new chunk leaves the store as it was:
// the next record goes where the failed one would have, and the store still ends every record.
TEST(RecordStore, ARecordThatFailsToBuildAtAChunkEdgeLeavesTheStoreWhole) {
  struct MayThrow {
    MayThrow(int v, bool fail, int &live) : value(v), live_(live) {
      if (fail) throw std::runtime_error("no record");
      ++live_;
    }
    ~MayThrow() { --live_; }
    MayThrow(const MayThrow &) = delete;
    int value;
    int &live_;
  };
  int live = 0;
  {
    RecordStore<MayThrow, 2> store;
    store.emplace_back(0, false, live);
    store.emplace_back(1, false, live);
    EXPECT_THROW(store.emplace_back(2, true, live), std::runtime_error);
    EXPECT_EQ(store.size(), 2u);
    for (int v = 2; v < 5; ++v) store.emplace_back(v, false, live);
    std::vector<int> seen;
    for (const MayThrow &r : store) seen.push_back(r.value);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(live, 5);
  }
  EXPECT_EQ(live, 0);
}

TEST(RecordStore, KeepsRecordsInPlaceInOrderAndFindsOnlyThem) {
  constexpr size_t kRoom = 4;
  // Empty, inside the in-place chunk, exactly full, one past it, several heap chunks.
  for (const size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 13u}) {
    SCOPED_TRACE(count);
    int live = 0;
    {
      RecordStore<Counted, kRoom> store;
      std::vector<Counted *> made;
      for (size_t i = 0; i < count; ++i) made.push_back(&store.emplace_back(static_cast<int>(i), live));
      EXPECT_EQ(store.size(), count);
      EXPECT_EQ(live, static_cast<int>(count));
      std::vector<int> seen;
      for (const Counted &c : store) seen.push_back(c.value);
      std::vector<int> want;
      for (size_t i = 0; i < count; ++i) want.push_back(static_cast<int>(i));
      EXPECT_EQ(seen, want);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(made[i]->text, std::to_string(i));  // later records moved nothing
        EXPECT_EQ(store.Find(made[i]), made[i]);
        EXPECT_EQ(store.Find(reinterpret_cast<const char *>(made[i]) + 1), nullptr);  // inside a record
      }
      if (count != 0) {
        EXPECT_EQ(store.Find(made.back() + 1), nullptr);  // the slot after the last record
      }
      int outside = 0;
      EXPECT_EQ(store.Find(&outside), nullptr);
      EXPECT_EQ(store.Find(nullptr), nullptr);
    }
    EXPECT_EQ(live, 0);
  }
}

TEST(InlineList, KeepsOrderPastItsInPlaceRoom) {
  int v[6] = {};
  InlineList<int *, 2> list;
  for (int &x : v) list.push_back(&x);
  ASSERT_EQ(list.size(), 6u);
  list.erase(list.begin() + 2);
  list.pop_front();
  const std::vector<int *> want = {&v[1], &v[3], &v[4], &v[5]};
  EXPECT_EQ(std::vector<int *>(list.begin(), list.end()), want);
  EXPECT_EQ(list.front(), &v[1]);
  EXPECT_EQ(list[3], &v[5]);
  while (!list.empty()) list.pop_front();
  list.push_back(&v[0]);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front(), &v[0]);
}

}  // namespace
}  // namespace sim::test
