#include "Firmware/GuidNames.h"

#include <fmt/format.h>

#include <cstring>

#include "Guids.h"
#include "Trace/Trace.h"

namespace sim {

namespace {

// Stringizes the symbol, so an entry's pointer and its symbol text cannot drift apart.
#define KNOWN(sym, name) KnownGuid{&sym, #sym, name}

const std::vector<KnownGuid> kKnown = {
    KNOWN(gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"),
    KNOWN(gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"),
    KNOWN(gEfiEdidOverrideProtocolGuid, "EFI_EDID_OVERRIDE_PROTOCOL"),
    KNOWN(gEfiEdidDiscoveredProtocolGuid, "EFI_EDID_DISCOVERED_PROTOCOL"),
    KNOWN(gEfiEdidActiveProtocolGuid, "EFI_EDID_ACTIVE_PROTOCOL"),
    KNOWN(gEfiDxeServicesTableGuid, "EFI_DXE_SERVICES_TABLE"),
    KNOWN(gEfiHobListGuid, "EFI_HOB_LIST"),
    KNOWN(gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL"),
    KNOWN(gPcdProtocolGuid, "PCD_PROTOCOL"),
    KNOWN(gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL"),
    KNOWN(gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL"),
    KNOWN(gEfiDxeSmmReadyToLockProtocolGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"),
    KNOWN(gEfiSmmReadyToLockProtocolGuid, "EFI_SMM_READY_TO_LOCK_PROTOCOL"),
    KNOWN(gEfiEventExitBootServicesGuid, "EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"),
    KNOWN(gEfiEventVirtualAddressChangeGuid, "EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE"),
    KNOWN(gEfiHiiStringProtocolGuid, "EFI_HII_STRING_PROTOCOL"),
    KNOWN(gEfiHiiDatabaseProtocolGuid, "EFI_HII_DATABASE_PROTOCOL"),
    KNOWN(gEfiHiiConfigRoutingProtocolGuid, "EFI_HII_CONFIG_ROUTING_PROTOCOL"),
    KNOWN(gEfiHiiFontProtocolGuid, "EFI_HII_FONT_PROTOCOL"),
    KNOWN(gEfiHiiImageProtocolGuid, "EFI_HII_IMAGE_PROTOCOL"),
    KNOWN(gRuntimeAddressRegistryProtocolGuid, "RUNTIME_ADDRESS_REGISTRY_PROTOCOL"),
    KNOWN(gSpiSmmProtocolGuid, "SPI_SMM_PROTOCOL"),
    KNOWN(gTscFrequencyTableGuid, "gTscFrequencyTableGuid"),
    KNOWN(gBootScriptPcdTokenSpaceGuid, "gBootScriptPcdTokenSpaceGuid"),
    KNOWN(gBootScriptTableLockBoxGuid, "gBootScriptTableLockBoxGuid"),
    KNOWN(gBootScriptTableCopyLockBoxGuid, "gBootScriptTableCopyLockBoxGuid"),
    KNOWN(gBootScriptTableAddressLockBoxGuid, "gBootScriptTableAddressLockBoxGuid"),
    KNOWN(gLockBoxMessageGuid, "gLockBoxMessageGuid"),
    KNOWN(gFlashDeviceTokenSpaceGuid, "gFlashDeviceTokenSpaceGuid"),
    KNOWN(gFlashCommandTokenSpaceGuid, "gFlashCommandTokenSpaceGuid"),
};

#undef KNOWN

// Returns -1 for anything that is not a hex digit, including a hyphen in the wrong place, which is
// how ParseGuidText rejects it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::vector<KnownGuid> &KnownGuids() { return kKnown; }

std::string GuidText(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::optional<std::string_view> KnownGuidName(const EFI_GUID &guid) {
  // Data1 tells the known GUIDs apart nearly always: the whole GUID is compared only then.
  for (const auto &k : kKnown)
    if (k.guid->Data1 == guid.Data1 && GuidEquals(*k.guid, guid)) return k.name;
  return std::nullopt;
}

TraceValue GuidFieldValue(const EFI_GUID *guid) {
  if (guid == nullptr) return TraceKeptText("NULL");
  if (const auto name = KnownGuidName(*guid)) return TraceKeptText::Of(*name);
  return GuidText(*guid);
}

std::string GuidName(const EFI_GUID &guid) {
  if (const auto name = KnownGuidName(guid)) return std::string(*name);
  return GuidText(guid);
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Names and symbols must match exactly, case included; only the text form accepts either case.
  for (const auto &k : kKnown)
    if (text == k.name || text == k.symbol) return *k.guid;
  return ParseGuidText(text);
}

std::optional<EFI_GUID> ParseGuidText(std::string_view text) {
  // aabbccdd-eeff-gghh-iijj-kkllmmnnoopp
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  // The hyphens sit at 8, 13, 18 and 23 and every group between them has an even number of digits,
  // so a pair never straddles a hyphen and text[i + 1] stays below 36. The 32 digits left fill
  // exactly 16 bytes.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  EFI_GUID g;
  // The first three fields are written most significant digit first, so they are assembled by
  // shifting rather than copied: "5B1B31A1" gives bytes 5B 1B 31 A1 and Data1 = 0x5B1B31A1. Data4
  // is a plain byte array and keeps the text order.
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

}  // namespace sim
