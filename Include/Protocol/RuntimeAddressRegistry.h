// RUNTIME_ADDRESS_REGISTRY_PROTOCOL: a platform component that keeps the addresses of
// pointer-sized variables and converts the pointers they hold when the firmware switches to
// virtual addressing. No member takes an interface pointer: the platform has one registry.
#pragma once
#include "Uefi/UefiBaseType.h"

#define RUNTIME_ADDRESS_REGISTRY_REVISION 0x00010000U

// Position 0: the revision of the registry's interface.
typedef EFI_STATUS (EFIAPI *RUNTIME_ADDRESS_REGISTRY_GET_REVISION)(UINT32 *Revision);
// Position 1: how many variable addresses are registered now.
typedef EFI_STATUS (EFIAPI *RUNTIME_ADDRESS_REGISTRY_GET_COUNT)(UINTN *Count);
// Position 2: add the address of a pointer-sized variable.
typedef EFI_STATUS (EFIAPI *RUNTIME_ADDRESS_REGISTRY_REGISTER_POINTER)(VOID **Address);
// Position 3: remove an address given to RegisterPointer before.
typedef EFI_STATUS (EFIAPI *RUNTIME_ADDRESS_REGISTRY_UNREGISTER_POINTER)(VOID **Address);

typedef struct {
  RUNTIME_ADDRESS_REGISTRY_GET_REVISION       GetRevision;
  RUNTIME_ADDRESS_REGISTRY_GET_COUNT          GetRegisteredCount;
  RUNTIME_ADDRESS_REGISTRY_REGISTER_POINTER   RegisterPointer;
  RUNTIME_ADDRESS_REGISTRY_UNREGISTER_POINTER UnregisterPointer;
} RUNTIME_ADDRESS_REGISTRY_PROTOCOL;

STATIC_ASSERT_LAYOUT(sizeof(RUNTIME_ADDRESS_REGISTRY_PROTOCOL) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(RUNTIME_ADDRESS_REGISTRY_PROTOCOL, GetRegisteredCount) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(RUNTIME_ADDRESS_REGISTRY_PROTOCOL, RegisterPointer) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(RUNTIME_ADDRESS_REGISTRY_PROTOCOL, UnregisterPointer) == 24);
