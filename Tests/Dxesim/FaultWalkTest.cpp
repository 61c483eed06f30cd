// The fault walk: every shipped board survives every point it reaches failed once and failed
// from an occurrence on, pairs on three boards; the walk's own rules (occurrences walked, the
// closure, what counts as a problem) and the shards that add up to the whole walk.
#include <array>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Firmware/LowMemory.h"
#include "FaultRun.h"
#include "Trace/FaultPoints.h"
#include "Trace/Faults.h"

namespace {

namespace fs = std::filesystem;
using sim::dxesim::FaultMode;
using sim::dxesim::FaultWalkOptions;

// Boards whose scenario loads a second image run in image mode only (Tests/ImageMode walks them).
bool NeedsImageMode(const sim::BoardConfig &board) {
  for (const auto &step : board.scenario)
    if (step.action == "load-image") return true;
  return false;
}

std::vector<std::string> ShippedBoards() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(EDID_BOARDS_DIR))
    if (entry.path().extension() == ".toml" && !NeedsImageMode(sim::ReadBoardFile(entry.path())))
      names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

sim::BoardConfig Shipped(const std::string &name) {
  return sim::ReadBoardFile(fs::path(EDID_BOARDS_DIR) / (name + ".toml"));
}

// Under AddressSanitizer a boot costs several times more: the sanitizer build walks the same
// points with a shorter spread of their occurrences and fewer pairs (the host build walks the
// full rule).
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kEdge = 2, kSpread = 3, kMaxPairs = 100;
#else
constexpr uint64_t kEdge = 8, kSpread = 16, kMaxPairs = 300;
#endif

void ExpectSound(const sim::dxesim::FaultWalk &walk) {
  EXPECT_TRUE(walk.baseline.Passed());
  ASSERT_FALSE(walk.runs.empty());
  for (const auto &run : walk.runs) EXPECT_TRUE(run.Sound()) << run.name << ": " << run.problems.front();
  EXPECT_EQ(walk.Hangs(), 0u);
}

class ShippedBoardFaults : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedBoardFaults, SurvivesEachPointFailedOnceAndFromAnOccurrenceOn) {
  const sim::BoardConfig board = Shipped(GetParam());
  const auto once = sim::dxesim::WalkFaults(board, {.mode = FaultMode::Once, .edge = kEdge, .spread = kSpread});
  {
    SCOPED_TRACE("once");
    ExpectSound(once);
    size_t walked = 0;
    for (const auto &p : once.points) walked += p.walked.size();
    EXPECT_EQ(once.runs.size(), walked) << "one run per walked occurrence";
  }
  SCOPED_TRACE("from");
  const auto from =
      sim::dxesim::WalkFaults(board, {.mode = FaultMode::From, .edge = kEdge, .spread = kSpread}, {}, {}, {}, &once);
  ExpectSound(from);
  EXPECT_EQ(from.runs.size(), once.runs.size());
  for (const auto &run : from.runs) EXPECT_TRUE(run.faults.back().from) << run.name;
}

INSTANTIATE_TEST_SUITE_P(Boards, ShippedBoardFaults, ::testing::ValuesIn(ShippedBoards()), [](const auto &info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// A fault walk boots a board many times in one process: a machine must leave the arena as the
// next one expects it, every page its boot used back to zero (the arena zeroes the bytes handed
// out, so a model that wrote past what it was given would leave the rest of the page behind).
class ShippedBoardArena : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedBoardArena, LeavesEveryPageItsBootUsedZero) {
  std::vector<sim::ArenaRange> used;
  {
    sim::Machine m(Shipped(GetParam()));
    m.Load(_ModuleEntryPoint);
    m.RunScenario();
    for (const sim::ArenaRange &r : m.BootServices().Memory().Allocations())
      if (r.use != sim::ArenaUse::Reserved) used.push_back(r);  // reserved ranges are their owners' to zero
  }
  ASSERT_FALSE(used.empty());
  const sim::LowMemory next;  // the same arena, as the next machine takes it over
  for (const sim::ArenaRange &r : used) {
    const auto *bytes = static_cast<const uint8_t *>(sim::LowMemory::Host(r.base));
    const uint8_t *left = std::find_if(bytes, bytes + r.pages * sim::LowMemory::kPageSize, [](uint8_t b) { return b != 0; });
    EXPECT_EQ(left, bytes + r.pages * sim::LowMemory::kPageSize)
        << "0x" << std::hex << r.base + (left - bytes) << " of the range at 0x" << r.base << " (type " << std::dec
        << r.type << ") is not zero";
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, ShippedBoardArena, ::testing::ValuesIn(ShippedBoards()), [](const auto &info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Pairs on three boards of different areas: the default desktop, a SPI part with a real
// descriptor, and an image in SMM. A sample keeps each within a few seconds.
class ShippedBoardPairs : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedBoardPairs, SurvivesTwoFaultsInOneRun) {
  const auto walk = sim::dxesim::WalkFaults(
      Shipped(GetParam()), {.mode = FaultMode::Pairs, .edge = kEdge, .spread = kSpread, .max_pairs = kMaxPairs});
  ExpectSound(walk);
  EXPECT_GT(walk.pairs_total, walk.runs.size()) << "sampled";
  EXPECT_LE(walk.runs.size(), kMaxPairs);
  for (const auto &run : walk.runs) EXPECT_EQ(run.faults.size(), 2u) << run.name;
}

INSTANTIATE_TEST_SUITE_P(Boards, ShippedBoardPairs,
                         ::testing::Values("default", "flash-ibexpeak-x201t", "smm-image"), [](const auto &info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(FaultWalk, OccurrencesWalkedAreAllOrTheEdgesAndAnEvenSpread) {
  EXPECT_EQ(sim::dxesim::WalkedOccurrences(0), std::vector<uint64_t>{});
  EXPECT_EQ(sim::dxesim::WalkedOccurrences(3), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(sim::dxesim::WalkedOccurrences(32).size(), 32u) << "up to 32: every occurrence";
  const auto many = sim::dxesim::WalkedOccurrences(1000);
  ASSERT_EQ(many.size(), 32u);
  EXPECT_EQ(std::vector<uint64_t>(many.begin(), many.begin() + 9), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(std::vector<uint64_t>(many.end() - 9, many.end()),
            (std::vector<uint64_t>{992, 993, 994, 995, 996, 997, 998, 999, 1000}));
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
  EXPECT_EQ(std::set<uint64_t>(many.begin(), many.end()).size(), many.size()) << "no occurrence twice";
  EXPECT_EQ(sim::dxesim::WalkedOccurrences(33).size(), 32u);
}

// The image in SMM reaches some points only after a failure (a failed SMM lookup takes the
// boot-service branch): they are walked with that failure kept in place.
TEST(FaultWalk, ClosureWalksPointsReachedOnlyAfterAFailure) {
  const auto walk = sim::dxesim::WalkFaults(Shipped("smm-image"), {.mode = FaultMode::Once});
  ASSERT_GT(walk.closure_points, 0u);
  for (const auto &p : walk.points) {
    if (p.context.empty()) continue;
    EXPECT_FALSE(walk.baseline.fault_counts.contains(p.point)) << p.point;
    bool walked_in_context = false;
    for (const auto &run : walk.runs)
      walked_in_context = walked_in_context || (run.faults.size() == p.context.size() + 1 &&
                                                run.faults.back().point == p.point &&
                                                run.faults.front().point == p.context.front().point);
    EXPECT_TRUE(walked_in_context) << p.point;
  }
}

// The union of the shards' run lines is the unsharded walk's, each run in exactly one shard.
TEST(FaultWalk, ShardsAddUpToTheWholeWalk) {
  const sim::BoardConfig board = Shipped("tsc-adopted");
  auto lines = [&](FaultWalkOptions o) {
    std::vector<std::string> out;
    for (const auto &run : sim::dxesim::WalkFaults(board, o).runs) out.push_back(sim::dxesim::FaultRunLine(run));
    return out;
  };
  for (FaultMode mode : {FaultMode::Once, FaultMode::From, FaultMode::Pairs}) {
    SCOPED_TRACE(sim::dxesim::FaultModeName(mode));
    const auto whole = lines({.mode = mode, .max_pairs = 60});
    std::vector<std::string> joined;
    for (size_t i = 0; i < 3; ++i) {
      const auto part = lines({.mode = mode, .max_pairs = 60, .shard_index = i, .shard_count = 3});
      EXPECT_GE(part.size(), whole.size() / 3);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    std::sort(joined.begin(), joined.end());
    auto sorted = whole;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(joined, sorted);
  }
}

// The points a boot reached, as the walk reads them: in name order with their counts, whatever
// the ids of the points reached (the first, the last, those either side of a multiple of 64).
TEST(FaultWalk, ReachedListsThePointsCountedInNameOrder) {
  auto expect_listed = [](const sim::Faults &faults, const std::string &what) {
    std::vector<std::pair<std::string, uint64_t>> want, got;
    for (const auto &[name, count] : faults.Counts()) want.emplace_back(name, count);
    for (const sim::FaultCount &c : faults.Reached()) got.emplace_back(std::string(c.point), c.count);
    EXPECT_EQ(got, want) << what;
  };
  constexpr size_t kLast = sim::kFaultPointCount - 1;
  const std::vector<std::vector<size_t>> cases = {
      {}, {0}, {kLast}, {63, 64, 65}, {kLast, 1, 0, 127, 128}, {5, 5, 5, 9},
  };
  for (const auto &reach : cases) {
    sim::Faults faults;
    for (const size_t id : reach) faults.Reach(static_cast<sim::FaultPointId>(id % sim::kFaultPointCount));
    expect_listed(faults, std::to_string(reach.size()) + " reached");
  }
  sim::Faults all;
  for (size_t id = 0; id < sim::kFaultPointCount; ++id)
    for (size_t n = 0; n <= id % 3; ++n) all.Reach(static_cast<sim::FaultPointId>(id));
  expect_listed(all, "every point reached");
}

// A point fails exactly the occurrences its rules name, one rule or several, however the run
// counts them: each asked in turn, some only counted (as a quiet timer read counts its points),
// a rule added part way through, the counts reset.
TEST(FaultWalk, APointFailsExactlyTheOccurrencesItsRulesName) {
  const sim::FaultPointId point = sim::FaultPoint("boot.AllocatePool");
  using Rules = std::vector<sim::FaultRule>;
  const struct Case {
    const char *what;
    Rules rules;
  } cases[] = {
      {"once", {{"boot.AllocatePool", 3}}},
      {"from an occurrence on", {{"boot.AllocatePool", 4, true}}},
      {"every occurrence", {{"boot.AllocatePool", 0}}},
      {"two once rules", {{"boot.AllocatePool", 6}, {"boot.AllocatePool", 2}}},
      {"once before a from", {{"boot.AllocatePool", 2}, {"boot.AllocatePool", 7, true}}},
      {"another point's rule", {{"boot.FreePool", 1, true}}},
  };
  auto fires = [](const Rules &rules, uint64_t n) {
    bool any = false;
    for (const sim::FaultRule &r : rules) any = any || (r.point == "boot.AllocatePool" && r.Fires(n));
    return any;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Faults faults;
    for (const sim::FaultRule &r : c.rules) faults.Add(r);
    for (uint64_t n = 1; n <= 12; ++n) EXPECT_EQ(faults.ShouldFail(point), fires(c.rules, n)) << "occurrence " << n;

    // Counted past an occurrence a rule fails, then asked again.
    faults.ResetCounts();
    for (uint64_t n = 1; n <= 12; ++n) {
      if (n % 3 == 0) {
        faults.Reach(point);
        continue;
      }
      EXPECT_EQ(faults.ShouldFail(point), fires(c.rules, n)) << "occurrence " << n << " after counting";
    }

    // Added after five occurrences: it fails what it names from the sixth on.
    sim::Faults late;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(late.ShouldFail(point));
    for (const sim::FaultRule &r : c.rules) late.Add(r);
    for (uint64_t n = 6; n <= 12; ++n) EXPECT_EQ(late.ShouldFail(point), fires(c.rules, n)) << "occurrence " << n << ", added late";
  }
}

// The PM timer's points are counted together while no rule fails one of them at the next read:
// TogetherQuiet must say so exactly, before an occurrence a rule names, at it, once it has
// passed, with one point counted apart from the others and after the counts are reset.
TEST(FaultWalk, PointsReachedTogetherAreQuietExactlyWhileNoRuleFailsTheNextRead) {
  constexpr std::array<const char *, 4> kPoints = {"lpc.AcpiDecode", "pmtimer.Stopped", "pmtimer.Backwards",
                                                   "pmtimer.Alternating"};
  using Rules = std::vector<sim::FaultRule>;
  const struct Case {
    const char *what;
    Rules rules;
  } cases[] = {
      {"no rule", {}},
      {"once", {{"pmtimer.Backwards", 5}}},
      {"once on two points", {{"pmtimer.Stopped", 3}, {"lpc.AcpiDecode", 9}}},
      {"two once rules on one point", {{"pmtimer.Alternating", 7}, {"pmtimer.Alternating", 2}}},
      {"from an occurrence on", {{"pmtimer.Stopped", 6, true}}},
      {"every occurrence", {{"lpc.AcpiDecode", 0}}},
      {"another point's rule", {{"boot.AllocatePool", 1, true}}},
      {"the first read", {{"pmtimer.Alternating", 1}}},
      {"the occurrence the point counted apart reaches first", {{"pmtimer.Stopped", 9}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Faults faults;
    for (const sim::FaultRule &r : c.rules) faults.Add(r);
    auto point_fails_next = [&](const char *point) {
      for (const sim::FaultRule &r : c.rules)
        if (r.point == point && r.Fires(faults.Count(point) + 1)) return true;
      return false;
    };
    auto fails_next = [&] { return std::ranges::any_of(kPoints, point_fails_next); };
    for (int read = 1; read <= 16; ++read) {
      if (read == 8) faults.Reach(sim::FaultPoint("pmtimer.Stopped"));  // counted apart: one ahead
      if (read == 11) faults.ResetCounts();
      const bool fails = fails_next();
      ASSERT_EQ(faults.TogetherQuiet(), !fails) << "read " << read;
      if (!fails) {
        faults.ReachTogether();
        continue;
      }
      for (const char *point : kPoints) {
        const bool point_fails = point_fails_next(point);
        EXPECT_EQ(faults.ShouldFail(sim::FaultPointIdOf(point)), point_fails) << point << " at read " << read;
      }
    }
  }
}

}  // namespace
