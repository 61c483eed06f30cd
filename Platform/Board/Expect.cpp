#include "Board/Expect.h"

#include <fmt/format.h>

#include "BoardText/NumberText.h"

namespace sim {

bool ExpectValuesMatch(const std::string &expected, const std::string &actual) {
  if (expected == actual) return true;
  const auto e = ParseUnsignedText(expected);
  const auto a = ParseUnsignedText(actual);
  return e && a && *e == *a;
}

std::vector<ExpectOutcome> CheckExpectations(const Expectations &expect, const Report &report) {
  std::vector<ExpectOutcome> out;
  for (const auto &[key, value] : expect.values) {
    ExpectOutcome o;
    o.key = key;
    o.expected = value;
    if (const std::string *fact = report.FindFact(key)) {
      o.actual = *fact;
      o.holds = ExpectValuesMatch(value, *fact);
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string DescribeOutcome(const ExpectOutcome &o) {
  if (!o.actual) return fmt::format("{}: expected {}, but the report has no such fact", o.key, o.expected);
  if (o.holds) return fmt::format("{}: {} as expected", o.key, *o.actual);
  return fmt::format("{}: expected {}, got {}", o.key, o.expected, *o.actual);
}

}  // namespace sim
