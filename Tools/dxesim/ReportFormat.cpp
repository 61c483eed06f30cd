#include "ReportFormat.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

namespace sim::dxesim {

void WriteReportText(const Report &report, std::ostream &out) {
  bool first = true;
  for (const auto &section : report.Sections()) {
    if (!first) out << '\n';
    first = false;
    if (!section.title.empty()) out << section.title << '\n';
    size_t width = 0;
    for (const auto &[label, value] : section.rows) width = std::max(width, label.size());
    for (const auto &[label, value] : section.rows) {
      if (label.empty())
        out << "  " << value << '\n';
      else
        out << fmt::format("  {:<{}}  {}\n", label, width, value);
    }
  }
}

void WriteVerdictText(const BootResult &result, std::ostream &out) {
  const auto reasons = result.Reasons();
  if (reasons.empty()) {
    out << "\nResult: PASS (Resident, no diagnostics";
    if (!result.warnings.empty())
      out << fmt::format(", {} warning{}", result.warnings.size(), result.warnings.size() == 1 ? "" : "s");
    if (!result.expectations.empty())
      out << fmt::format(", {} expectation{} held", result.expectations.size(),
                         result.expectations.size() == 1 ? "" : "s");
    out << ")\n";
    return;
  }
  out << "\nResult: FAIL\n";
  for (const auto &r : reasons) out << "  " << r << '\n';
}

namespace {

// A fact's value with its type. Numbers above 2^53 stay hex text: JSON readers take numbers as
// doubles and would round them.
nlohmann::json FactJson(const std::string &value, Report::FactKind kind) {
  switch (kind) {
    case Report::FactKind::Boolean: return value == "true";
    case Report::FactKind::Number: {
      const bool hex = value.rfind("0x", 0) == 0;
      errno = 0;
      const unsigned long long v = std::strtoull(value.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
      if (errno == ERANGE || v > (1ull << 53)) return hex ? value : fmt::format("0x{:X}", v);
      return static_cast<uint64_t>(v);
    }
    case Report::FactKind::Text: break;
  }
  return value;
}

}  // namespace

nlohmann::json ReportJson(const BoardConfig &board, const BootResult &result) {
  nlohmann::json facts = nlohmann::json::object();
  const auto &all = result.report.Facts();
  for (size_t i = 0; i < all.size(); ++i) facts[all[i].first] = FactJson(all[i].second, result.report.KindOf(i));
  nlohmann::json sections = nlohmann::json::array();
  for (const auto &s : result.report.Sections()) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto &[label, value] : s.rows) rows.push_back({{"label", label}, {"value", value}});
    sections.push_back({{"title", s.title}, {"rows", rows}});
  }
  auto list = [](const std::vector<Diagnostic> &from) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto &d : from) out.push_back({{"code", d.code}, {"message", d.message}, {"time_ps", d.time_ps}});
    return out;
  };
  const nlohmann::json diags = list(result.diagnostics), warnings = list(result.warnings);
  nlohmann::json expect = nlohmann::json::array();
  for (const auto &e : result.expectations)
    expect.push_back({{"key", e.key},
                      {"expected", e.expected},
                      {"actual", e.actual ? nlohmann::json(*e.actual) : nlohmann::json(nullptr)},
                      {"holds", e.holds}});
  return {{"board", board.name},       {"source", board.source},  {"passed", result.Passed()},
          {"hung", result.hung},       {"reasons", result.Reasons()}, {"facts", facts},
          {"sections", sections},      {"diagnostics", diags},    {"warnings", warnings},
          {"expectations", expect}};
}

}  // namespace sim::dxesim
