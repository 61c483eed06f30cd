#include "ReportFormat.h"

#include <fmt/format.h>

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

nlohmann::json ReportJson(const BoardConfig &board, const BootResult &result) {
  nlohmann::json facts = nlohmann::json::object();
  for (const auto &[k, v] : result.report.Facts()) facts[k] = v;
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
