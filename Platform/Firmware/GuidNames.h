// Names of the GUIDs this system knows, for traces, reports and board files. Every GUID of
// Include/Guids.h has one: the UEFI/PI name where the firmware has one ("EFI_SMM_BASE2_PROTOCOL",
// "EFI_HOB_LIST"), the symbol otherwise ("gTscFrequencyTableGuid"). Any other GUID shows in its
// registry text form.
#pragma once
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace sim {

struct KnownGuid {
  const EFI_GUID *guid;  // the gXxx symbol itself
  const char *symbol;    // "gEfiSmmBase2ProtocolGuid"
  const char *name;      // what GuidName answers: "EFI_SMM_BASE2_PROTOCOL"
};

// "5B1B31A1-9562-11D2-8E3F-00A0C969723B".
std::string GuidText(const EFI_GUID &guid);
// The known name, or the text form.
std::string GuidName(const EFI_GUID &guid);
// The known name, or nothing for a GUID this system does not know.
std::optional<std::string_view> KnownGuidName(const EFI_GUID &guid);
// A record's GUID field: a known name as kept text (the record copies none), else the text
// form; "NULL" for no GUID.
class TraceValue;
TraceValue GuidFieldValue(const EFI_GUID *guid);
// The text form only (hex digits in either case).
std::optional<EFI_GUID> ParseGuidText(std::string_view text);
// A known name, a gXxx symbol, or the text form.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
const std::vector<KnownGuid> &KnownGuids();

// Inline: a lookup of the known names compares a GUID with each of them.
inline bool GuidEquals(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

}  // namespace sim
