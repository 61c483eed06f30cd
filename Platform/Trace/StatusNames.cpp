/*
 * Translates between EFI_STATUS values and their names by scanning one constant table in either
 * direction. StatusName builds on KnownStatusName and falls back to hex, so it has text for every
 * value, while the other two answer nullopt when the table has no match.
 */
#include "Trace/StatusNames.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace sim {

namespace {

// The size is written out and must match the rows: a larger number would add zeroed entries that
// both scans could match, and a smaller one does not compile.
constexpr std::array<std::pair<EFI_STATUS, std::string_view>, 33> kNames = {{
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
}};

}  // namespace

std::optional<std::string_view> KnownStatusName(EFI_STATUS status) {
  for (const auto &[value, name] : kNames)
    if (value == status) return name;
  // The views returned above point at string literals, so they stay valid for the whole run.
  return std::nullopt;
}

std::string StatusName(EFI_STATUS status) {
  if (const auto name = KnownStatusName(status)) return std::string(*name);
  // Uppercase digits without padding: 0xAB prints as "0xAB".
  return fmt::format("0x{:X}", status);
}

// The match is exact, including case, and the hex text StatusName writes for an unnamed value is
// not read back.
std::optional<EFI_STATUS> StatusFromName(std::string_view name) {
  for (const auto &[value, n] : kNames)
    if (n == name) return value;
  return std::nullopt;
}

}  // namespace sim
