// The system configuration table: add, replace, delete. The array the system table points at
// lives in the arena and moves when it grows, as it does on a board.
#include <fmt/format.h>

#include "Firmware/BootServicesImpl.h"

namespace sim {

using Impl = BootServicesModel::Impl;

EFI_STATUS Impl::InstallConfigurationTable(const EFI_GUID *g, void *table) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(config.begin(), config.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEquals(e.VendorGuid, *g); });
  if (it != config.end()) {
    if (table != nullptr)
      it->VendorTable = table;
    else
      config.erase(it);
  } else {
    if (table == nullptr) return EFI_NOT_FOUND;
    config.push_back(EFI_CONFIGURATION_TABLE{*g, table});
  }
  PublishConfigTable();
  // Whoever listens on the table's GUID as an event group hears of the change.
  TplSection section(*this, TPL_NOTIFY);
  SignalGroup(*g);
  return EFI_SUCCESS;
}

void Impl::PublishConfigTable() {
  if (config.size() > config_capacity) {
    size_t capacity = config_capacity;
    while (capacity < config.size()) capacity *= 2;
    auto *fresh = static_cast<EFI_CONFIGURATION_TABLE *>(
        PlatformPages(capacity * sizeof(EFI_CONFIGURATION_TABLE), EfiRuntimeServicesData));
    const ArenaRange *old = arena.Find(reinterpret_cast<uint64_t>(config_array));
    std::memset(config_array, kFreshMemoryByte, config_capacity * sizeof(EFI_CONFIGURATION_TABLE));
    arena.Free(old->base, old->pages, ArenaUse::Platform);
    config_array = fresh;
    config_capacity = capacity;
  }
  if (!config.empty()) std::memcpy(config_array, config.data(), config.size() * sizeof(EFI_CONFIGURATION_TABLE));
  system_table->NumberOfTableEntries = config.size();
  system_table->ConfigurationTable = config_array;
  UpdateCrc(&system_table->Hdr);
}

}  // namespace sim
