// [expect] values against report facts.
#include <gtest/gtest.h>

#include "Board/Expect.h"

namespace {

// Two values match when their text is identical or when both read as the same unsigned number:
// "128" equals "0x80" because 8 * 16 is 128. Text compares case-sensitively, and neither "" nor a
// bare "0x" counts as zero.
TEST(Expect, ValuesMatchAsTextOrAsTheSameInteger) {
  struct Case {
    const char *expected, *actual;
    bool match;
  } cases[] = {
      {"EFI_SUCCESS", "EFI_SUCCESS", true}, {"EFI_SUCCESS", "EFI_UNSUPPORTED", false},
      {"128", "0x80", true},                {"0x02", "2", true},
      {"0x10", "0x11", false},              {"true", "true", true},
      {"true", "1", false},                 {"resident", "Resident", false},
      {"", "0", false},                     {"0x", "0", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sim::ExpectValuesMatch(c.expected, c.actual), c.match) << c.expected << " vs " << c.actual;
}

TEST(Expect, EachExpectationHoldsFailsOrNamesAMissingFact) {
  sim::Report report;
  report.Fact("state", "Resident");
  report.Fact("edid.panel.size", "128");
  sim::Expectations expect;
  expect.values = {{"state", "Resident"}, {"edid.panel.size", "0x81"}, {"edid.panel.status", "EFI_SUCCESS"}};
  const auto out = sim::CheckExpectations(expect, report);
  // Stops the test here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(out.size(), 3u);
  // In key order.
  EXPECT_EQ(out[0].key, "edid.panel.size");
  EXPECT_FALSE(out[0].holds);
  // 0x81 is 129, so 128 fails; the message quotes both sides as they were written.
  EXPECT_EQ(sim::DescribeOutcome(out[0]), "edid.panel.size: expected 0x81, got 128");
  EXPECT_EQ(out[1].key, "edid.panel.status");
  // An empty `actual` separates a missing fact from a wrong value.
  EXPECT_FALSE(out[1].actual);
  EXPECT_NE(sim::DescribeOutcome(out[1]).find("has no fact"), std::string::npos);
  EXPECT_TRUE(out[2].holds);
}

}  // namespace
