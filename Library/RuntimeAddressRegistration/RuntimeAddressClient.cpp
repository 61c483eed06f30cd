// Client of the runtime address registry. The client settles, once, whether registration applies
// (a runtime image outside SMM) and finds the registry, now or when it is installed later.
#include "Guids.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/RuntimeAddressLib.h"
#include "Library/ServiceTablesLib.h"
#include "Pi/Smm.h"
#include "Protocol/LoadedImage.h"

MODULE_STATE RUNTIME_ADDRESS_REGISTRY_PROTOCOL *mRuntimeAddressRegistry;
MODULE_STATE BOOLEAN                            mIsRuntimeImage;
MODULE_STATE EFI_EVENT                          mRegistryArrivalEvent;
MODULE_STATE UINT64                             mFixedMmioAddress = 0xFED30880ULL;

EFI_STATUS RuntimeAddressRegister(VOID **Address) {
  if (mRuntimeAddressRegistry == NULL || !mIsRuntimeImage) {
    return EFI_ABORTED;
  }
  return mRuntimeAddressRegistry->RegisterPointer(Address);
}

EFI_STATUS RuntimeAddressUnregister(VOID **Address) {
  if (mRuntimeAddressRegistry == NULL || !mIsRuntimeImage) {
    return EFI_ABORTED;
  }
  return mRuntimeAddressRegistry->UnregisterPointer(Address);
}

VOID EFIAPI OnRuntimeAddressRegistryArrival(EFI_EVENT Event, VOID *Context) {
  (VOID)Context;
  // By GUID, not by registration key: any installed instance will do.
  EFI_STATUS Status = gBootServices->LocateProtocol((EFI_GUID *)&gRuntimeAddressRegistryProtocolGuid, NULL,
                                                    (VOID **)&mRuntimeAddressRegistry);
  if (EFI_ERROR(Status)) {
    return;  // still waiting: the next install signals again
  }
  if (mIsRuntimeImage) {
    RuntimeAddressRegister((VOID **)&mRuntimeAddressRegistry);
  }
  gBootServices->CloseEvent(Event);
  // The event is gone: the destructor must not close it again.
  mRegistryArrivalEvent = NULL;
}

EFI_STATUS RuntimeAddressClientConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)SystemTable;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  if (!EFI_ERROR(gBootServices->LocateProtocol((EFI_GUID *)&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2)) &&
      SmmBase2 != NULL) {
    BOOLEAN InSmram = FALSE;
    SmmBase2->InSmm(SmmBase2, &InSmram);
    if (InSmram) {
      return EFI_SUCCESS;  // inert: SMM code converts nothing
    }
  }

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = NULL;
  EFI_STATUS Status = gBootServices->HandleProtocol(ImageHandle, (EFI_GUID *)&gEfiLoadedImageProtocolGuid,
                                                    (VOID **)&LoadedImage);
  mIsRuntimeImage = (!EFI_ERROR(Status) && LoadedImage != NULL &&
                     LoadedImage->ImageCodeType == EfiRuntimeServicesCode) ? TRUE : FALSE;

  Status = gBootServices->LocateProtocol((EFI_GUID *)&gRuntimeAddressRegistryProtocolGuid, NULL,
                                         (VOID **)&mRuntimeAddressRegistry);
  if (EFI_ERROR(Status)) {
    VOID *Registration = NULL;
    EFI_EVENT Event = CreateProtocolArrivalEvent(&gRuntimeAddressRegistryProtocolGuid, TPL_CALLBACK,
                                                 OnRuntimeAddressRegistryArrival, NULL, &Registration);
    // The signal made at creation may already have found the registry and closed the event.
    if (mRuntimeAddressRegistry == NULL) {
      mRegistryArrivalEvent = Event;
    }
  } else if (mIsRuntimeImage) {
    RuntimeAddressRegister((VOID **)&mRuntimeAddressRegistry);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeAddressClientDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (mRegistryArrivalEvent != NULL) {
    gBootServices->CloseEvent(mRegistryArrivalEvent);
    mRegistryArrivalEvent = NULL;
    return EFI_SUCCESS;
  }
  if (mRuntimeAddressRegistry != NULL && mIsRuntimeImage) {
    RuntimeAddressUnregister((VOID **)&mRuntimeAddressRegistry);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FixedMmioAddressConstructor(VOID) {
  RuntimeAddressRegister((VOID **)&mFixedMmioAddress);
  return EFI_SUCCESS;
}
