// Report section "Firmware data": the PCD database after load, what the driver found of the DXE
// services table, the HOB list and the HII protocols, and the GCD memory space map.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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
extern EFI_PCD_PROTOCOL *mPiPcdProtocolCache;

namespace sim::dxesim {

namespace {

// What the driver found of a platform interface: "found", "NULL", or the other pointer it holds.
std::string_view Found(Report &r, const void *driver_value, const void *platform_value) {
  if (driver_value == nullptr) return "NULL";
  if (driver_value == platform_value) return "found";
  return r.Format(FMT_COMPILE("0x{:X} (not the platform's)"), reinterpret_cast<uintptr_t>(driver_value));
}

std::string_view PcdValueText(Report &r, const PcdDatabase::TokenView &t) {
  if (t.type != PcdType::Ptr) {
    uint64_t v = 0;
    for (size_t i = 0; i < t.bytes.size() && i < 8; ++i) v |= static_cast<uint64_t>(t.bytes[i]) << (8 * i);
    return r.Format(FMT_COMPILE("{}"), Hex(v));
  }
  const size_t shown = std::min<size_t>(t.bytes.size(), 16);
  char hex[2 * 16 + 3];
  size_t n = 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < shown; ++i) {
    hex[n++] = kDigits[t.bytes[i] >> 4];
    hex[n++] = kDigits[t.bytes[i] & 0xF];
  }
  if (t.bytes.size() > shown) n += std::string_view("...").copy(hex + n, 3);
  return r.Format(FMT_COMPILE("{} bytes (max {}){}{}"), t.bytes.size(), t.max_size, n == 0 ? "" : " ", std::string_view(hex, n));
}

std::string_view SpaceText(Report &r, const std::optional<EFI_GUID> &space) {
  if (!space) return "default";
  if (const auto name = KnownGuidName(*space)) return *name;
  return r.Format(FMT_COMPILE("{}"), GuidText(*space));
}

}  // namespace

void FirmwareDataSection(Machine &m, Report &r) {
  PcdDatabase &pcd = m.Pcd();
  DxeServicesModel &dxe = m.DxeServices();
  HobListModel &hob = m.HobList();
  HiiInstances &hii = m.Hii();
  const FirmwareDataConfig &cfg = m.Board().firmware_data;

  r.Begin("PCD database");
  const std::string_view pcd_cache = Found(r, DRIVER_VALUE(m, mPcdProtocolCache), pcd.Protocol());
  const std::string_view pi_pcd_cache = Found(r, DRIVER_VALUE(m, mPiPcdProtocolCache), pcd.PiProtocol());
  if (cfg.pcd.pcd_protocol) r.Row("PCD_PROTOCOL", FMT_COMPILE("installed; driver's cache {}"), pcd_cache);
  else r.Row("PCD_PROTOCOL", "absent");
  if (cfg.pcd.efi_pcd_protocol) r.Row("EFI_PCD_PROTOCOL", FMT_COMPILE("installed; driver's cache {}"), pi_pcd_cache);
  else r.Row("EFI_PCD_PROTOCOL", "absent");
  r.Fact("pcd.protocol_cache", pcd_cache);
  r.Fact("pcd.pi_protocol_cache", pi_pcd_cache);
  if (pcd.Sku() != 0) r.Row("SKU", FMT_COMPILE("{}"), pcd.Sku());
  const auto tokens = pcd.Tokens();
  if (tokens.empty()) r.Text("no tokens");
  // Tokens come grouped by space: its name is looked up once a group.
  const std::optional<EFI_GUID> *named = nullptr;
  std::string_view space;
  for (const auto &t : tokens) {
    if (named == nullptr || named->has_value() != t.space.has_value() ||
        (t.space && std::memcmp(&**named, &*t.space, sizeof(EFI_GUID)) != 0)) {
      space = SpaceText(r, t.space);
      named = &t.space;
    }
    const std::string_view value = PcdValueText(r, t);
    const std::string_view label = r.Format(FMT_COMPILE("{} {}"), space, PcdTokenName(t.token));
    if (t.sets != 0)
      r.Row(label, FMT_COMPILE("{} {}  (set {} time{} by the driver)"), PcdTypeName(t.type), value, t.sets, t.sets == 1 ? "" : "s");
    else
      r.Row(label, FMT_COMPILE("{} {}"), PcdTypeName(t.type), value);
    r.Fact(r.Format(FMT_COMPILE("pcd.{}.{}"), space, Hex(t.token)), value);
    r.Fact(r.Format(FMT_COMPILE("pcd.{}.{}.sets"), space, Hex(t.token)), t.sets);
  }

  r.Begin("Firmware tables");
  const std::string_view services = Found(r, DRIVER_VALUE(m, gDxeServices), dxe.Table());
  const std::string_view hob_list = Found(r, DRIVER_VALUE(m, gHobList), hob.List());
  r.Row("DXE services table", FMT_COMPILE("{}; gDxeServices {}"), dxe.Present() ? "in the configuration table" : "absent", services);
  r.Row("HOB list", FMT_COMPILE("{}; gHobList {}"), hob.Present() ? "in the configuration table" : "absent", hob_list);
  r.Fact("dxe.services", services);
  r.Fact("hob.list", hob_list);

  const std::pair<HiiProtocolKind, void *> hii_found[] = {
      {HiiProtocolKind::String, DRIVER_VALUE(m, gHiiStringProtocol)},
      {HiiProtocolKind::Database, DRIVER_VALUE(m, gHiiDatabaseProtocol)},
      {HiiProtocolKind::ConfigRouting, DRIVER_VALUE(m, gHiiConfigRoutingProtocol)},
      {HiiProtocolKind::Font, DRIVER_VALUE(m, gHiiFontProtocol)},
      {HiiProtocolKind::Image, DRIVER_VALUE(m, gHiiImageProtocol)},
  };
  static constexpr const char *kFactNames[] = {"hii.string", "hii.database", "hii.config_routing", "hii.font", "hii.image"};
  for (size_t i = 0; i < std::size(hii_found); ++i) {
    const auto [kind, pointer] = hii_found[i];
    const void *platform = hii.Interface(kind);
    const std::string_view found = Found(r, pointer, platform);
    r.Row(HiiProtocolName(kind), FMT_COMPILE("{}; driver's pointer {}"), platform ? "installed" : "absent", found);
    r.Fact(kFactNames[i], found);
  }

  r.Begin("GCD memory space map");
  for (const auto &d : dxe.MemorySpaceMap()) {
    const Hex base(d.BaseAddress);
    const std::string_view range = r.Format(FMT_COMPILE("{}-{}"), base, Hex(d.BaseAddress + d.Length - 1));
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      r.Row(range, "NonExistent");
      continue;
    }
    const char *type = GcdMemoryTypeName(d.GcdMemoryType);
    const std::string_view attributes = r.Format(FMT_COMPILE("{}"), MemoryAttributesText(d.Attributes));
    r.Row(range, FMT_COMPILE("{}, capabilities {}, attributes {}"), type, MemoryAttributesText(d.Capabilities), attributes);
    r.Fact(r.Format(FMT_COMPILE("gcd.{}.length"), base), Hex(d.Length));
    r.Fact(r.Format(FMT_COMPILE("gcd.{}.type"), base), type);
    r.Fact(r.Format(FMT_COMPILE("gcd.{}.attributes"), base), attributes);
  }
}

}  // namespace sim::dxesim
