// The sections of dxesim's report, in the order shown. Each area adds its own section to the
// list in RegisterAllReportSections() (ReportSections.cpp).
#pragma once
#include <cstdint>
#include <string_view>

#include "Board/Report.h"
#include "Uefi/UefiBaseType.h"

namespace sim::dxesim {

// Idempotent: registers every section once.
void RegisterAllReportSections();

}  // namespace sim::dxesim

namespace sim {
class BootServicesModel;
class Machine;
class Report;
}  // namespace sim

namespace sim::dxesim {
// A PCD token's name as PcdTokenName writes it ("PCD 5 (0x5)"), kept in the report.
inline std::string_view TokenName(Report &r, uint64_t token) { return r.Join("PCD ", token, " (", Hex(token), ')'); }

// A status as StatusName writes it; a known status's name is its static text, not a copy.
std::string_view StatusText(Report &r, EFI_STATUS status);
// A handle as BootServicesModel::HandleName writes it ("#3", "NULL", "invalid"), kept in the report.
std::string_view HandleText(Report &r, const BootServicesModel &boot, EFI_HANDLE handle);
// A GUID's known name, or its registry format kept in the report.
std::string_view GuidNameText(Report &r, const EFI_GUID &guid);

// Which driver build ran (ReportImage.cpp).
void DriverBuildSection(Machine &m, Report &r);

}  // namespace sim::dxesim
