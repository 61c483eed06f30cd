// The EDID override protocol: one static instance, installed on a handle of its own at load and
// on every video output child that a board override record is found to apply to.
#include "EdidOverrideDxe.h"

#include "Guids.h"
#include "Library/BoardEdidSourceLib.h"
#include "Library/MemoryLib.h"
#include "Library/ServiceTablesLib.h"

MODULE_STATE EFI_EDID_OVERRIDE_PROTOCOL mEdidOverrideProtocol = {EdidOverrideGetEdid};

EFI_STATUS EdidOverrideDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle;

  (VOID)ImageHandle;
  (VOID)SystemTable;
#if defined(EDID_TEST_BUILD)
  if (EFI_ERROR(mTestDriverEntryStatus)) {
    return mTestDriverEntryStatus;
  }
#endif
  // A NULL handle makes the firmware create a new one: the protocol stays off the image handle.
  // Without the protocol the image is merely idle, so the installation's status is not passed on.
  Handle = NULL;
  gBootServices->InstallMultipleProtocolInterfaces(&Handle, (EFI_GUID *)&gEfiEdidOverrideProtocolGuid,
                                                   &mEdidOverrideProtocol, (VOID *)NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EdidOverrideGetEdid(EFI_EDID_OVERRIDE_PROTOCOL *This, EFI_HANDLE *ChildHandle,
                                      UINT32 *Attributes, UINTN *EdidSize, UINT8 **Edid) {
  EFI_STATUS                Status;
  EDID_OVERRIDE_RECORD      Record;
  EFI_DEVICE_PATH_PROTOCOL *ChildPath;
  EFI_DEVICE_PATH_PROTOCOL *Instance;
  UINTN                     InstanceSize;
  INTN                      Difference;
  VOID                     *Existing;

  (VOID)This;
  MemZero(&Record, sizeof(Record));
  InstanceSize = 0;

  // A child without a device path is never matched and never reaches the board source.
  ChildPath = NULL;
  Status    = gBootServices->HandleProtocol(*ChildHandle, (EFI_GUID *)&gEfiDevicePathProtocolGuid,
                                            (VOID **)&ChildPath);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }

  Status = BoardGetEdidOverride(&Record);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  if (Record.EdidSize == 0) {
    return EFI_UNSUPPORTED;
  }

  // Only the record's first instance counts. A NULL or invalid record path leaves the size at 0,
  // and a zero-length comparison matches every child.
  Instance = DevicePathNextInstance(&Record.DevicePath, &InstanceSize);
  if (Instance == NULL && InstanceSize != 0) {
    return EFI_UNSUPPORTED;
  }
  Difference = MemCompare(Instance, ChildPath, InstanceSize);
  if (Instance != NULL) {
    // Nothing refers to the copy after the comparison; keeping it would leak pool on every call.
    gBootServices->FreePool(Instance);
  }
  if (Difference != 0) {
    return EFI_UNSUPPORTED;
  }

  *Attributes = Record.Attributes;
  *EdidSize   = Record.EdidSize;
  *Edid       = Record.Edid;

  // Publish the override on the child once; a failed installation does not change the answer.
  Existing = NULL;
  Status   = gBootServices->HandleProtocol(*ChildHandle, (EFI_GUID *)&gEfiEdidOverrideProtocolGuid, &Existing);
  if (EFI_ERROR(Status)) {
    gBootServices->InstallMultipleProtocolInterfaces(ChildHandle, (EFI_GUID *)&gEfiEdidOverrideProtocolGuid,
                                                     &mEdidOverrideProtocol, (VOID *)NULL);
  }
  return EFI_SUCCESS;
}
