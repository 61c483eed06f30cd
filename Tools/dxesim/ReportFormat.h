// The report as text for people and as JSON for tools.
#pragma once
#include <iosfwd>

#include <nlohmann/json.hpp>

#include "Board/Report.h"
#include "Boot.h"

namespace sim::dxesim {

// Titled sections of aligned "label  value" rows.
void WriteReportText(const Report &report, std::ostream &out);
// The one verdict line: "Result: PASS (...)" or "Result: FAIL: <first reason> (...)".
std::string VerdictLine(const BootResult &result);
// The verdict after the report: PASS, or FAIL with one reason a line.
void WriteVerdictText(const BootResult &result, std::ostream &out);
// --brief: the board, the EDID override outcome, the flash outcome, then the verdict.
void WriteBriefText(const BoardConfig &board, const BootResult &result, std::ostream &out);
// {"board", "source", "passed", "reasons", "facts", "sections", "diagnostics", "warnings", "expectations"}
nlohmann::json ReportJson(const BoardConfig &board, const BootResult &result);

}  // namespace sim::dxesim
