/*
 * Builds a two-entry HOB list in one zeroed page during construction. Install later publishes its
 * address as a configuration table, so the list exists and can be read even when it is never
 * published.
 */
#include "Firmware/HobList.h"

#include <cstring>

#include "Guids.h"

namespace sim {

HobListModel::HobListModel(Context &ctx, BootServicesModel &boot, const HobListConfig &config)
    : boot_(boot), config_(config) {
  (void)ctx;
  // One page holds the list; the PHIT HOB describes that page as the HOB memory, with the space
  // after the end HOB free.
  auto *base = static_cast<uint8_t *>(boot_.PlatformAllocate(kListBytes, EfiBootServicesData));
  std::memset(base, 0, kListBytes);
  const auto address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(base));

  phit_ = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(base);
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  phit_->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit_->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit_->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit_->BootMode = config_.boot_mode;
  phit_->EfiMemoryBottom = address;
  phit_->EfiMemoryTop = address + kListBytes;
  // Free space starts past both entries: with a 56-byte PHIT HOB and an 8-byte end HOB, that is 64
  // bytes into the page.
  phit_->EfiFreeMemoryBottom = address + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  phit_->EfiFreeMemoryTop = address + kListBytes;
  // Points at the end HOB itself, the same address as end above, not past it.
  phit_->EfiEndOfHobList = address + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
}

void HobListModel::Install() {
  if (config_.present) boot_.PlatformInstallConfigurationTable(&gEfiHobListGuid, phit_);
}

}  // namespace sim
