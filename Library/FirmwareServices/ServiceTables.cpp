// The service-table globals and the two constructors that fill them.
#include "Library/ServiceTablesLib.h"

// Keeps the image handle and table pointers that other code uses to reach the firmware;
// BootServicesTableInit must run before anything that dereferences gBootServices, such as
// PoolAllocate.
MODULE_STATE EFI_HANDLE            gDriverImageHandle;
MODULE_STATE EFI_SYSTEM_TABLE     *gSystemTable;
MODULE_STATE EFI_BOOT_SERVICES    *gBootServices;
MODULE_STATE EFI_RUNTIME_SERVICES *gRuntimeServices;

EFI_STATUS BootServicesTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gDriverImageHandle = ImageHandle;
  gSystemTable       = SystemTable;
  gBootServices      = SystemTable->BootServices;
  return EFI_SUCCESS;
}

// Touches no other global, so it works in either order with BootServicesTableInit.
EFI_STATUS RuntimeServicesTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  gRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
