// Image entry: the revision test, the fixed library constructor list, the optional unload
// function, the module entry and, when the module entry fails, the library destructor list.
#include "EdidOverrideDxe.h"

#include "Guids.h"
#include "Library/BootScriptLib.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/RuntimeAddressLib.h"
#include "Library/ServiceTablesLib.h"
#include "Library/FlashDeviceLib.h"
#include "Library/PchSpiLib.h"
#include "Library/TscFrequencyLib.h"
#include "Protocol/LoadedImage.h"

#if defined(EDID_TEST_BUILD)
// The test build requires UEFI 2.70 and installs the unload function, so both paths are reached.
CONST UINT32 mRequiredUefiRevision = EDID_TEST_REQUIRED_UEFI_REVISION;
CONST UINT8  mUnloadSupported      = 1;

MODULE_STATE EFI_STATUS mTestDriverEntryStatus  = EFI_SUCCESS;
MODULE_STATE EFI_STATUS mTestUnloadHookStatus   = EFI_SUCCESS;
MODULE_STATE UINT32     mTestDestructorListRuns = 0;
#else
CONST UINT32 mRequiredUefiRevision = 0;
CONST UINT8  mUnloadSupported      = 0;
#endif

EFI_STATUS EmptyLibraryConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return EFI_SUCCESS;
}

// The positions are fixed: later steps rely on what earlier ones set up. Statuses are ignored;
// each constructor leaves its own state defined when it fails.
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootServicesTableInit(ImageHandle, SystemTable);     // 1 first: gBootServices, gSystemTable
  RuntimeServicesTableInit(ImageHandle, SystemTable);  // 2
  EmptyLibraryConstructor(ImageHandle, SystemTable);   // 3
  RuntimeAddressClientConstructor(ImageHandle, SystemTable);  // 4 before 7, 9 and 11, which register pointers
  DxeServicesTableInit(ImageHandle, SystemTable);      // 5 before 11, which sets memory attributes
  HobListInit(ImageHandle, SystemTable);               // 6
  FixedMmioAddressConstructor();                      // 7
  TscFrequencyInit(ImageHandle, SystemTable);         // 8
  CurrentFlashDeviceConstructor();                    // 9
  BootScriptInit(ImageHandle, SystemTable);           // 10
  SpiControllerConstructor();                         // 11 before 12, which uses mSpiBar
  FlashDeviceDiscoveryConstructor();                  // 12
  HiiProtocolCacheInit(ImageHandle, SystemTable);      // 13
}

EFI_STATUS RunModuleEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EdidOverrideDriverEntry(ImageHandle, SystemTable);
}

// Statuses are ignored.
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
#if defined(EDID_TEST_BUILD)
  mTestDestructorListRuns++;
#endif
  SpiControllerDestructor();       // 1
  CurrentFlashDeviceDestructor();  // 2
  RuntimeAddressClientDestructor(ImageHandle, SystemTable);  // 3
}

EFI_STATUS RunModuleUnloadHooks(EFI_HANDLE ImageHandle) {
  (VOID)ImageHandle;
#if defined(EDID_TEST_BUILD)
  return mTestUnloadHookStatus;
#else
  return EFI_SUCCESS;
#endif
}

EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status;

  Status = RunModuleUnloadHooks(ImageHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The unload function is handed no system table: use the one stored at load.
  RunLibraryDestructors(ImageHandle, gSystemTable);
  return Status;
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS                 Status;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;

  if (mRequiredUefiRevision != 0 && SystemTable->Hdr.Revision < mRequiredUefiRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  RunLibraryConstructors(ImageHandle, SystemTable);

  if (mUnloadSupported != 0) {
    // An image handle without a loaded-image interface cannot be made unloadable.
    LoadedImage = NULL;
    Status = gBootServices->HandleProtocol(ImageHandle, (EFI_GUID *)&gEfiLoadedImageProtocolGuid,
                                           (VOID **)&LoadedImage);
    if (!EFI_ERROR(Status) && LoadedImage != NULL) {
      LoadedImage->Unload = DriverImageUnload;
    }
  }

  Status = RunModuleEntryList(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, SystemTable);
  }
  return Status;
}
