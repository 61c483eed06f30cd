// Vendor tables in the system configuration table: the lookup and the two constructors that keep
// the DXE services table and the HOB list.
#include "Guids.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/MemoryLib.h"
#include "Library/ServiceTablesLib.h"

MODULE_STATE EFI_DXE_SERVICES *gDxeServices;
MODULE_STATE VOID             *gHobList;

EFI_STATUS LookupConfigurationTable(CONST EFI_GUID *Guid, VOID **Table) {
  *Table = NULL;
  CONST EFI_CONFIGURATION_TABLE *Entries = gSystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < gSystemTable->NumberOfTableEntries; Index++) {
    if (GuidEqual(&Entries[Index].VendorGuid, Guid)) {
      *Table = Entries[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS DxeServicesTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return LookupConfigurationTable(&gEfiDxeServicesTableGuid, (VOID **)&gDxeServices);
}

EFI_STATUS HobListInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return LookupConfigurationTable(&gEfiHobListGuid, &gHobList);
}
