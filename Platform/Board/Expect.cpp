#include "Board/Expect.h"

#include <fmt/format.h>

#include <algorithm>

#include "BoardText/NumberText.h"

namespace sim {

bool ExpectValuesMatch(std::string_view expected, std::string_view actual) {
  if (expected == actual) return true;
  const auto e = ParseUnsignedText(expected);
  const auto a = ParseUnsignedText(actual);
  return e && a && *e == *a;
}

namespace {

// Edit distance, for naming the fact a mistyped key meant.
size_t Distance(std::string_view a, std::string_view b) {
  // A single row of the table is kept: after pass i, row[j] is the cost of turning the first i
  // characters of a into the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // Here row[j] is still the previous pass's value, row[j - 1] is already this pass's, and
      // diag is the previous pass's row[j - 1].
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<ExpectOutcome> CheckExpectations(const Expectations &expect, const Report &report,
                                             const std::string &source) {
  std::vector<ExpectOutcome> out;
  out.reserve(expect.values.size());
  for (const auto &[key, value] : expect.values) {
    ExpectOutcome &o = out.emplace_back();
    o.key = key;
    o.expected = value;
    if (const auto fact = report.FindFact(key)) {
      o.actual.emplace(*fact);
      o.holds = ExpectValuesMatch(value, *fact);
    } else {
      size_t best = SIZE_MAX;
      for (const auto &f : report.Facts())
        if (const size_t d = Distance(key, f.key); d < best) {
          best = d;
          o.nearest = f.key;
        }
      if (best > key.size() / 4) o.nearest.clear();  // nothing close
    }
    // Only an expectation that fails is told with its line.
    if (!o.holds && !source.empty())
      if (auto it = expect.lines.find(key); it != expect.lines.end()) o.where = fmt::format("{}:{}", source, it->second);
  }
  return out;
}

std::string DescribeOutcome(const ExpectOutcome &o) {
  if (!o.actual)
    return fmt::format("{}{}expect.{}: the report has no fact {} (expected {}){}", o.where, o.where.empty() ? "" : ": ",
                       o.key, o.key, o.expected, o.nearest.empty() ? "" : fmt::format("; did you mean {}?", o.nearest));
  if (o.holds) return fmt::format("{}: {} as expected", o.key, *o.actual);
  if (!o.where.empty()) return fmt::format("{}: expect.{}: expected {}, got {}", o.where, o.key, o.expected, *o.actual);
  return fmt::format("{}: expected {}, got {}", o.key, o.expected, *o.actual);
}

}  // namespace sim
