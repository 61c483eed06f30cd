// Runtime address registration client: hands the addresses of module pointer variables to the
// platform's runtime address registry, which converts them at virtual addressing. Registration
// applies only to a runtime image outside SMM; in every other case the calls answer EFI_ABORTED.
#pragma once
#include "Uefi/UefiSystemTable.h"
#include "Protocol/RuntimeAddressRegistry.h"

// Registers / unregisters the address of a pointer-sized variable. EFI_ABORTED when no registry
// was located or the image is not a runtime image; otherwise the registry's own status.
EFI_STATUS RuntimeAddressRegister(VOID **Address);
EFI_STATUS RuntimeAddressUnregister(VOID **Address);

// Library constructor (step 4) and destructor (last step): decide whether registration applies,
// find or wait for the registry; undo that.
EFI_STATUS RuntimeAddressClientConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RuntimeAddressClientDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI OnRuntimeAddressRegistryArrival(EFI_EVENT Event, VOID *Context);

// Library constructor (step 7): registers mFixedMmioAddress.
EFI_STATUS FixedMmioAddressConstructor(VOID);

// Client state. Other libraries go through the two calls above; the simulator's report and the
// tests read these.
extern RUNTIME_ADDRESS_REGISTRY_PROTOCOL *mRuntimeAddressRegistry;
extern BOOLEAN                            mIsRuntimeImage;
extern EFI_EVENT                          mRegistryArrivalEvent;
// A fixed MMIO pointer variable; nothing in the driver reads it, the registry converts it.
extern UINT64                             mFixedMmioAddress;
