// The driver module: image entry, library constructor and destructor lists, module entry and
// the EDID override protocol instance.
#pragma once
#include "Uefi/UefiSystemTable.h"
#include "Protocol/EdidOverride.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Constructor step 3: does nothing.
EFI_STATUS EmptyLibraryConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

VOID       RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunModuleEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID       RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunModuleUnloadHooks(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EdidOverrideDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI EdidOverrideGetEdid(EFI_EDID_OVERRIDE_PROTOCOL *This, EFI_HANDLE *ChildHandle,
                                      UINT32 *Attributes, UINTN *EdidSize, UINT8 **Edid);

extern EFI_EDID_OVERRIDE_PROTOCOL mEdidOverrideProtocol;

// Build settings of the image.
extern CONST UINT32 mRequiredUefiRevision;  // lowest acceptable Hdr.Revision; 0: no test
extern CONST UINT8  mUnloadSupported;       // nonzero: the image installs DriverImageUnload

#if defined(EDID_TEST_BUILD)
// Test build only: module state through which a test makes the module entry or the unload hook
// list fail, and sees how often the destructor list ran. Set them from a wrapper entry point
// (module state is restored at every load), or after load for the unload hook.
extern EFI_STATUS mTestDriverEntryStatus;
extern EFI_STATUS mTestUnloadHookStatus;
extern UINT32     mTestDestructorListRuns;
// The build settings of the test build.
#define EDID_TEST_REQUIRED_UEFI_REVISION ((2U << 16) | 70U)
#endif
