// The runtime services table. No member is modelled by default: each answers EFI_UNSUPPORTED
// and records an "unimplemented-member" diagnostic. SetVirtualAddressMap and ConvertPointer take
// a handler from the model that implements virtual addressing; the thunk still records the call
// (channel "runtime") and consults the fault point "runtime.<Member>" first.
#pragma once
#include <functional>

#include "Trace/Context.h"
#include "Uefi/UefiSystemTable.h"

namespace sim {

class BootServicesModel;

class RuntimeServicesModel {
 public:
  using SetVirtualAddressMapHandler =
      std::function<EFI_STATUS(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                               EFI_MEMORY_DESCRIPTOR *virtual_map)>;
  using ConvertPointerHandler = std::function<EFI_STATUS(UINTN debug_disposition, VOID **address)>;

  // The table lives in the boot-services model's arena (EfiRuntimeServicesData).
  RuntimeServicesModel(Context &ctx, BootServicesModel &boot);
  ~RuntimeServicesModel();
  RuntimeServicesModel(const RuntimeServicesModel &) = delete;
  RuntimeServicesModel &operator=(const RuntimeServicesModel &) = delete;

  EFI_RUNTIME_SERVICES *Table() { return table_; }

  // An empty handler puts the member back to "not modelled".
  void SetSetVirtualAddressMapHandler(SetVirtualAddressMapHandler handler);
  void SetConvertPointerHandler(ConvertPointerHandler handler);

  // Recomputes the header CRC after a model changed a member of the table.
  void UpdateCrc();

  struct Thunks;

 private:
  // A variable or time service called above TPL_CALLBACK before ExitBootServices is misuse.
  void CheckTpl(const char *op);

  Context &ctx_;
  BootServicesModel &boot_;
  EFI_RUNTIME_SERVICES *table_ = nullptr;
  SetVirtualAddressMapHandler set_virtual_address_map_;
  ConvertPointerHandler convert_pointer_;
};

}  // namespace sim
