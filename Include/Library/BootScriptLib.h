// S3 boot script support: the shared boot script state block, found or created at load, sealed
// and saved to lock boxes at DXE SMM ready-to-lock, and (in an SMM image) switched to its SMRAM
// copy at SMM ready-to-lock.
#pragma once
#include "Uefi/UefiSystemTable.h"

// Dynamic-ex UINT64 PCDs in gBootScriptPcdTokenSpaceGuid holding the blocks' addresses (0: none).
#define PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN     0x30000U
#define PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN 0x30001U

// The table's terminating entry (opcode 0x00FF, length 3) and the header's length field.
#define BOOT_SCRIPT_TERMINATE_OPCODE      0x00FFU
#define BOOT_SCRIPT_TERMINATE_LENGTH      3U
#define BOOT_SCRIPT_TABLE_LENGTH_OFFSET   5U

// Shared by address between firmware modules: the layout is fixed.
typedef struct {
  UINT64 TableAddress;  // 0 while no module has created a table
  UINT32 ScriptLength;  // bytes in use, header included, terminating entry not included
  UINT16 Reserved;
  UINT8  Sealed;        // 1 once closed and saved to lock boxes
  UINT8  SmmOwned;      // 1 in the SMRAM copy once SMM code switched to it
} BOOT_SCRIPT_TABLE_STATE;

STATIC_ASSERT_LAYOUT(sizeof(BOOT_SCRIPT_TABLE_STATE) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(BOOT_SCRIPT_TABLE_STATE, ScriptLength) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(BOOT_SCRIPT_TABLE_STATE, Reserved) == 12);
STATIC_ASSERT_LAYOUT(OFFSET_OF(BOOT_SCRIPT_TABLE_STATE, Sealed) == 14);
STATIC_ASSERT_LAYOUT(OFFSET_OF(BOOT_SCRIPT_TABLE_STATE, SmmOwned) == 15);

// Library constructor (step 10).
EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Arrival of EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL: seal the table once.
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
// SMM arrival of EFI_SMM_READY_TO_LOCK_PROTOCOL: seal if not done, switch to the SMRAM copy.
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
VOID BootScriptTableClose(VOID);
EFI_STATUS BootScriptSaveToLockBoxes(VOID);

// Module state, read by the simulator's report and the tests.
extern BOOT_SCRIPT_TABLE_STATE *mBootScriptState;
extern BOOT_SCRIPT_TABLE_STATE *mBootScriptSmmState;
extern EFI_EVENT                mDxeSmmReadyToLockEvent;
