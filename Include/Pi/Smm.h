// SMM: EFI_SMM_BASE2_PROTOCOL, the SMM system table and EFI_SMM_COMMUNICATION_PROTOCOL.
#pragma once
#include "Uefi/UefiSystemTable.h"

#define SMM_SMST_SIGNATURE 0x54534D53ULL

// Declared ahead of their bodies because the function types below take pointers to these
// structures, while the structures in turn hold members of those function types.
typedef struct EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;
typedef struct EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;
typedef struct EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;
typedef struct EFI_SMM_CPU_IO2_PROTOCOL EFI_SMM_CPU_IO2_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2)(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(CONST EFI_SMM_BASE2_PROTOCOL *This,
                                                        EFI_SMM_SYSTEM_TABLE2 **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2        InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// Each value is the base-two logarithm of the access width in bytes: 1 << SMM_IO_UINT32 is 1 << 2,
// or 4 bytes. Renumbering would break that relation.
typedef enum {
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3
} EFI_SMM_IO_WIDTH;

// Count is in units of Width, not bytes: SMM_IO_UINT16 with a Count of 6 moves 12 bytes, and
// Buffer must hold that much.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CPU_IO2)(CONST EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH Width,
                                             UINT64 Address, UINTN Count, VOID *Buffer);

// Read and Write share one signature, so a swap here would still compile: the layout checks don't
// cover this pair, and a read would become a write.
typedef struct {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
} EFI_SMM_IO_ACCESS2;

// Memory space comes first and port space second, 16 bytes apart. Both pairs have the same type,
// so the offset check on Io is what catches a swap.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

typedef VOID (EFIAPI *EFI_AP_PROCEDURE)(VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN)(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// CommBuffer serves for both input and output, with its size passed by pointer so that the handler
// can update it. Both may be null when the interrupt carries no message.
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, CONST VOID *Context,
                                                          VOID *CommBuffer, UINTN *CommBufferSize);

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                  CONST EFI_GUID *Guid, VOID *Table,
                                                                  UINTN TableSize);
typedef EFI_STATUS (EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                     VOID *ProcArguments);
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                              VOID **Registration);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(CONST EFI_GUID *HandlerType, CONST VOID *Context,
                                                      VOID *CommBuffer, UINTN *CommBufferSize);
// A null HandlerType registers a root handler, which SmiManage reaches when it is called with a
// null HandlerType. Keep DispatchHandle, since unregistering takes nothing else.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                        CONST EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// Firmware fills this table and drivers read it by offset, so members can't be moved, dropped or
// inserted; the checks at the end pin the offsets down.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER                     Hdr;
  CHAR16                              *SmmFirmwareVendor;
  UINT32                               SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Embedded by value, not by pointer: it takes 32 bytes, from 48 up to 80, so a change to
  // EFI_SMM_CPU_IO2_PROTOCOL shifts the members after it.
  EFI_SMM_CPU_IO2_PROTOCOL             SmmIo;
  EFI_ALLOCATE_POOL                    SmmAllocatePool;
  EFI_FREE_POOL                        SmmFreePool;
  EFI_ALLOCATE_PAGES                   SmmAllocatePages;
  EFI_FREE_PAGES                       SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP              SmmStartupThisAp;
  UINTN                                CurrentlyExecutingCpu;
  UINTN                                NumberOfCpus;
  // One entry per processor, as in CpuSaveState: entry i in both arrays belongs to CPU i, with i
  // below NumberOfCpus.
  UINTN                               *CpuSaveStateSize;
  VOID                               **CpuSaveState;
  UINTN                                NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE             *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE       SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE     SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                  SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY     SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE                    SmmLocateHandle;
  EFI_LOCATE_PROTOCOL                  SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE             SmiManage;
  EFI_SMM_INTERRUPT_REGISTER           SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER         SmiHandlerUnRegister;
};

// Data is declared with one byte but stands for MessageLength bytes. A buffer needs the offset of
// Data plus MessageLength, so a 10-byte message takes 34; sizeof would bring in tail padding, as
// it is 32, not 25.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN    MessageLength;
  UINT8    Data[1];
} EFI_SMM_COMMUNICATE_HEADER;

// CommSize counts the whole buffer, header included, while MessageLength counts just the data. It
// is a pointer so that a size can be returned.
typedef EFI_STATUS (EFIAPI *EFI_SMM_COMMUNICATE2)(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                  UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

STATIC_ASSERT_LAYOUT(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);
STATIC_ASSERT_LAYOUT(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_CPU_IO2_PROTOCOL, Io) == 16);
STATIC_ASSERT_LAYOUT(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);
// The offsets are checked rather than sizeof, since the data starts at 24 whatever padding follows
// it.
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
STATIC_ASSERT_LAYOUT(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);
