// PCH SPI flash library: its operations and state. The controller's register map and the
// descriptor items it reads are in IndustryStandard/PchSpiRegisters.h; the LPC and host bridge
// registers it reaches are in IndustryStandard/PchRegisters.h.
#pragma once
#include "Uefi/UefiSystemTable.h"
#include "Pi/Smm.h"
#include "IndustryStandard/PchRegisters.h"
#include "IndustryStandard/PchSpiRegisters.h"
#include "Library/FlashDeviceLib.h"

// The SPI registers kept for runtime use: 16 KiB from RCBA + PCH_SPI_BAR_OFFSET_FROM_RCBA. The
// memory map describes whole pages, so the range marked is the pages that cover them.
#define PCH_SPI_REGISTER_RANGE_SIZE  0x4000
#define PCH_SPI_PAGE_MASK            0xFFFULL
#define PCH_SPI_RUNTIME_RANGE_BASE(Rcba) \
  (((EFI_PHYSICAL_ADDRESS)(Rcba) + PCH_SPI_BAR_OFFSET_FROM_RCBA) & ~PCH_SPI_PAGE_MASK)
#define PCH_SPI_RUNTIME_RANGE_END(Rcba) \
  (((EFI_PHYSICAL_ADDRESS)(Rcba) + PCH_SPI_BAR_OFFSET_FROM_RCBA + PCH_SPI_REGISTER_RANGE_SIZE + PCH_SPI_PAGE_MASK) & \
   ~PCH_SPI_PAGE_MASK)

// The progress code SPI initialisation emits.
#define PCH_SPI_INIT_POST_CODE     0x41

//
// Library state.
//
extern UINT64                 mSpiBar;
extern UINT64                 mFlashBase;
extern EFI_EVENT              mSpiExitBootServicesEvent;
extern BOOLEAN                mSpiExitBootServicesSeen;
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;
extern VOID                  *mSpiSmmInterface;

extern CONST UINT32 mRcbaBase;
extern CONST UINT32 mFlashWindowBase;
// Reads of SSFS a wait makes before it gives up on the controller.
extern CONST UINT32 mSpiCycleWaitLimit;

//
// Software-sequenced cycles and BIOS control.
//
EFI_STATUS SpiCycleWaitIdle(VOID);
EFI_STATUS SpiCycleWaitDone(VOID);
EFI_STATUS SpiCycleStart(UINT32 Address, UINT8 DataByteCount, UINT8 OpcodeIndex, BOOLEAN PrefixSelect,
                         BOOLEAN Atomic, BOOLEAN DataPhase);
EFI_STATUS SpiBiosControlSetup(VOID);

//
// Initialisation from the flash descriptor.
//
EFI_STATUS SpiFlashInit(FLASH_DEVICE *Device);
EFI_STATUS SpiVsccTableLookup(UINT32 JedecId, UINT32 *Vscc);
EFI_STATUS SpiDescriptorComponentCount(UINT8 *Count);
VOID       SpiFlashSizeFromDescriptor(FLASH_DEVICE *Device, SPI_COMMAND_TABLE *Table);
UINT32     SpiVsccBuild(CONST SPI_COMMAND_TABLE *Table);
UINT32     SpiDensityToSize(UINT32 DensityCode);

//
// Runtime and SMM context.
//
EFI_STATUS SpiControllerConstructor(VOID);
EFI_STATUS SpiControllerDestructor(VOID);
VOID       SpiRuntimeContextSetup(VOID);
VOID       SpiRuntimeContextTeardown(VOID);
BOOLEAN    SpiRunningInSmm(VOID);
VOID EFIAPI SpiOnExitBootServices(EFI_EVENT Event, VOID *Context);
BOOLEAN    SpiExitBootServicesSeen(VOID);
EFI_STATUS EFIAPI SpiSmmProtocolNotify(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
