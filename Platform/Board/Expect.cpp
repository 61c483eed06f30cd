#include "Board/Expect.h"

#include <fmt/format.h>

#include <charconv>

namespace sim {

namespace {

std::optional<uint64_t> AsInteger(const std::string &s) {
  uint64_t v = 0;
  const char *begin = s.data();
  const char *end = s.data() + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  if (begin == end) return std::nullopt;
  const auto r = std::from_chars(begin, end, v, base);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

}  // namespace

bool ExpectValuesMatch(const std::string &expected, const std::string &actual) {
  if (expected == actual) return true;
  const auto e = AsInteger(expected);
  const auto a = AsInteger(actual);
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
