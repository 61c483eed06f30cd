// Configuration-table lookups, protocol-arrival events, PCD access and the HII protocol cache.
#pragma once
#include "Uefi/UefiSystemTable.h"
#include "Pi/DxeServices.h"
#include "Protocol/Pcd.h"

// The tables behind these pointers belong to the firmware, not to this module. The HOB list and
// the HII protocols are held as VOID pointers, so this header needs none of their types and each
// user casts to the right one.
extern EFI_DXE_SERVICES *gDxeServices;
extern VOID             *gHobList;
extern VOID             *gHiiStringProtocol;
extern VOID             *gHiiDatabaseProtocol;
extern VOID             *gHiiConfigRoutingProtocol;
extern VOID             *gHiiFontProtocol;
extern VOID             *gHiiImageProtocol;

EFI_STATUS LookupConfigurationTable(CONST EFI_GUID *Guid, VOID **Table);
EFI_STATUS DxeServicesTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS HobListInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS HiiProtocolCacheInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// UEFI reports an arrival only by signalling the event, so the notify function has to look the
// protocol up itself. Registration is where the key for such a lookup goes.
EFI_EVENT CreateProtocolArrivalEvent(CONST EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                     EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                     VOID **Registration);

// Two protocols exist because EDK II's PCD_PROTOCOL also serves plain token numbers, while the PI
// EFI_PCD_PROTOCOL names each token by token space GUID and number.
PCD_PROTOCOL *PcdProtocolLocate(VOID);
EFI_PCD_PROTOCOL *PiPcdProtocolLocate(VOID);
UINT32 PcdGetU32(UINTN TokenNumber);
UINT32 PcdSetU32(UINTN TokenNumber, UINT32 Value);
// The GUID is part of the name: one token number under two GUIDs is two PCDs. A flash part's entry
// and its command table are paired in just this way.
UINT64 PcdGetU64Ex(CONST EFI_GUID *Guid, UINTN TokenNumber);
UINT64 PcdSetU64Ex(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
VOID *PcdGetPtrEx(CONST EFI_GUID *Guid, UINTN TokenNumber);
UINTN PcdGetSizeEx(CONST EFI_GUID *Guid, UINTN TokenNumber);
UINTN PcdNextTokenEx(CONST EFI_GUID *Guid, UINTN TokenNumber);
