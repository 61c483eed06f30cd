// SPI controller library constructor and destructor: where the controller and the flash window
// are, runtime use of the register range, the end of boot services, and the SMM context.
#include "Library/PchSpiLib.h"
#include "Library/HardwareAccessLib.h"
#include "Library/ServiceTablesLib.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/RuntimeAddressLib.h"
#include "Guids.h"

MODULE_STATE UINT64                 mSpiBar;
MODULE_STATE UINT64                 mFlashBase;
MODULE_STATE EFI_EVENT              mSpiExitBootServicesEvent;
MODULE_STATE BOOLEAN                mSpiExitBootServicesSeen;
MODULE_STATE EFI_SMM_SYSTEM_TABLE2 *gSmst;
MODULE_STATE VOID                  *mSpiSmmInterface;

CONST UINT32 mRcbaBase        = 0xFED1C000;
CONST UINT32 mFlashWindowBase = 0xFFA00000;

BOOLEAN SpiRunningInSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  BOOLEAN                 InSmram  = FALSE;

  if (EFI_ERROR(gBootServices->LocateProtocol((EFI_GUID *)&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)) ||
      SmmBase2 == NULL) {
    return FALSE;
  }
  SmmBase2->InSmm(SmmBase2, &InSmram);
  return InSmram;
}

VOID EFIAPI SpiOnExitBootServices(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  mSpiExitBootServicesSeen = 1;
}

BOOLEAN SpiExitBootServicesSeen(VOID) { return mSpiExitBootServicesSeen; }

EFI_STATUS EFIAPI SpiSmmProtocolNotify(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;

  if (mSpiSmmInterface != NULL) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(gSmst->SmmLocateProtocol((EFI_GUID *)&gSpiSmmProtocolGuid, NULL, &mSpiSmmInterface))) {
    mSpiSmmInterface = NULL;
  }
  return EFI_SUCCESS;
}

VOID SpiRuntimeContextSetup(VOID) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  VOID                   *Interface;
  VOID                   *Registration;

  if (!SpiRunningInSmm()) {
    gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SpiOnExitBootServices, NULL,
                                 &gEfiEventExitBootServicesGuid, &mSpiExitBootServicesEvent);
  }

  // The controller's registers stay in use at runtime. The range comes from the platform's
  // fixed RCBA, not from the register read at construction, widened to whole pages (the
  // registers start and end inside one). Without the DXE services table there is no memory
  // space map to change.
  if (gDxeServices != NULL) {
    gDxeServices->SetMemorySpaceAttributes(PCH_SPI_RUNTIME_RANGE_BASE(mRcbaBase),
                                           PCH_SPI_RUNTIME_RANGE_END(mRcbaBase) - PCH_SPI_RUNTIME_RANGE_BASE(mRcbaBase),
                                           EFI_MEMORY_RUNTIME);
  }

  if (!SpiRunningInSmm()) {
    return;
  }

  // In SMM: keep the SMM system table and find the platform's SPI SMM interface, now or when it
  // arrives. Nothing is called through an interface that was not found.
  if (EFI_ERROR(gBootServices->LocateProtocol((EFI_GUID *)&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)) ||
      SmmBase2 == NULL) {
    return;
  }
  if (EFI_ERROR(SmmBase2->GetSmstLocation(SmmBase2, &gSmst)) || gSmst == NULL) {
    return;
  }

  if (EFI_ERROR(gBootServices->LocateProtocol((EFI_GUID *)&gSpiSmmProtocolGuid, NULL, &mSpiSmmInterface))) {
    mSpiSmmInterface = NULL;
    gSmst->SmmRegisterProtocolNotify(&gSpiSmmProtocolGuid, SpiSmmProtocolNotify, &Registration);
    return;
  }

  if (!EFI_ERROR(gSmst->SmmLocateProtocol((EFI_GUID *)&gSpiSmmProtocolGuid, NULL, &Interface))) {
    mSpiSmmInterface = Interface;
  }
}

VOID SpiRuntimeContextTeardown(VOID) {
  if (mSpiExitBootServicesEvent != NULL) {
    gBootServices->CloseEvent(mSpiExitBootServicesEvent);
  }
}

EFI_STATUS SpiControllerConstructor(VOID) {
  UINT32 WindowBase;
  UINT32 Rcba;

  // RCBA of the LPC bridge, read through the configuration window that PCIEXBAR names; only its
  // enable bit is dropped. Computed in 32 bits.
  WindowBase = PcieCfgRead32(PCH_HOST_PCIEXBAR) & PCH_PCIEXBAR_BASE_MASK;
  Rcba       = MmioLoad32((UINTN)WindowBase + PCH_LPC_RCBA) & ~PCH_LPC_RCBA_ENABLE;
  mSpiBar    = (UINT32)(Rcba + PCH_SPI_BAR_OFFSET_FROM_RCBA);
  mFlashBase = mFlashWindowBase;

  SpiRuntimeContextSetup();

  RuntimeAddressRegister((VOID **)&mFlashBase);
  RuntimeAddressRegister((VOID **)&mSpiBar);
  return EFI_SUCCESS;
}

EFI_STATUS SpiControllerDestructor(VOID) {
  SpiRuntimeContextTeardown();
  RuntimeAddressUnregister((VOID **)&mFlashBase);
  RuntimeAddressUnregister((VOID **)&mSpiBar);
  return EFI_SUCCESS;
}
