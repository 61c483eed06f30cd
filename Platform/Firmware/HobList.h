// The HOB list the DXE phase was handed: a handoff (PHIT) HOB and the end-of-list HOB, in low
// memory, published in the configuration table unless the board says the list is absent.
#pragma once
#include <cstdint>

#include "Firmware/BootServices.h"
#include "Pi/Hob.h"
#include "Trace/Context.h"

namespace sim {

struct HobListConfig {
  bool present = true;
  uint32_t boot_mode = 0;  // BOOT_WITH_FULL_CONFIGURATION; 0x11 is an S3 resume
};

class HobListModel {
 public:
  HobListModel(Context &ctx, BootServicesModel &boot, const HobListConfig &config);
  HobListModel(const HobListModel &) = delete;
  HobListModel &operator=(const HobListModel &) = delete;

  // The first HOB (the PHIT HOB).
  EFI_HOB_HANDOFF_INFO_TABLE *List() { return phit_; }
  bool Present() const { return config_.present; }
  // Puts the list in the configuration table when the board has it (a platform action).
  void Install();

  static constexpr size_t kListBytes = EFI_PAGE_SIZE;

 private:
  BootServicesModel &boot_;
  HobListConfig config_;
  EFI_HOB_HANDOFF_INFO_TABLE *phit_ = nullptr;
};

}  // namespace sim
