// PCD access: the token-number wrappers over PCD_PROTOCOL and the token-space wrappers over
// EFI_PCD_PROTOCOL. Each interface is located on first use and kept.
//
// Where a protocol is not installed the wrappers make no call: getters give 0 (NULL for a
// pointer), setters give back the value they were handed.
#include "Guids.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/ServiceTablesLib.h"

MODULE_STATE PCD_PROTOCOL     *mPcdProtocolCache;
MODULE_STATE EFI_PCD_PROTOCOL *mPiPcdProtocolCache;

PCD_PROTOCOL *PcdProtocolLocate(VOID) {
  if (mPcdProtocolCache != NULL) {
    return mPcdProtocolCache;
  }
  EFI_STATUS Status = gBootServices->LocateProtocol((EFI_GUID *)&gPcdProtocolGuid, NULL, (VOID **)&mPcdProtocolCache);
  if (EFI_ERROR(Status)) {
    // Whatever a failed lookup left behind is not an interface.
    mPcdProtocolCache = NULL;
  }
  return mPcdProtocolCache;
}

EFI_PCD_PROTOCOL *PiPcdProtocolLocate(VOID) {
  if (mPiPcdProtocolCache != NULL) {
    return mPiPcdProtocolCache;
  }
  EFI_STATUS Status =
      gBootServices->LocateProtocol((EFI_GUID *)&gEfiPcdProtocolGuid, NULL, (VOID **)&mPiPcdProtocolCache);
  if (EFI_ERROR(Status)) {
    mPiPcdProtocolCache = NULL;
  }
  return mPiPcdProtocolCache;
}

UINT32 PcdGetU32(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = PcdProtocolLocate();
  if (Pcd == NULL) {
    return 0;
  }
  return Pcd->Get32(TokenNumber);
}

UINT32 PcdSetU32(UINTN TokenNumber, UINT32 Value) {
  PCD_PROTOCOL *Pcd = PcdProtocolLocate();
  if (Pcd != NULL) {
    Pcd->Set32(TokenNumber, Value);
  }
  return Value;
}

UINT64 PcdGetU64Ex(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolLocate();
  if (Pcd == NULL) {
    return 0;
  }
  return Pcd->Get64(Guid, TokenNumber);
}

UINT64 PcdSetU64Ex(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolLocate();
  if (Pcd != NULL) {
    Pcd->Set64(Guid, TokenNumber, Value);
  }
  return Value;
}

VOID *PcdGetPtrEx(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolLocate();
  if (Pcd == NULL) {
    return NULL;
  }
  return Pcd->GetPtr(Guid, TokenNumber);
}

UINTN PcdGetSizeEx(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolLocate();
  if (Pcd == NULL) {
    return 0;
  }
  return Pcd->GetSize(Guid, TokenNumber);
}

UINTN PcdNextTokenEx(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolLocate();
  if (Pcd == NULL) {
    // 0 ends a token walk.
    return 0;
  }
  // A failing GetNextToken may leave the number as it was; ending there keeps a walk finite.
  if (EFI_ERROR(Pcd->GetNextToken(Guid, &TokenNumber))) {
    return 0;
  }
  return TokenNumber;
}
