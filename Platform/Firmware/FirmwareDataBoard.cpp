#include "Firmware/FirmwareDataBoard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "BoardText/BoardFiles.h"
#include "BoardText/TomlReader.h"
#include "Firmware/GuidNames.h"

namespace sim {

namespace {

struct AttributeName {
  std::string_view name;  // its length known, for the text of every GCD entry
  uint64_t bit;
};

// Serves both directions, name to bit and mask to text; its order is the order of names in
// MemoryAttributesText.
constexpr AttributeName kAttributes[] = {
    {"UC", EFI_MEMORY_UC}, {"WC", EFI_MEMORY_WC}, {"WT", EFI_MEMORY_WT}, {"WB", EFI_MEMORY_WB},
    {"UCE", EFI_MEMORY_UCE}, {"WP", EFI_MEMORY_WP}, {"RP", EFI_MEMORY_RP}, {"XP", EFI_MEMORY_XP},
    {"RUNTIME", EFI_MEMORY_RUNTIME},
};

// An attribute mask: an integer, or an array of attribute names.
uint64_t AttributeMask(TomlSection &s, std::string_view key, uint64_t fallback) {
  const toml::node *n = s.Node(key);
  if (n == nullptr) return fallback;
  if (const auto *i = n->as_integer()) {
    // TOML integers are signed 64-bit, so bit 63, EFI_MEMORY_RUNTIME, can't be given as a number
    // and needs the array form.
    if (i->get() < 0) s.Fail(key, "expected a non-negative attribute mask");
    return static_cast<uint64_t>(i->get());
  }
  const auto *arr = n->as_array();
  if (arr == nullptr) s.Fail(key, "expected an attribute mask or an array of names such as [\"UC\", \"RUNTIME\"]");
  // An empty array yields 0, not the fallback, which is for an absent key only. ["UC", "RUNTIME"]
  // gives 0x8000000000000001.
  uint64_t mask = 0;
  for (const auto &e : *arr) {
    const auto *str = e.as_string();
    if (str == nullptr) s.Fail(key, "every element must be an attribute name such as \"UC\"");
    auto bit = MemoryAttributeFromName(str->get());
    if (!bit) s.Fail(key, fmt::format("'{}' is not a memory attribute (UC WC WT WB UCE WP RP XP RUNTIME)", str->get()));
    mask |= *bit;
  }
  return mask;
}

EFI_GCD_MEMORY_TYPE GcdType(TomlSection &s) {
  const std::string text = s.RequireStr("type");
  // Starts at Reserved, past the non-existent type, so a region can't claim to be non-existent:
  // that name ends in the failure below. The comparison is exact, including case.
  for (int t = EfiGcdMemoryTypeReserved; t < EfiGcdMemoryTypeMaximum; ++t)
    if (text == GcdMemoryTypeName(static_cast<EFI_GCD_MEMORY_TYPE>(t))) return static_cast<EFI_GCD_MEMORY_TYPE>(t);
  s.Fail("type", fmt::format("'{}' is not a GCD memory type (SystemMemory, MemoryMappedIo, Reserved, Persistent, "
                             "MoreReliable)",
                             text));
}

// The type decides which keys are legal: ptr tokens take bytes or a file, the others a value. A
// key of the wrong kind is refused rather than ignored.
PcdTokenConfig ParsePcdEntry(TomlSection &s) {
  PcdTokenConfig t;
  if (auto space = s.OptStr("space")) {
    auto guid = ParseGuid(*space);
    if (!guid) s.Fail("space", fmt::format("'{}' is neither a known GUID name nor a GUID", *space));
    t.space = *guid;
  }
  t.token = s.RequireU64("token");
  const std::string type = s.RequireStr("type");
  auto parsed = PcdTypeFromName(type);
  if (!parsed) s.Fail("type", fmt::format("'{}' is not a PCD type (u8, u16, u32, u64, bool, ptr)", type));
  t.type = *parsed;
  t.sku = s.U64("sku", 0);

  if (t.type == PcdType::Ptr) {
    if (s.Has("value")) s.Fail("value", "a ptr token takes bytes or file, not value");
    if (s.Has("bytes") && s.Has("file")) s.Fail("file", "give bytes or file, not both");
    if (auto bytes = s.OptBytes("bytes")) t.bytes = std::move(*bytes);
    if (auto bytes = OptBoardFileBytes(s, "file")) t.bytes = std::move(*bytes);
    if (t.sku != 0 && s.Has("max_size")) s.Fail("max_size", "the SKU 0 definition sets the token's max_size");
    // Without max_size the token is as large as its initial data: 16 bytes give a max_size of 16.
    t.max_size = s.U64("max_size", t.bytes.size());
  } else {
    for (const char *key : {"bytes", "file", "max_size"})
      if (s.Has(key)) s.Fail(key, fmt::format("a {} token takes value, not {}", type, key));
    const toml::node *n = s.Node("value");
    if (n == nullptr) s.Fail("value", "required value is missing");
    // true and false are accepted for bool tokens only, while a bool token may also be written as
    // an integer.
    if (const auto *b = n->as_boolean()) {
      if (t.type != PcdType::Bool) s.Fail("value", fmt::format("a {} token takes an integer", type));
      t.value = b->get() ? 1 : 0;
    } else {
      t.value = s.RequireU64("value");
    }
  }
  return t;
}

GcdRegionConfig ParseGcdEntry(TomlSection &s) {
  GcdRegionConfig r;
  r.base = s.RequireU64("base");
  r.length = s.RequireU64("length");
  r.type = GcdType(s);
  r.capabilities = AttributeMask(s, "capabilities", 0);
  r.attributes = AttributeMask(s, "attributes", 0);
  return r;
}

}  // namespace

std::optional<uint64_t> MemoryAttributeFromName(const std::string &name) {
  for (const auto &a : kAttributes)
    if (name == a.name) return a.bit;
  return std::nullopt;
}

std::string_view MemoryAttributesText(uint64_t attributes, MemoryAttributesTextBuffer &buffer) {
  char *const first = buffer.text, *at = first;
  uint64_t rest = attributes;
  for (const auto &a : kAttributes)
    if ((attributes & a.bit) != 0) {
      if (at != first) *at++ = '|';
      at = std::copy_n(a.name.data(), a.name.size(), at);
      rest &= ~a.bit;
    }
  if (rest != 0) {
    if (at != first) *at++ = '|';
    *at++ = '0';
    *at++ = 'x';
    at = std::to_chars(at, buffer.text + sizeof(buffer.text), rest, 16).ptr;
    for (char *c = at - 1; *c != 'x'; --c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  if (at == first) return "0";
  return {first, static_cast<size_t>(at - first)};
}

std::string MemoryAttributesText(uint64_t attributes) {
  MemoryAttributesTextBuffer buffer;
  return std::string(MemoryAttributesText(attributes, buffer));
}

// A section the board leaves out keeps the values fw came in with. Keys missing from a section
// that is present get the fallbacks given here.
void ParseFirmwareData(TomlSection &root, FirmwareDataConfig &fw) {

  if (auto t = root.OptTable("pcd_protocols")) {
    fw.pcd.pcd_protocol = t->Bool("pcd", true);
    fw.pcd.efi_pcd_protocol = t->Bool("efi_pcd", true);
    t->Finish();
  }
  std::vector<TomlSection> entries = root.TableArray("pcd");
  for (TomlSection &s : entries) {
    fw.pcd.tokens.push_back(ParsePcdEntry(s));
    s.Finish();
  }
  // The problem's index counts tokens but is used on entries, so the token list has to be empty on
  // entry for the two to line up.
  if (auto problem = CheckPcdConfig(fw.pcd.tokens)) entries[problem->index].Fail(problem->key, problem->message);

  if (auto t = root.OptTable("dxe_services")) {
    fw.dxe_services.present = t->Bool("present", true);
    fw.dxe_services.address_bits = static_cast<unsigned>(t->U64("address_bits", fw.dxe_services.address_bits, 63));
    t->Finish();
  }
  std::vector<TomlSection> regions = root.TableArray("gcd");
  // The first region a board gives replaces the default map entirely; the defaults are not merged
  // with it.
  if (!regions.empty()) {
    fw.dxe_services.memory.clear();
    for (TomlSection &s : regions) {
      fw.dxe_services.memory.push_back(ParseGcdEntry(s));
      s.Finish();
    }
  }
  // Runs even when the board lists no regions, because a small address_bits can put the default
  // regions out of range. In that case regions is empty and the error goes to the dxe_services
  // section.
  if (auto problem = CheckGcdConfig(fw.dxe_services)) {
    if (problem->index < regions.size()) regions[problem->index].Fail(problem->key, problem->message);
    // Not a region: the address width, which only [dxe_services] sets.
    if (auto t = root.OptTable("dxe_services")) t->Fail(problem->key, problem->message);
    root.Fail("dxe_services", problem->message);
  }

  if (auto t = root.OptTable("hob_list")) {
    fw.hob_list.present = t->Bool("present", true);
    fw.hob_list.boot_mode = static_cast<uint32_t>(t->U64("boot_mode", 0, UINT32_MAX));
    t->Finish();
  }

  if (auto t = root.OptTable("hii")) {
    fw.hii.string = t->Bool("string", true);
    fw.hii.database = t->Bool("database", true);
    fw.hii.config_routing = t->Bool("config_routing", true);
    fw.hii.font = t->Bool("font", true);
    fw.hii.image = t->Bool("image", true);
    t->Finish();
  }
}

}  // namespace sim
