// Report section "Firmware data": the PCD database after load, what the driver found of the DXE
// services table, the HOB list and the HII protocols, and the GCD memory space map.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>

#include "DriverState.h"
#include "Board/Machine.h"
#include "Board/Report.h"
#include "Firmware/DxeServices.h"
#include "Firmware/FirmwareDataBoard.h"
#include "Firmware/GuidNames.h"
#include "Firmware/HiiInstances.h"
#include "Firmware/HobList.h"
#include "Firmware/PcdDatabase.h"
#include "Library/FirmwareTablesLib.h"

// The PCD interface caches of the driver's token wrappers.
extern PCD_PROTOCOL *mPcdProtocolCache;
// Declared at global scope under the driver's own names, because DRIVER_VALUE uses the name twice:
// as the host variable and as the text looked up in the image's linker map.
extern EFI_PCD_PROTOCOL *mPiPcdProtocolCache;

namespace sim::dxesim {

namespace {

// The null check comes first, so a driver without a pointer reads NULL even when the platform has
// none either. A pointer that differs is shown as a number and never followed.
std::string Found(const void *driver_value, const void *platform_value) {
  if (driver_value == nullptr) return "NULL";
  if (driver_value == platform_value) return "found";
  return fmt::format(FMT_COMPILE("0x{:X} (not the platform's)"), reinterpret_cast<uintptr_t>(driver_value));
}

// Scalars are put together with the lowest byte first, so the bytes 34 12 print as 0x1234.
// Pointer-type values print as size, maximum and hex in memory order.
std::string PcdValueText(const PcdDatabase::TokenView &t) {
  if (t.type != PcdType::Ptr) {
    uint64_t v = 0;
    // Stops at 8 bytes, as a shift by 64 or more is undefined for this type.
    for (size_t i = 0; i < t.bytes.size() && i < 8; ++i) v |= static_cast<uint64_t>(t.bytes[i]) << (8 * i);
    return fmt::format(FMT_COMPILE("0x{:X}"), v);
  }
  std::string hex;
  // Long buffers are cut to their first 16 bytes: 20 bytes give 32 hex digits followed by an
  // ellipsis, while the printed size stays 20.
  const size_t shown = std::min<size_t>(t.bytes.size(), 16);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < shown; ++i) {
    hex += kDigits[t.bytes[i] >> 4];
    hex += kDigits[t.bytes[i] & 0xF];
  }
  if (t.bytes.size() > shown) hex += "...";
  return fmt::format(FMT_COMPILE("{} bytes (max {}){}{}"), t.bytes.size(), t.max_size, hex.empty() ? "" : " ", hex);
}

// A token without a space GUID belongs to the default token space.
std::string SpaceText(const std::optional<EFI_GUID> &space) { return space ? GuidName(*space) : "default"; }

}  // namespace

// Most values go out twice, as a row and as a fact under a dotted key. The driver's pointers are
// read through DRIVER_VALUE, so in image mode a variable missing from the linker map ends the
// section with an exception.
void FirmwareDataSection(Machine &m, Report &r) {
  PcdDatabase &pcd = m.Pcd();
  DxeServicesModel &dxe = m.DxeServices();
  HobListModel &hob = m.HobList();
  HiiInstances &hii = m.Hii();
  const FirmwareDataConfig &cfg = m.Board().firmware_data;

  r.Begin("PCD database");
  // The row speaks of the driver's cache only when the board installs the protocol; the facts
  // below state the cache in either case.
  r.Row("PCD_PROTOCOL", cfg.pcd.pcd_protocol
                            ? fmt::format(FMT_COMPILE("installed; driver's cache {}"), Found(DRIVER_VALUE(m, mPcdProtocolCache), pcd.Protocol()))
                            : "absent");
  r.Row("EFI_PCD_PROTOCOL",
        cfg.pcd.efi_pcd_protocol
            ? fmt::format(FMT_COMPILE("installed; driver's cache {}"), Found(DRIVER_VALUE(m, mPiPcdProtocolCache), pcd.PiProtocol()))
            : "absent");
  r.Fact("pcd.protocol_cache", Found(DRIVER_VALUE(m, mPcdProtocolCache), pcd.Protocol()));
  r.Fact("pcd.pi_protocol_cache", Found(DRIVER_VALUE(m, mPiPcdProtocolCache), pcd.PiProtocol()));
  // Shown only when it is not zero.
  if (pcd.Sku() != 0) r.Row("SKU", fmt::format(FMT_COMPILE("{}"), pcd.Sku()));
  const auto tokens = pcd.Tokens();
  if (tokens.empty()) r.Text("no tokens");
  for (const auto &t : tokens) {
    const std::string space = SpaceText(t.space);
    std::string value = fmt::format(FMT_COMPILE("{} {}"), PcdTypeName(t.type), PcdValueText(t));
    // The remark appears only for tokens that were set, while the .sets fact is written for zero
    // as well.
    if (t.sets != 0) value += fmt::format(FMT_COMPILE("  (set {} time{} by the driver)"), t.sets, t.sets == 1 ? "" : "s");
    r.Row(fmt::format(FMT_COMPILE("{} {}"), space, PcdTokenName(t.token)), value);
    // Token 0x5 of the default space gets the key pcd.default.0x5, so equal token numbers in
    // different spaces stay apart.
    const std::string key = fmt::format(FMT_COMPILE("pcd.{}.0x{:X}"), space, t.token);
    r.Fact(key, PcdValueText(t));
    r.Fact(key + ".sets", fmt::format(FMT_COMPILE("{}"), t.sets));
  }

  r.Begin("Firmware tables");
  // Presence and the driver's pointer are reported apart, so a table that is there but was not
  // picked up shows as present with NULL.
  r.Row("DXE services table", fmt::format(FMT_COMPILE("{}; gDxeServices {}"), dxe.Present() ? "in the configuration table" : "absent",
                                          Found(DRIVER_VALUE(m, gDxeServices), dxe.Table())));
  r.Row("HOB list", fmt::format(FMT_COMPILE("{}; gHobList {}"), hob.Present() ? "in the configuration table" : "absent",
                                Found(DRIVER_VALUE(m, gHobList), hob.List())));
  r.Fact("dxe.services", Found(DRIVER_VALUE(m, gDxeServices), dxe.Table()));
  r.Fact("hob.list", Found(DRIVER_VALUE(m, gHobList), hob.List()));

  // The order must match kFactNames below, since the two arrays are paired by index and nothing
  // else ties a kind to its key.
  const std::pair<HiiProtocolKind, void *> hii_found[] = {
      {HiiProtocolKind::String, DRIVER_VALUE(m, gHiiStringProtocol)},
      {HiiProtocolKind::Database, DRIVER_VALUE(m, gHiiDatabaseProtocol)},
      {HiiProtocolKind::ConfigRouting, DRIVER_VALUE(m, gHiiConfigRoutingProtocol)},
      {HiiProtocolKind::Font, DRIVER_VALUE(m, gHiiFontProtocol)},
      {HiiProtocolKind::Image, DRIVER_VALUE(m, gHiiImageProtocol)},
  };
  static constexpr const char *kFactNames[] = {"string", "database", "config_routing", "font", "image"};
  for (size_t i = 0; i < std::size(hii_found); ++i) {
    const auto [kind, pointer] = hii_found[i];
    // A null interface means the board does not install this protocol.
    const void *platform = hii.Interface(kind);
    r.Row(HiiProtocolName(kind),
          fmt::format(FMT_COMPILE("{}; driver's pointer {}"), platform ? "installed" : "absent", Found(pointer, platform)));
    r.Fact(fmt::format(FMT_COMPILE("hii.{}"), kFactNames[i]), Found(pointer, platform));
  }

  r.Begin("GCD memory space map");
  for (const auto &d : dxe.MemorySpaceMap()) {
    // The end is inclusive: base 0x1000 with length 0x1000 prints as 0x1000-0x1FFF.
    const std::string range = fmt::format(FMT_COMPILE("0x{:X}-0x{:X}"), d.BaseAddress, d.BaseAddress + d.Length - 1);
    // Holes in the address space get a row but no facts.
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      r.Row(range, "NonExistent");
      continue;
    }
    r.Row(range, fmt::format(FMT_COMPILE("{}, capabilities {}, attributes {}"), GcdMemoryTypeName(d.GcdMemoryType),
                             MemoryAttributesText(d.Capabilities), MemoryAttributesText(d.Attributes)));
    // The base address alone forms the key, so a range that changes its length keeps its key.
    const std::string key = fmt::format(FMT_COMPILE("gcd.0x{:X}"), d.BaseAddress);
    r.Fact(key + ".length", fmt::format(FMT_COMPILE("0x{:X}"), d.Length));
    r.Fact(key + ".type", GcdMemoryTypeName(d.GcdMemoryType));
    r.Fact(key + ".attributes", MemoryAttributesText(d.Attributes));
  }
}

}  // namespace sim::dxesim
