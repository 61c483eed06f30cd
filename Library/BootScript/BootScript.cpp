// The shared boot script state block: found or created at load, sealed at DXE SMM ready-to-lock
// (terminating entry, header length, three lock boxes), and in an SMM image replaced by its
// SMRAM copy at SMM ready-to-lock.
#include "Guids.h"
#include "Library/BootScriptLib.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/LockBoxLib.h"
#include "Library/MemoryLib.h"
#include "Library/ServiceTablesLib.h"
#include "Pi/Smm.h"

MODULE_STATE BOOT_SCRIPT_TABLE_STATE *mBootScriptState;
MODULE_STATE BOOT_SCRIPT_TABLE_STATE *mBootScriptSmmState;
MODULE_STATE EFI_EVENT                mDxeSmmReadyToLockEvent;

static CONST UINT8 mBootScriptTerminator[BOOT_SCRIPT_TERMINATE_LENGTH] = {
  (UINT8)(BOOT_SCRIPT_TERMINATE_OPCODE & 0xFF), (UINT8)(BOOT_SCRIPT_TERMINATE_OPCODE >> 8),
  (UINT8)BOOT_SCRIPT_TERMINATE_LENGTH};

VOID BootScriptTableClose(VOID) {
  BOOT_SCRIPT_TABLE_STATE *State = mBootScriptState;
  if (State->TableAddress == 0) {
    return;
  }
  UINT8 *Table = (UINT8 *)(UINTN)State->TableAddress;
  MemCopy(Table + State->ScriptLength, mBootScriptTerminator, sizeof(mBootScriptTerminator));
  // The header's total length is not 4-byte aligned; ScriptLength itself stays as it is.
  UINT32 TotalLength = State->ScriptLength + BOOT_SCRIPT_TERMINATE_LENGTH;
  MemCopy(Table + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, &TotalLength, sizeof(TotalLength));
}

EFI_STATUS BootScriptSaveToLockBoxes(VOID) {
  BOOT_SCRIPT_TABLE_STATE *State = mBootScriptState;
  VOID *Table = (VOID *)(UINTN)State->TableAddress;
  UINT64 Length = (UINT64)State->ScriptLength + BOOT_SCRIPT_TERMINATE_LENGTH;

  LockBoxSave(&gBootScriptTableLockBoxGuid, Table, Length);
  LockBoxSetAttributes(&gBootScriptTableLockBoxGuid, LOCK_BOX_ATTR_RESTORE_IN_PLACE);
  LockBoxSave(&gBootScriptTableCopyLockBoxGuid, Table, Length);
  LockBoxSave(&gBootScriptTableAddressLockBoxGuid, &State->TableAddress, sizeof(State->TableAddress));
  return LockBoxSetAttributes(&gBootScriptTableAddressLockBoxGuid, LOCK_BOX_ATTR_RESTORE_IN_PLACE);
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  VOID *Interface = NULL;
  // Not installed yet at the signal made when the event is created.
  if (EFI_ERROR(gBootServices->LocateProtocol((EFI_GUID *)&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  if (mBootScriptState->Sealed != 0) {
    return;
  }
  BootScriptTableClose();
  // Set before the requests go out: a failed request does not make the seal happen twice.
  mBootScriptState->Sealed = 1;
  BootScriptSaveToLockBoxes();
}

EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  if (mBootScriptState == mBootScriptSmmState) {
    return EFI_SUCCESS;
  }
  OnDxeSmmReadyToLock(NULL, NULL);
  // A copy that already names a table was made by another SMM module: keep it.
  if (mBootScriptSmmState->TableAddress == 0) {
    MemCopy(mBootScriptSmmState, mBootScriptState, sizeof(BOOT_SCRIPT_TABLE_STATE));
  }
  mBootScriptState = mBootScriptSmmState;
  mBootScriptState->SmmOwned = 1;
  return EFI_SUCCESS;
}

EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  BOOLEAN Created = FALSE;
  UINT64 Address = PcdGetU64Ex(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN);
  if (Address == 0) {
    EFI_PHYSICAL_ADDRESS Memory = 0xFFFFFFFFULL;  // the block is shared with 32-bit resume code
    if (EFI_ERROR(gBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Memory))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Address = Memory;
    PcdSetU64Ex(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN, Address);
    MemZero((VOID *)(UINTN)Address, sizeof(BOOT_SCRIPT_TABLE_STATE));
    Created = TRUE;
  }
  // Set before the event exists: its first signal may run the handler right away.
  mBootScriptState = (BOOT_SCRIPT_TABLE_STATE *)(UINTN)Address;

  if (Created) {
    VOID *Registration = NULL;
    mDxeSmmReadyToLockEvent = CreateProtocolArrivalEvent(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK,
                                                         OnDxeSmmReadyToLock, NULL, &Registration);
  }

  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  if (EFI_ERROR(gBootServices->LocateProtocol((EFI_GUID *)&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)) ||
      SmmBase2 == NULL) {
    return EFI_SUCCESS;
  }
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(SmmBase2->InSmm(SmmBase2, &InSmram)) || !InSmram) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  if (EFI_ERROR(SmmBase2->GetSmstLocation(SmmBase2, &Smst)) || Smst == NULL) {
    return EFI_SUCCESS;
  }

  UINT64 SmmAddress = PcdGetU64Ex(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN);
  if (SmmAddress == 0) {
    VOID *Buffer = NULL;
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE), &Buffer))) {
      return EFI_OUT_OF_RESOURCES;
    }
    SmmAddress = (UINT64)(UINTN)Buffer;
    PcdSetU64Ex(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN, SmmAddress);
    MemZero(Buffer, sizeof(BOOT_SCRIPT_TABLE_STATE));
  }
  mBootScriptSmmState = (BOOT_SCRIPT_TABLE_STATE *)(UINTN)SmmAddress;

  VOID *SmmRegistration = NULL;
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &SmmRegistration);
  return EFI_SUCCESS;
}
