/*
 * Writes one trace field for output: the number in it, if there is one, is classed by the field's
 * name alone, and the class picks the spelling. A field without a number skips the classing and
 * gives its text as it stands. The JSON and text writers share the classing but treat large
 * numbers differently.
 */
#include "Trace/TraceFormat.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "Trace/StatusNames.h"

namespace sim {

namespace {

constexpr uint64_t kExactInDouble = 1ull << 53;

// Names match whole and with their case, so both "address" and "Address" are listed, while
// "baseAddress" would not be wide.
constexpr std::array<std::string_view, 20> kWideFields = {
    "address", "Address", "attributes", "base",   "before",  "block", "buffer", "Buffer",  "capabilities", "CommBuffer",
    "delta",   "interface", "Interface", "length", "memory", "pointer", "Smst", "table",  "value",        "Value"};

constexpr std::array<std::string_view, 7> kDecimalFields = {"line", "repeat", "count", "pages", "cycle", "polls",
                                                            "restored"};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

TraceFieldKind TraceFieldKindOf(std::string_view name) {
  if (EndsWith(name, "status") || EndsWith(name, "Status")) return TraceFieldKind::Status;
  if (std::find(kWideFields.begin(), kWideFields.end(), name) != kWideFields.end()) return TraceFieldKind::Wide;
  if (std::find(kDecimalFields.begin(), kDecimalFields.end(), name) != kDecimalFields.end())
    return TraceFieldKind::Decimal;
  return TraceFieldKind::Number;
}

nlohmann::json TraceFieldJson(const TraceField &field) {
  const auto u = field.Number();
  if (!u) return field.Text();
  switch (TraceFieldKindOf(field.name)) {
    case TraceFieldKind::Status: return StatusName(*u);
    case TraceFieldKind::Wide: return fmt::format("0x{:X}", *u);
    case TraceFieldKind::Decimal:
    case TraceFieldKind::Number: break;
  }
  // Decimal fields such as "count" pass here too. 2^53 itself still goes out as a number, but 2^53
  // + 1 would read back as 2^53 from a double.
  if (*u > kExactInDouble) return fmt::format("0x{:X}", *u);
  return *u;
}

std::string TraceFieldText(const TraceField &field) {
  const auto u = field.Number();
  if (!u) return std::string(field.Text());
  switch (TraceFieldKindOf(field.name)) {
    case TraceFieldKind::Status: return StatusName(*u);
    case TraceFieldKind::Decimal: return fmt::format("{}", *u);
    case TraceFieldKind::Wide:
    case TraceFieldKind::Number: break;
  }
  return fmt::format("0x{:X}", *u);
}

}  // namespace sim
