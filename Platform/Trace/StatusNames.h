// Names of EFI_STATUS values as the firmware spells them, for traces, reports and board files.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "Uefi/UefiBaseType.h"

namespace sim {

// "EFI_SUCCESS", "EFI_UNSUPPORTED", "EFI_WARN_STALE_DATA"; a value without a name prints as hex
// ("0x8000000000000042").
std::string StatusName(EFI_STATUS status);
// The name of a status the table knows, as static text; nullopt for any other value (which
// StatusName writes in hex).
std::optional<std::string_view> KnownStatusName(EFI_STATUS status);
// The reverse, for board files: a name from the list above, or nullopt.
std::optional<EFI_STATUS> StatusFromName(std::string_view name);

}  // namespace sim
