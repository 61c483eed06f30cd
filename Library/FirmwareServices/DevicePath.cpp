// Device path operations: validity rules, size, duplication and instance splitting. Every walk
// first checks the path against the validity rules, so a malformed node never sends it astray.
#include "Library/MemoryLib.h"

// Node count limit of the validity rules; 0 means no limit. The test build uses a small limit so
// that the rule can be exercised.
#if defined(EDID_TEST_BUILD)
CONST UINT32 mDevicePathNodeLimit = 8;
#else
CONST UINT32 mDevicePathNodeLimit = 0;
#endif

STATIC UINTN NodeLength(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return LoadUnalignedU16(&Node->Length[0]);
}

STATIC BOOLEAN IsEndEntire(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (BOOLEAN)(Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

STATIC CONST EFI_DEVICE_PATH_PROTOCOL *NextNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (CONST EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + NodeLength(Node));
}

BOOLEAN DevicePathIsValid(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Node;
  UINTN                           Length;
  UINTN                           Size;
  UINTN                           Count;

  Size  = 0;
  Count = 0;
  for (Node = DevicePath; !IsEndEntire(Node); Node = NextNode(Node)) {
    Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    if (MaxSize != 0) {
      Size += Length;
      if (Size + END_DEVICE_PATH_LENGTH > MaxSize) {
        return FALSE;
      }
    }
    if (mDevicePathNodeLimit != 0) {
      Count++;
      if (Count >= mDevicePathNodeLimit) {
        return FALSE;
      }
    }
  }
  return (BOOLEAN)(NodeLength(Node) == END_DEVICE_PATH_LENGTH);
}

UINTN DevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  CONST EFI_DEVICE_PATH_PROTOCOL *Node;

  if (DevicePath == NULL || !DevicePathIsValid(DevicePath, 0)) {
    return 0;
  }
  for (Node = DevicePath; !IsEndEntire(Node); Node = NextNode(Node)) {
  }
  return (UINTN)((CONST UINT8 *)Node - (CONST UINT8 *)DevicePath) + NodeLength(Node);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size;

  Size = DevicePathSize(DevicePath);
  if (Size == 0) {
    return NULL;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocateCopy(Size, DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathNextInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathPtr, UINTN *Size) {
  EFI_DEVICE_PATH_PROTOCOL *Start;
  EFI_DEVICE_PATH_PROTOCOL *End;
  EFI_DEVICE_PATH_PROTOCOL *Copy;
  UINT8                     SavedSubType;

  if (DevicePathPtr == NULL || *DevicePathPtr == NULL) {
    *Size = 0;
    return NULL;
  }
  Start = *DevicePathPtr;
  if (!DevicePathIsValid(Start, 0)) {
    return NULL;
  }

  // The first end node of either kind closes the first instance.
  for (End = Start; End->Type != END_DEVICE_PATH_TYPE;
       End = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)End + NodeLength(End))) {
  }
  *Size = (UINTN)((UINT8 *)End - (UINT8 *)Start) + END_DEVICE_PATH_LENGTH;

  // Let the instance read as a whole path for the time of the copy.
  SavedSubType = End->SubType;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Copy         = DevicePathDuplicate(Start);
  End->SubType = SavedSubType;

  if (SavedSubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    *DevicePathPtr = NULL;
  } else {
    *DevicePathPtr = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)End + NodeLength(End));
  }
  return Copy;
}
