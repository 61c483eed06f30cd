// The board's [expect] table checked against the facts of a report.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/Report.h"

namespace sim {

struct ExpectOutcome {
  std::string key;
  std::string expected;
  std::optional<std::string> actual;  // nullopt: the report has no such fact
  bool holds = false;
  std::string where;                  // "board.toml:12" when it fails and the line is known
  std::string nearest;                // for a fact the report lacks: the closest fact key
};

// Two values agree when they are the same text, or when both are integers (decimal or 0x hex)
// of the same value: `size = 128` holds for a fact "0x80".
bool ExpectValuesMatch(std::string_view expected, std::string_view actual);

// One outcome per expectation, in key order.
// source: the board file, for the line of each expectation in messages.
std::vector<ExpectOutcome> CheckExpectations(const Expectations &expect, const Report &report,
                                             const std::string &source = "");

// "edid.child0.status: expected EFI_SUCCESS, got EFI_UNSUPPORTED"
std::string DescribeOutcome(const ExpectOutcome &outcome);

}  // namespace sim
