/*
 * Stores report sections and facts, and keeps the registry of functions that fill them. Facts live
 * in a vector in order of first insertion, with a parallel vector of kinds and a hash index for
 * lookup by key.
 */
#include "Board/Report.h"

namespace sim {

void Report::Begin(std::string title) { sections_.push_back({std::move(title), {}}); }

void Report::Row(std::string label, std::string value) {
  // A row added before any Begin opens an untitled section, so back() has an element.
  if (sections_.empty()) Begin({});
  sections_.back().rows.emplace_back(std::move(label), std::move(value));
}

namespace {

Report::FactKind KindOfText(const std::string &v) {
  if (v == "true" || v == "false") return Report::FactKind::Boolean;
  const bool hex = v.size() > 2 && v[0] == '0' && v[1] == 'x' &&
                   v.find_first_not_of("0123456789ABCDEFabcdef", 2) == std::string::npos;
  // A leading zero makes the value text: "0" and "42" are numbers, "007" is not.
  const bool decimal = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos && (v == "0" || v[0] != '0');
  return hex || decimal ? Report::FactKind::Number : Report::FactKind::Text;
}

}  // namespace

// Keys are compared as well because different keys can share a hash. Returns facts_.size() when
// the key is absent.
size_t Report::IndexOf(const std::string &key, size_t hash) const {
  auto [first, last] = fact_index_.equal_range(hash);
  for (auto it = first; it != last; ++it)
    if (facts_[it->second].first == key) return it->second;
  return facts_.size();
}

void Report::Put(std::string key, std::string value, FactKind kind) {
  const size_t hash = std::hash<std::string>{}(key);
  const size_t at = IndexOf(key, hash);
  if (at != facts_.size()) {
    facts_[at].second = std::move(value);
    kinds_[at] = kind;
    return;
  }
  // Here at equals facts_.size(), the position the new fact is about to take. facts_ and kinds_
  // must grow together.
  fact_index_.emplace(hash, at);
  facts_.emplace_back(std::move(key), std::move(value));
  kinds_.push_back(kind);
}

void Report::Fact(std::string key, std::string value) {
  const FactKind kind = KindOfText(value);
  Put(std::move(key), std::move(value), kind);
}

void Report::TextFact(std::string key, std::string value) { Put(std::move(key), std::move(value), FactKind::Text); }

// The pointer can dangle once a new fact is added, since facts_ may reallocate.
const std::string *Report::FindFact(const std::string &key) const {
  const size_t at = IndexOf(key, std::hash<std::string>{}(key));
  return at != facts_.size() ? &facts_[at].second : nullptr;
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
      // Replacing in place keeps the section's position in the display order.
      f = std::move(fn);
      return;
    }
  sections.emplace_back(std::move(name), std::move(fn));
}

const std::vector<std::pair<std::string, ReportSectionFn>> &ReportSections() { return Sections(); }

}  // namespace sim
