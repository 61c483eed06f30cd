// Report section "Firmware data": the PCD database after load, what the driver found of the DXE
// services table, the HOB list and the HII protocols, and the GCD memory space map.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "DriverState.h"
#include "ReportSections.h"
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
  // Tested before the comparison, so that a protocol the platform lacks and the driver did not
  // find reads "NULL"; two null pointers would otherwise compare equal and read "found".
  if (driver_value == nullptr) return "NULL";
  if (driver_value == platform_value) return "found";
  return r.Format(FMT_COMPILE("0x{:X} (not the platform's)"), reinterpret_cast<uintptr_t>(driver_value));
}

std::string_view PcdValueText(Report &r, const PcdDatabase::TokenRef &t) {
  if (t.type != PcdType::Ptr) {
    uint64_t v = 0;
    // Assembles the bytes lowest first: 34 12 gives 0x1234. The cast comes before the shift
    // because a byte promoted to int could not be shifted by up to 56 bits. Bytes past the eighth
    // are ignored.
    for (size_t i = 0; i < t.bytes.size() && i < 8; ++i) v |= static_cast<uint64_t>(t.bytes[i]) << (8 * i);
    return r.Join(Hex(v));
  }
  const size_t shown = std::min<size_t>(t.bytes.size(), 16);
  // Room for 16 bytes as two digits each plus the three dots, 35 characters. There is no
  // terminator; the length n goes with the buffer instead.
  char hex[2 * 16 + 3];
  size_t n = 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < shown; ++i) {
    hex[n++] = kDigits[t.bytes[i] >> 4];
    hex[n++] = kDigits[t.bytes[i] & 0xF];
  }
  // The dots follow only when bytes were cut off. A 20-byte value shows 16 bytes and fills the
  // buffer exactly.
  if (t.bytes.size() > shown) n += std::string_view("...").copy(hex + n, 3);
  // An empty value leaves n at 0 and drops the separating space, so the text ends after the
  // maximum size.
  return r.Join(t.bytes.size(), " bytes (max ", t.max_size, ")", n == 0 ? "" : " ", std::string_view(hex, n));
}

std::string_view SpaceText(Report &r, const std::optional<EFI_GUID> &space) {
  return space ? GuidNameText(r, *space) : "default";
}

}  // namespace

// Rows carry the readable table, while facts give much of the same data under dotted keys. Texts
// used in both are built once, so the two agree.
void FirmwareDataSection(Machine &m, Report &r) {
  PcdDatabase &pcd = m.Pcd();
  DxeServicesModel &dxe = m.DxeServices();
  HobListModel &hob = m.HobList();
  HiiInstances &hii = m.Hii();
  const FirmwareDataConfig &cfg = m.Board().firmware_data;

  r.Begin("PCD database");
  // Read through DRIVER_VALUE, so in image mode the value comes from the image that ran and not
  // from the host build's variable.
  const std::string_view pcd_cache = Found(r, DRIVER_VALUE(m, mPcdProtocolCache), pcd.Protocol());
  const std::string_view pi_pcd_cache = Found(r, DRIVER_VALUE(m, mPiPcdProtocolCache), pcd.PiProtocol());
  // Whether the protocol is installed comes from the board's configuration. When it is absent the
  // row omits the driver's cache, but the fact below still records it.
  if (cfg.pcd.pcd_protocol) r.Row("PCD_PROTOCOL", r.Join("installed; driver's cache ", pcd_cache));
  else r.Row("PCD_PROTOCOL", "absent");
  if (cfg.pcd.efi_pcd_protocol) r.Row("EFI_PCD_PROTOCOL", r.Join("installed; driver's cache ", pi_pcd_cache));
  else r.Row("EFI_PCD_PROTOCOL", "absent");
  r.Fact("pcd.protocol_cache", pcd_cache);
  r.Fact("pcd.pi_protocol_cache", pi_pcd_cache);
  if (pcd.Sku() != 0) r.Row("SKU", FMT_COMPILE("{}"), pcd.Sku());
  // Tokens come grouped by space: its name is looked up once a group.
  const std::optional<EFI_GUID> *named = nullptr;
  std::string_view space;
  bool any = false;
  pcd.ForEachToken([&](const PcdDatabase::TokenRef &t) {
    any = true;
    // A group is recognized by the address of its space object, not by comparing GUIDs. This needs
    // the tokens of one group to refer to the same object and different groups to different ones.
    if (named != &t.space) {
      space = SpaceText(r, t.space);
      named = &t.space;
    }
    const std::string_view value = PcdValueText(r, t);
    const std::string_view label = r.Join(space, ' ', TokenName(r, t.token));
    if (t.sets != 0)
      r.Row(label, r.Join(PcdTypeName(t.type), ' ', value, "  (set ", t.sets, " time", t.sets == 1 ? "" : "s", " by the driver)"));
    else
      r.Row(label, r.Join(PcdTypeName(t.type), ' ', value));
    r.Fact(r.Join("pcd.", space, '.', Hex(t.token)), value);
    // Written even when the count is 0, unlike the note in the row, so the key exists for each
    // token visited.
    r.Fact(r.Join("pcd.", space, '.', Hex(t.token), ".sets"), t.sets);
  });
  if (!any) r.Text("no tokens");  // the section's only row then

  r.Begin("Firmware tables");
  const std::string_view services = Found(r, DRIVER_VALUE(m, gDxeServices), dxe.Table());
  const std::string_view hob_list = Found(r, DRIVER_VALUE(m, gHobList), hob.List());
  // The platform's side and the driver's side are shown separately, so a table that is present but
  // was not picked up reads "in the configuration table; gDxeServices NULL".
  r.Row("DXE services table", r.Join(dxe.Present() ? "in the configuration table" : "absent", "; gDxeServices ", services));
  r.Row("HOB list", r.Join(hob.Present() ? "in the configuration table" : "absent", "; gHobList ", hob_list));
  r.Fact("dxe.services", services);
  r.Fact("hob.list", hob_list);

  const std::pair<HiiProtocolKind, void *> hii_found[] = {
      {HiiProtocolKind::String, DRIVER_VALUE(m, gHiiStringProtocol)},
      {HiiProtocolKind::Database, DRIVER_VALUE(m, gHiiDatabaseProtocol)},
      {HiiProtocolKind::ConfigRouting, DRIVER_VALUE(m, gHiiConfigRoutingProtocol)},
      {HiiProtocolKind::Font, DRIVER_VALUE(m, gHiiFontProtocol)},
      {HiiProtocolKind::Image, DRIVER_VALUE(m, gHiiImageProtocol)},
  };
  // Matched to hii_found by index: a protocol added or moved there needs the same change here, or
  // its result is filed under another key.
  static constexpr FactKey kFactNames[] = {"hii.string", "hii.database", "hii.config_routing", "hii.font", "hii.image"};
  for (size_t i = 0; i < std::size(hii_found); ++i) {
    const auto [kind, pointer] = hii_found[i];
    const void *platform = hii.Interface(kind);
    const std::string_view found = Found(r, pointer, platform);
    r.Row(HiiProtocolName(kind), r.Join(platform ? "installed" : "absent", "; driver's pointer ", found));
    r.Fact(kFactNames[i], found);
  }

  r.Begin("GCD memory space map");
  for (const auto &d : dxe.MemorySpaceMap()) {
    const Hex base(d.BaseAddress);
    // The end address is inclusive: base 0x1000 with length 0x1000 ends at 0x1FFF. For a range
    // that reaches the top of the 64-bit space the sum wraps to 0, and subtracting 1 still gives
    // the right last address.
    const std::string_view range = r.Join(base, '-', Hex(d.BaseAddress + d.Length - 1));
    // Gaps in the map get a row but no facts, so no gcd key exists for their base addresses.
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      r.Row(range, "NonExistent");
      continue;
    }
    const char *type = GcdMemoryTypeName(d.GcdMemoryType);
    MemoryAttributesTextBuffer capabilities_text, attributes_text;
    // Joined into the report once because both the row and the fact use it; the capabilities go
    // into the row alone.
    const std::string_view attributes = r.Join(MemoryAttributesText(d.Attributes, attributes_text));
    r.Row(range, r.Join(type, ", capabilities ", MemoryAttributesText(d.Capabilities, capabilities_text), ", attributes ", attributes));
    // Keyed by base address, so the key stays the same when the number or order of the other
    // ranges changes.
    r.Fact(r.Join("gcd.", base, ".length"), Hex(d.Length));
    r.Fact(r.Join("gcd.", base, ".type"), type);
    r.Fact(r.Join("gcd.", base, ".attributes"), attributes);
  }
}

}  // namespace sim::dxesim
