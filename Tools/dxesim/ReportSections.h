// The sections of dxesim's report, in the order shown. Each area adds its own section to the
// list in RegisterAllReportSections() (ReportSections.cpp).
#pragma once

namespace sim::dxesim {

// Idempotent: registers every section once.
void RegisterAllReportSections();

}  // namespace sim::dxesim

namespace sim {
class Machine;
class Report;
}  // namespace sim

namespace sim::dxesim {
// Which driver build ran (ReportImage.cpp).
void DriverBuildSection(Machine &m, Report &r);

}  // namespace sim::dxesim
