/*
 * Turns a finished boot result into output: the full report as aligned text, a verdict, a
 * three-line summary with the verdict after it, and a JSON document. The full text and the JSON
 * walk the report's sections and rows, while the summary looks facts up by key, so it depends on
 * the exact key strings and values that the section functions stored, such as
 * "edid.<child>.status". The report must therefore be complete before any of these run. In the
 * text forms, an empty list from result.Reasons() is what makes a PASS.
 */
#include "ReportFormat.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <ostream>

namespace sim::dxesim {

// Each section is walked twice: first to find its longest label, then to print with labels padded
// to that width, so values line up within a section but not across sections. With the labels
// "Name" and "Source" the width is 6, and "Name" gets two extra spaces.
void WriteReportText(const Report &report, std::ostream &out) {
  bool first = true;
  for (const auto &section : report.Sections()) {
    if (!first) out << '\n';
    first = false;
    if (!section.title.empty()) out << section.title << '\n';
    const auto rows = report.Rows(section);
    size_t width = 0;
    for (const auto &row : rows) width = std::max(width, row.label.size());
    for (const auto &row : rows) {
      // A row without a label is printed at the indent alone, not moved over to the value column.
      if (row.label.empty())
        out << "  " << row.value << '\n';
      else
        out << fmt::format(FMT_COMPILE("  {:<{}}  {}\n"), row.label, width, row.value);
    }
  }
}

// Warnings and expectation counts only decorate a PASS; the choice between PASS and FAIL rests on
// the reasons. Three reasons give the first one followed by "(and 2 more reasons, listed at the
// end)".
std::string VerdictLine(const BootResult &result) {
  const auto reasons = result.Reasons();
  if (reasons.empty()) {
    std::string line = "Result: PASS (Resident, no diagnostics";
    if (!result.warnings.empty())
      line += fmt::format(FMT_COMPILE(", {} warning{}"), result.warnings.size(), result.warnings.size() == 1 ? "" : "s");
    if (!result.expectations.empty())
      line += fmt::format(FMT_COMPILE(", {} expectation{} held"), result.expectations.size(),
                          result.expectations.size() == 1 ? "" : "s");
    return line + ")";
  }
  if (reasons.size() == 1) return "Result: FAIL: " + reasons.front();
  return fmt::format(FMT_COMPILE("Result: FAIL: {} (and {} more reason{}, listed at the end)"), reasons.front(), reasons.size() - 1,
                     reasons.size() == 2 ? "" : "s");
}

void WriteVerdictText(const BootResult &result, std::ostream &out) {
  const auto reasons = result.Reasons();
  // VerdictLine is called only when there are no reasons, so it gives its PASS form here; a
  // failure lists the reasons in full instead of shortening them.
  if (reasons.empty()) {
    out << '\n' << VerdictLine(result) << '\n';
    return;
  }
  out << "\nResult: FAIL\n";
  for (const auto &r : reasons) out << "  " << r << '\n';
}

namespace {

// The fallback stands in for a missing key, so a caller cannot tell a missing fact from one that
// holds the fallback text.
std::string FactOr(const Report &report, std::string_view key, std::string_view fallback) {
  return std::string(report.FindFact(key).value_or(fallback));
}

std::string BriefEdid(const Report &report) {
  std::string text;
  if (const auto size = report.FindFact("edid.record.size")) {
    text = fmt::format(FMT_COMPILE("record of {} bytes"), *size);
    if (const auto maker = report.FindFact("edid.record.manufacturer"))
      text += fmt::format(FMT_COMPILE(" ({} {}, {})"), *maker, FactOr(report, "edid.record.product", "?"),
                          FactOr(report, "edid.record.preferred", "no preferred timing"));
    // A missing validity fact counts as "false", so a record is reported as BAD unless the report
    // states that it is valid.
    if (FactOr(report, "edid.record.checksum_valid", "false") != "true") text += ", checksum BAD";
    if (FactOr(report, "edid.record.size_valid", "false") != "true") text += ", size BAD";
  } else {
    text = "no override record";
  }
  // One entry per video output: "edid.<child>.status".
  for (const auto &fact : report.Facts()) {
    const std::string_view key = fact.key;
    if (!key.starts_with("edid.") || !key.ends_with(".status")) continue;
    // Drops the 5 characters of "edid." and the 7 of ".status": "edid.HDMI1.status" has 17
    // characters, which leaves 5 for "HDMI1".
    const std::string child(key.substr(5, key.size() - 5 - 7));
    // A dot in what remains means a deeper key, not the status of an output itself.
    if (child.find('.') != std::string::npos) continue;
    text += fmt::format(FMT_COMPILE("; {} {}"), child, fact.value);
    if (FactOr(report, "edid." + child + ".outputs_written", "false") == "true")
      text += fmt::format(FMT_COMPILE(" ({} bytes{})"), FactOr(report, "edid." + child + ".size", "?"),
                          FactOr(report, "edid." + child + ".edid_pointer", "") == "record" ? ", the record's" : "");
  }
  return text;
}

std::string BriefFlash(const Report &report) {
  // The early returns go from the broadest cause to the narrowest: discovery not run, then nothing
  // tried. Only after both does "none" as the token mean that candidates were tried without a
  // match.
  if (FactOr(report, "flash.discovery", "not run") != "ran") return "discovery did not run";
  const std::string trials = FactOr(report, "flash.trials", "none");
  if (trials == "none") return "no flash candidates in the PCDs";
  const std::string token = FactOr(report, "flash.identified_token", "none");
  // The token fact has to be decimal text, since std::stoull throws on text that is not a number;
  // "26" becomes "PCD 26 (0x1A)".
  std::string text = token == "none" ? "no candidate identified" : fmt::format(FMT_COMPILE("identified PCD {} (0x{:X})"), token, std::stoull(token));
  text += fmt::format(FMT_COMPILE(", tried {}, hint {}"), trials, FactOr(report, "flash.hint", "absent"));
  if (const auto kind = report.FindFact("flash.parallel.kind")) text += fmt::format(FMT_COMPILE(", parallel part {}"), *kind);
  if (const auto part = report.FindFact("flash.spi.part1.jedec_id")) text += fmt::format(FMT_COMPILE(", SPI part {}"), *part);
  const std::string lvscc = FactOr(report, "spi.lvscc", "none");
  if (lvscc != "none") text += fmt::format(FMT_COMPILE(", LVSCC {}, UVSCC {}"), lvscc, FactOr(report, "spi.uvscc", "?"));
  return text;
}

}  // namespace

void WriteBriefText(const BoardConfig &board, const BootResult &result, std::ostream &out) {
  out << fmt::format(FMT_COMPILE("Board  {}{}\n"), board.name, board.description.empty() ? "" : ": " + board.description);
  out << fmt::format(FMT_COMPILE("EDID   {}\n"), BriefEdid(result.report));
  out << fmt::format(FMT_COMPILE("Flash  {}\n"), BriefFlash(result.report));
  WriteVerdictText(result, out);
}

namespace {

// A fact's value with its type. Numbers above 2^53 stay hex text: JSON readers take numbers as
// doubles and would round them.
nlohmann::json FactJson(std::string_view value, Report::FactKind kind) {
  switch (kind) {
    case Report::FactKind::Boolean: return value == "true";
    case Report::FactKind::Number: {
      const bool hex = value.starts_with("0x");
      unsigned long long v = 0;
      const std::string_view digits = value.substr(hex ? 2 : 0);
      // A number too large for 64 bits is pinned to the maximum, which pushes it over the limit
      // below and so into text form.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10).ec == std::errc::result_out_of_range)
        v = ULLONG_MAX;
      // 2^53 itself still goes out as a number. Above it, a value already in hex keeps its own
      // spelling and a decimal one is rewritten in hex.
      if (v > (1ull << 53)) return hex ? std::string(value) : fmt::format(FMT_COMPILE("0x{:X}"), v);
      return static_cast<uint64_t>(v);
    }
    case Report::FactKind::Text: break;
  }
  return std::string(value);
}

}  // namespace

nlohmann::json ReportJson(const BoardConfig &board, const BootResult &result) {
  nlohmann::json facts = nlohmann::json::object();
  // Facts become members of one object, so if a key occurs twice the later value replaces the
  // earlier one.
  for (const auto &f : result.report.Facts()) facts[std::string(f.key)] = FactJson(f.value, f.kind);
  nlohmann::json sections = nlohmann::json::array();
  for (const auto &s : result.report.Sections()) {
    nlohmann::json rows = nlohmann::json::array();
    // A braced list of pairs that each start with a string becomes a JSON object, so each row is
    // an object with "label" and "value" inside the rows array.
    for (const auto &row : result.report.Rows(s)) rows.push_back({{"label", std::string(row.label)}, {"value", std::string(row.value)}});
    sections.push_back({{"title", std::string(s.title)}, {"rows", rows}});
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
