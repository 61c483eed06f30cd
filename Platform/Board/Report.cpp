#include "Board/Report.h"

namespace sim {

void Report::Begin(std::string title) { sections_.push_back({std::move(title), {}}); }

void Report::Row(std::string label, std::string value) {
  if (sections_.empty()) Begin({});
  sections_.back().rows.emplace_back(std::move(label), std::move(value));
}

void Report::Fact(std::string key, std::string value) {
  auto [it, fresh] = fact_index_.try_emplace(key, facts_.size());
  if (!fresh) {
    facts_[it->second].second = std::move(value);
    return;
  }
  facts_.emplace_back(std::move(key), std::move(value));
}

const std::string *Report::FindFact(const std::string &key) const {
  auto it = fact_index_.find(key);
  return it != fact_index_.end() ? &facts_[it->second].second : nullptr;
}

namespace {
std::vector<std::pair<std::string, ReportSectionFn>> &Sections() {
  static std::vector<std::pair<std::string, ReportSectionFn>> sections;
  return sections;
}
}  // namespace

void RegisterReportSection(std::string name, ReportSectionFn fn) {
  auto &sections = Sections();
  for (auto &[n, f] : sections)
    if (n == name) {
      f = std::move(fn);
      return;
    }
  sections.emplace_back(std::move(name), std::move(fn));
}

const std::vector<std::pair<std::string, ReportSectionFn>> &ReportSections() { return Sections(); }

}  // namespace sim
