// Byte-buffer operations, pool wrappers and device path operations.
#pragma once
#include "Uefi/UefiSystemTable.h"
#include "Protocol/DevicePath.h"

INTN MemCompare(CONST VOID *First, CONST VOID *Second, UINTN Length);
VOID *MemZero(VOID *Buffer, UINTN Length);
VOID *MemCopy(VOID *Destination, CONST VOID *Source, UINTN Length);
// Length comes before Value, the reverse of the C memset order; both are integers, so swapped
// arguments still compile.
VOID *MemSet(VOID *Buffer, UINTN Length, UINT8 Value);
BOOLEAN GuidEqual(CONST EFI_GUID *First, CONST EFI_GUID *Second);
UINT16 LoadUnalignedU16(CONST VOID *Address);
// Needed for packed data such as the parallel flash command table, whose UINT64 fields start at
// offsets 4, 12 and 20, none a multiple of 8.
UINT64 LoadUnalignedU64(CONST VOID *Address);

VOID *PoolAllocate(EFI_MEMORY_TYPE PoolType, UINTN Size);
VOID *PoolAllocateCopy(UINTN Size, CONST VOID *Source);

BOOLEAN DevicePathIsValid(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
// A device path stores no total length. Its size comes from stepping through the node lengths to
// the end node, so the path must be well formed first.
UINTN DevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *DevicePathNextInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathPtr, UINTN *Size);

// Build setting: node count limit of the validity rules, 0 for none.
extern CONST UINT32 mDevicePathNodeLimit;
