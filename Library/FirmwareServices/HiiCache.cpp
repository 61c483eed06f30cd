// The five HII protocols, looked up once at load and kept for the platform libraries.
#include "Guids.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/ServiceTablesLib.h"

MODULE_STATE VOID *gHiiStringProtocol;
MODULE_STATE VOID *gHiiDatabaseProtocol;
MODULE_STATE VOID *gHiiConfigRoutingProtocol;
MODULE_STATE VOID *gHiiFontProtocol;
MODULE_STATE VOID *gHiiImageProtocol;

// A protocol that is not installed leaves its pointer NULL, whatever the lookup wrote.
STATIC VOID HiiProtocolLocate(CONST EFI_GUID *Guid, VOID **Interface) {
  EFI_STATUS Status = gBootServices->LocateProtocol((EFI_GUID *)Guid, NULL, Interface);
  if (EFI_ERROR(Status)) {
    *Interface = NULL;
  }
}

EFI_STATUS HiiProtocolCacheInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  HiiProtocolLocate(&gEfiHiiStringProtocolGuid, &gHiiStringProtocol);
  HiiProtocolLocate(&gEfiHiiDatabaseProtocolGuid, &gHiiDatabaseProtocol);
  HiiProtocolLocate(&gEfiHiiConfigRoutingProtocolGuid, &gHiiConfigRoutingProtocol);
  HiiProtocolLocate(&gEfiHiiFontProtocolGuid, &gHiiFontProtocol);
  HiiProtocolLocate(&gEfiHiiImageProtocolGuid, &gHiiImageProtocol);
  return EFI_SUCCESS;
}
