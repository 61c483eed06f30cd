// TSC frequency calibration. The first module to run this measures the TSC against the ACPI PM
// timer and publishes the result as a configuration table entry; later modules adopt it.
#include "Library/TscFrequencyLib.h"

#include "Guids.h"
#include "IndustryStandard/PchRegisters.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/HardwareAccessLib.h"
#include "Library/ServiceTablesLib.h"

#define PM_TIMER_WINDOW_TICKS 3579  // 1 ms at 3.579545 MHz, to within 0.02 %
#define PM_TIMER_PAST_WINDOW  0x00800000u

MODULE_STATE UINT64 mTscFrequency;
CONST UINT16        mAcpiIoBase = 0x1800;

UINT64 TscFrequencyMeasure(VOID) {
  UINTN  TimerPort;
  UINT32 Start;
  UINT32 Now;
  UINT32 Previous;
  UINT32 Unchanged;
  UINT32 Reads;
  UINT64 Tsc0;
  UINT64 Tsc1;

  // Give the ACPI range a base and turn its decode on when nobody has; never turned off again.
  if ((PciCfgRead8(PCH_LPC_ACPI_CNTL) & PCH_LPC_ACPI_CNTL_ACPI_EN) == 0) {
    PciCfgWrite16(PCH_LPC_PMBASE, mAcpiIoBase);
    PciCfgOr8(PCH_LPC_ACPI_CNTL, PCH_LPC_ACPI_CNTL_ACPI_EN);
  }
  TimerPort = (UINTN)(PciCfgRead16(PCH_LPC_PMBASE) & PCH_LPC_PMBASE_BASE_MASK) + PCH_ACPI_PM1_TMR;

  Start = PortIn32(TimerPort);
  Tsc0  = TscRead();

  // Wait until the timer has moved 3580 ticks or more past Start. Bit 23 of the 32-bit
  // difference keeps the test right across the wrap of the 24-bit counter. A timer that stops
  // changing (stopped, or the range not decoded so the port floats) ends the wait with no result,
  // and so does one that keeps changing without ever reaching the window (a timer that jumped
  // back or flips between two values): a window takes about a thousand reads.
  Previous  = Start;
  Unchanged = 0;
  for (Reads = 0;; Reads++) {
    if (Reads >= TSC_PM_TIMER_MAX_READS) {
      return 0;
    }
    Now = PortIn32(TimerPort);
    if (((Start + PM_TIMER_WINDOW_TICKS - Now) & PM_TIMER_PAST_WINDOW) != 0) {
      break;
    }
    if (Now == Previous) {
      Unchanged++;
      if (Unchanged >= TSC_PM_TIMER_STALL_READS) {
        return 0;
      }
    } else {
      Unchanged = 0;
      Previous  = Now;
    }
    SpinPause();
  }
  Tsc1 = TscRead();

  // No correction for the window being 3580 ticks (1.00013 ms) or for the last timer read.
  return MulU64ByU32(Tsc1 - Tsc0, 1000);
}

EFI_STATUS TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  VOID      *Table;
  UINT64    *Block;
  UINT64     Frequency;

  (VOID)ImageHandle;
  (VOID)SystemTable;

  Table  = NULL;
  Status = LookupConfigurationTable(&gTscFrequencyTableGuid, &Table);
  if (!EFI_ERROR(Status)) {
    mTscFrequency = *(UINT64 *)Table;
    return EFI_SUCCESS;
  }

  // The block outlives this module: it is the published entry.
  Block  = NULL;
  Status = gBootServices->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&Block);
  if (EFI_ERROR(Status)) {
    Block = NULL;
  }

  Frequency = TscFrequencyMeasure();
  if (Frequency == 0) {
    // No measurement: publish nothing, so a later module measures again.
    if (Block != NULL) {
      gBootServices->FreePool(Block);
    }
    return EFI_SUCCESS;
  }
  if (Block == NULL) {
    // Nothing to publish the value in; this module still knows it.
    mTscFrequency = Frequency;
    return EFI_SUCCESS;
  }

  *Block = Frequency;
  // A failed installation goes unreported; later modules then measure again.
  gBootServices->InstallConfigurationTable((EFI_GUID *)&gTscFrequencyTableGuid, Block);
  mTscFrequency = *Block;
  return EFI_SUCCESS;
}
