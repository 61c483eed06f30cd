// What a boot showed: sections of labelled lines for people, and flat facts (key -> text value)
// that the board's [expect] table and the JSON output use. Each area contributes one section
// through a function registered in RegisterAllReportSections().
#pragma once
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

class Machine;

class Report {
 public:
  struct Section {
    std::string title;
    std::vector<std::pair<std::string, std::string>> rows;  // label, value (label may be empty)
  };

  // Start a section; rows go to the newest section.
  void Begin(std::string title);
  void Row(std::string label, std::string value);
  void Text(std::string line) { Row({}, std::move(line)); }
  // A fact: stable dotted key ("tsc.frequency_hz", "edid.child0.status") with a text value. Its
  // type comes from the text: "true"/"false" a boolean, decimal or 0x-hex digits a number,
  // anything else text. TextFact keeps text that only looks like a number (a JEDEC ID "207117",
  // a board's own name).
  enum class FactKind { Text, Number, Boolean };
  void Fact(std::string key, std::string value);
  void TextFact(std::string key, std::string value);
  FactKind KindOf(size_t index) const { return kinds_[index]; }

  const std::vector<Section> &Sections() const { return sections_; }
  const std::vector<std::pair<std::string, std::string>> &Facts() const { return facts_; }
  const std::string *FindFact(const std::string &key) const;

 private:
  std::vector<Section> sections_;
  void Put(std::string key, std::string value, FactKind kind);
  std::vector<std::pair<std::string, std::string>> facts_;
  // Hash of the key -> position in facts_: the key itself lives only in facts_.
  std::unordered_multimap<size_t, size_t> fact_index_;
  size_t IndexOf(const std::string &key, size_t hash) const;
  std::vector<FactKind> kinds_;  // one per fact
};

using ReportSectionFn = std::function<void(Machine &, Report &)>;

// Sections in the order they are shown.
void RegisterReportSection(std::string name, ReportSectionFn fn);
const std::vector<std::pair<std::string, ReportSectionFn>> &ReportSections();

}  // namespace sim
