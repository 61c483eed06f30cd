// DXE services table and the GCD memory space types.
#pragma once
#include "Uefi/UefiSystemTable.h"

// Value expected in Hdr.Signature of the DXE services table.
#define DXE_SERVICES_SIGNATURE 0x565245535F455844ULL

// The values count up from 0 and are shared with the DXE core, so a new type may not be inserted
// in the middle. EfiGcdMemoryTypeMaximum is a bound, not a type a range can have.
typedef enum {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

// Numbered separately from the memory types: EfiGcdIoTypeIo is 2, which as a memory type would
// mean system memory. The two enums must not be mixed.
typedef enum {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;

// The choice decides how BaseAddress is used on input: ignored for the AnySearch types, an upper
// limit for the MaxAddressSearch types, and the exact address wanted for EfiGcdAllocateAddress. On
// success it returns the base allocated.
typedef enum {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;

// One contiguous range of the memory space map with uniform properties. GcdMemoryType takes 4
// bytes at offset 32, and 4 bytes of padding follow so that ImageHandle starts at 40.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64               Length;
  // EFI_MEMORY_* bits the range can support, as opposed to Attributes, the bits in force now.
  // Attributes has to stay within this set.
  UINT64               Capabilities;
  UINT64               Attributes;
  EFI_GCD_MEMORY_TYPE  GcdMemoryType;
  // The image that allocated the range; NULL while the range is in the map but not allocated.
  EFI_HANDLE           ImageHandle;
  EFI_HANDLE           DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

// I/O ranges have no capabilities or attributes, so the type follows Length directly. With the
// same padding rule the handles fall at 24 and 32 and the size is 40 bytes.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64               Length;
  EFI_GCD_IO_TYPE      GcdIoType;
  EFI_HANDLE           ImageHandle;
  EFI_HANDLE           DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;

// Puts a range into the map, which must happen before it can be allocated. Capabilities only
// states what the range supports; turning attributes on is a separate SetMemorySpaceAttributes
// call.
typedef EFI_STATUS (EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                  UINT64 Length, UINT64 Capabilities);
// Alignment is a power of two exponent, not a byte count: 12 asks for a 4 KiB boundary, 0 for
// none. The I/O version below takes it the same way.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                       EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                       UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                       EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
// Undoes an allocation but leaves the range in the map, ready to be allocated again.
typedef EFI_STATUS (EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Takes the range out of the map, making it nonexistent. An allocated range has to be freed first.
typedef EFI_STATUS (EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
// Attributes is the complete new set, not a change to the old one. To add EFI_MEMORY_RUNTIME to a
// range, read its descriptor, OR the bit into Attributes and pass the result, or the existing
// cache attributes are lost.
typedef EFI_STATUS (EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                             UINT64 Attributes);
// The service allocates the array from pool and the caller releases it with FreePool. It is a
// snapshot, so later changes to the map do not show in it.
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                      EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS (EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                              UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                   UINTN Alignment, UINT64 Length,
                                                   EFI_PHYSICAL_ADDRESS *BaseAddress, EFI_HANDLE ImageHandle,
                                                   EFI_HANDLE DeviceHandle);
typedef EFI_STATUS (EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS (EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                         EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS (EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                  EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
// Runs the drivers that have become eligible. A driver must not count on calling it from its own
// entry point, since a dispatcher already at work answers EFI_ALREADY_STARTED.
typedef EFI_STATUS (EFIAPI *EFI_DISPATCH)(VOID);
// The volume handle and file name together identify one driver file. This call and EFI_TRUST only
// change that file's dispatch state; the driver itself starts in a dispatcher pass.
typedef EFI_STATUS (EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, CONST EFI_GUID *FileName);
typedef EFI_STATUS (EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, CONST EFI_GUID *FileName);
typedef EFI_STATUS (EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(CONST VOID *FirmwareVolumeHeader, UINTN Size,
                                                         EFI_HANDLE *FirmwareVolumeHandle);
// The new capabilities must still cover the attributes currently set on the range, so clear an
// attribute before withdrawing its capability.
typedef EFI_STATUS (EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                               UINT64 Capabilities);

// Calls go through fixed positions in a table that the firmware fills in, so member order is the
// binary interface. The 24-byte header and 18 pointers of 8 bytes give 168 bytes.
typedef struct {
  EFI_TABLE_HEADER                  Hdr;
  EFI_ADD_MEMORY_SPACE              AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE         AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE             FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE           RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR   GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES   SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP          GetMemorySpaceMap;
  EFI_ADD_IO_SPACE                  AddIoSpace;
  EFI_ALLOCATE_IO_SPACE             AllocateIoSpace;
  EFI_FREE_IO_SPACE                 FreeIoSpace;
  EFI_REMOVE_IO_SPACE               RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR       GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP              GetIoSpaceMap;
  EFI_DISPATCH                      Dispatch;
  EFI_SCHEDULE                      Schedule;
  EFI_TRUST                         Trust;
  EFI_PROCESS_FIRMWARE_VOLUME       ProcessFirmwareVolume;
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;

// These checks assume 8-byte pointers. Swapping two members would still compile without them,
// because calls use names, yet would reach the wrong firmware service.
STATIC_ASSERT_LAYOUT(sizeof(EFI_DXE_SERVICES) == 168);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, AddMemorySpace) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, AllocateMemorySpace) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, FreeMemorySpace) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, RemoveMemorySpace) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, GetMemorySpaceMap) == 72);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, AddIoSpace) == 80);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, AllocateIoSpace) == 88);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, FreeIoSpace) == 96);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, RemoveIoSpace) == 104);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, GetIoSpaceDescriptor) == 112);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, GetIoSpaceMap) == 120);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, Dispatch) == 128);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, Schedule) == 136);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, Trust) == 144);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 152);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 160);
// The size matters as much as the offsets: GetMemorySpaceMap returns an array of these, and a
// wrong size would misread every descriptor after the first.
STATIC_ASSERT_LAYOUT(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);
