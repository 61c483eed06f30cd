#include "Firmware/HiiInstances.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "Guids.h"

namespace sim {

namespace {

// The thunks receive no context, so they find their instance here. The most recently constructed
// one gets all calls, even those made through an older instance's tables.
HiiInstances *g_current = nullptr;

constexpr HiiProtocolKind kKinds[kHiiProtocolCount] = {HiiProtocolKind::String, HiiProtocolKind::Database,
                                                       HiiProtocolKind::ConfigRouting, HiiProtocolKind::Font,
                                                       HiiProtocolKind::Image};

// One entry point per protocol member. The members take different arguments; none is read, and
// under the Microsoft x64 convention the caller owns the argument area, so one shape serves all.
template <size_t Kind, size_t Member>
EFI_STATUS EFIAPI HiiMemberThunk() {
  if (g_current == nullptr) throw std::logic_error("HII protocol called with no HII instances");
  return g_current->MemberCalled(static_cast<HiiProtocolKind>(Kind), Member);
}

using Thunk = EFI_STATUS(EFIAPI *)();
// The length of the longest member list, that of the database protocol. A longer list needs a
// larger value here, as the constructor indexes kThunks by member number.
constexpr size_t kMaxMembers = 11;

// Expands to one thunk per member index, all for the same protocol.
template <size_t Kind, size_t... M>
constexpr std::array<Thunk, kMaxMembers> ThunksOf(std::index_sequence<M...>) {
  return {HiiMemberThunk<Kind, M>...};
}

// The row number is the HiiProtocolKind value, so the enum must keep running from 0 to 4. Shorter
// protocols leave the tail of their row unused: the string protocol takes 5 of the 11 slots.
const std::array<std::array<Thunk, kMaxMembers>, kHiiProtocolCount> kThunks = {
    ThunksOf<0>(std::make_index_sequence<kMaxMembers>{}), ThunksOf<1>(std::make_index_sequence<kMaxMembers>{}),
    ThunksOf<2>(std::make_index_sequence<kMaxMembers>{}), ThunksOf<3>(std::make_index_sequence<kMaxMembers>{}),
    ThunksOf<4>(std::make_index_sequence<kMaxMembers>{})};

}  // namespace

const char *HiiProtocolName(HiiProtocolKind kind) {
  switch (kind) {
    case HiiProtocolKind::String: return "EFI_HII_STRING_PROTOCOL";
    case HiiProtocolKind::Database: return "EFI_HII_DATABASE_PROTOCOL";
    case HiiProtocolKind::ConfigRouting: return "EFI_HII_CONFIG_ROUTING_PROTOCOL";
    case HiiProtocolKind::Font: return "EFI_HII_FONT_PROTOCOL";
    case HiiProtocolKind::Image: return "EFI_HII_IMAGE_PROTOCOL";
  }
  return "?";
}

// Throws for an unknown kind, where HiiProtocolName answers "?", because there is no GUID that
// could stand in for one.
const EFI_GUID &HiiProtocolGuid(HiiProtocolKind kind) {
  switch (kind) {
    case HiiProtocolKind::String: return gEfiHiiStringProtocolGuid;
    case HiiProtocolKind::Database: return gEfiHiiDatabaseProtocolGuid;
    case HiiProtocolKind::ConfigRouting: return gEfiHiiConfigRoutingProtocolGuid;
    case HiiProtocolKind::Font: return gEfiHiiFontProtocolGuid;
    case HiiProtocolKind::Image: return gEfiHiiImageProtocolGuid;
  }
  throw std::logic_error("unknown HII protocol");
}

// The position in a list is the slot in the protocol's table, so the order must match the protocol
// structure's layout; swapping two names would report the wrong member. The list's length also
// sets the size of the table.
const std::vector<const char *> &HiiProtocolMembers(HiiProtocolKind kind) {
  static const std::vector<const char *> members[kHiiProtocolCount] = {
      {"NewString", "GetString", "SetString", "GetLanguages", "GetSecondaryLanguages"},
      {"NewPackageList", "RemovePackageList", "UpdatePackageList", "ListPackageLists", "ExportPackageLists",
       "RegisterPackageNotify", "UnregisterPackageNotify", "FindKeyboardLayouts", "GetKeyboardLayout",
       "SetKeyboardLayout", "GetPackageListHandle"},
      {"ExtractConfig", "ExportConfig", "RouteConfig", "BlockToConfig", "ConfigToBlock", "GetAltConfig"},
      {"StringToImage", "StringIdToImage", "GetGlyph", "GetFontInfo"},
      {"NewImage", "GetImage", "SetImage", "DrawImage", "DrawImageId"},
  };
  return members[static_cast<size_t>(kind)];
}

bool HiiConfig::Has(HiiProtocolKind kind) const {
  switch (kind) {
    case HiiProtocolKind::String: return string;
    case HiiProtocolKind::Database: return database;
    case HiiProtocolKind::ConfigRouting: return config_routing;
    case HiiProtocolKind::Font: return font;
    case HiiProtocolKind::Image: return image;
  }
  return false;
}

HiiInstances::HiiInstances(Context &ctx, BootServicesModel &boot, const HiiConfig &config)
    : ctx_(ctx), boot_(boot), config_(config) {
  for (HiiProtocolKind kind : kKinds) {
    // A disabled protocol gets no table, which is what Install tests for.
    if (!config_.Has(kind)) continue;
    const size_t k = static_cast<size_t>(kind);
    const size_t count = HiiProtocolMembers(kind).size();
    // The table is allocated as boot services data through the boot model, sized to the members:
    // five pointers, or 40 bytes on x64, for the string protocol.
    auto **table = static_cast<void **>(boot_.PlatformAllocate(count * sizeof(void *), EfiBootServicesData));
    for (size_t m = 0; m < count; ++m) table[m] = reinterpret_cast<void *>(kThunks[k][m]);
    tables_[k] = table;
  }
  g_current = this;
}

HiiInstances::~HiiInstances() {
  // Clears the pointer only if it is still this object's, so destroying an older instance does not
  // disconnect a newer one.
  if (g_current == this) g_current = nullptr;
}

// Separate from construction, so the tables exist before anything is visible to drivers. Each
// protocol has its own handle slot and is not stacked on a shared handle.
void HiiInstances::Install() {
  for (HiiProtocolKind kind : kKinds) {
    const size_t k = static_cast<size_t>(kind);
    if (tables_[k] != nullptr) boot_.PlatformInstallProtocol(&handles_[k], &HiiProtocolGuid(kind), tables_[k]);
  }
}

void *HiiInstances::Interface(HiiProtocolKind kind) const { return tables_[static_cast<size_t>(kind)]; }
EFI_HANDLE HiiInstances::Handle(HiiProtocolKind kind) const { return handles_[static_cast<size_t>(kind)]; }

EFI_STATUS HiiInstances::MemberCalled(HiiProtocolKind kind, size_t member) {
  const char *op = HiiProtocolMembers(kind).at(member);
  const bool injected = ctx_.faults.ShouldFail("hii", op);
  if (!injected)
    ctx_.Diagnose("hii-unimplemented",
                  fmt::format("{} {} called; this platform's HII does not provide it", HiiProtocolName(kind), op));
  std::vector<TraceField> fields;
  fields.reserve(3);
  fields.push_back({"protocol", std::string(HiiProtocolName(kind))});
  if (injected) fields.push_back({"fault", std::string("injected")});
  fields.push_back({"status", EFI_UNSUPPORTED});
  ctx_.trace.Record("hii", op, std::move(fields));
  return EFI_UNSUPPORTED;
}

}  // namespace sim
