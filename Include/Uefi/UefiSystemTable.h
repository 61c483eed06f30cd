// EFI system table, boot services, runtime services and the types they use.
#pragma once
#include "Uefi/UefiBaseType.h"

// A bare declaration is enough, since the boot services handle device paths through pointers;
// Include/Protocol/DevicePath.h holds the definition.
typedef struct EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;

// Task priority levels.
#define TPL_APPLICATION 4
// The levels are ordered, 4 < 8 < 16 < 31: a notification runs when the current level is below its
// own, so code raised to TPL_CALLBACK holds off callbacks at that level but not those at
// TPL_NOTIFY.
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
#define TPL_HIGH_LEVEL  31

// Event types.
#define EVT_TIMER                         0x80000000U
#define EVT_RUNTIME                       0x40000000U
// EVT_NOTIFY_WAIT queues the function when the event is waited on or checked, EVT_NOTIFY_SIGNAL
// when it is signalled; an event takes one of the two, not both.
#define EVT_NOTIFY_WAIT                   0x00000100U
#define EVT_NOTIFY_SIGNAL                 0x00000200U
// A complete type, not a flag to add to others: 0x201 already contains EVT_NOTIFY_SIGNAL (0x200).
// In the same way 0x60000202 below contains EVT_RUNTIME (0x40000000) and 0x200.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES     0x00000201U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// Values follow from the order, starting at 0, and firmware uses the same numbers in the memory
// map, so a type can't be inserted or moved: EfiRuntimeServicesData is 6 and EfiConventionalMemory
// is 7.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

// AllocateMaxAddress and AllocateAddress read *Memory on entry, as the highest permitted or the
// exact address, so it must be set before AllocatePages is called. AllocateAnyPages ignores the
// value on entry.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;
// Decides which other LocateHandle arguments count: ByProtocol uses Protocol, ByRegisterNotify
// uses SearchKey, and AllHandles uses neither.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

// Memory attributes.
#define EFI_MEMORY_UC      0x0000000000000001ULL
#define EFI_MEMORY_WC      0x0000000000000002ULL
#define EFI_MEMORY_WT      0x0000000000000004ULL
#define EFI_MEMORY_WB      0x0000000000000008ULL
#define EFI_MEMORY_UCE     0x0000000000000010ULL
#define EFI_MEMORY_WP      0x0000000000001000ULL
#define EFI_MEMORY_RP      0x0000000000002000ULL
#define EFI_MEMORY_XP      0x0000000000004000ULL
// Bit 63 is set on ranges that runtime services still need after boot; those ranges must get a
// VirtualStart before SetVirtualAddressMap is called.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// HeaderSize covers the whole table that begins with this header, not the header's own 24 bytes:
// for the system table as laid out below that is 120. It shows how far the firmware's table
// reaches.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Calculated over HeaderSize bytes with this field set to zero, so code that replaces a pointer
  // in a table has to zero it, recompute and store the result.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

#define EFI_SYSTEM_TABLE_SIGNATURE      0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE     0x56524553544F4F42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE  0x56524553544E5552ULL
#define EFI_MEMORY_DESCRIPTOR_VERSION   1

// Firmware may use entries longer than these 40 bytes, so a map is walked with the DescriptorSize
// from GetMemoryMap and not by array indexing: with 48, the third entry is at byte 96, not 80.
typedef struct {
  // A plain UINT32, so it can hold values outside EFI_MEMORY_TYPE. Four bytes of padding follow,
  // which put PhysicalStart at 8.
  UINT32               Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS  VirtualStart;
  // Counted in pages of EFI_PAGE_SIZE, whatever page size the processor maps with: a value of 3
  // covers 0x3000 bytes from PhysicalStart.
  UINT64               NumberOfPages;
  UINT64               Attribute;
} EFI_MEMORY_DESCRIPTOR;

typedef struct {
  UINT16 Year;
  UINT8  Month;
  UINT8  Day;
  UINT8  Hour;
  UINT8  Minute;
  UINT8  Second;
  // Fills byte 7 so that Nanosecond starts at 8; Pad2 rounds the structure up to 16 bytes.
  UINT8  Pad1;
  UINT32 Nanosecond;
  INT16  TimeZone;
  UINT8  Daylight;
  UINT8  Pad2;
} EFI_TIME;

typedef struct {
  UINT32  Resolution;
  UINT32  Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32     Attributes;
  UINT32     OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

typedef struct {
  UINT64 Length;
  // Both names cover the same eight bytes. With a nonzero Length they are the address of a data
  // block; with a Length of 0 they point to a further list of descriptors, and 0 there too ends
  // the list.
  union {
    EFI_PHYSICAL_ADDRESS DataBlock;
    EFI_PHYSICAL_ADDRESS ContinuationPointer;
  } Union;
} EFI_CAPSULE_BLOCK_DESCRIPTOR;

// CapsuleImageSize includes the header, so the payload is CapsuleImageSize - HeaderSize: 4096 and
// 28 leave 4068. Use HeaderSize and not sizeof, as a header may be longer than the 28 bytes
// declared here.
typedef struct {
  EFI_GUID CapsuleGuid;
  UINT32   HeaderSize;
  UINT32   Flags;
  UINT32   CapsuleImageSize;
} EFI_CAPSULE_HEADER;

typedef VOID (EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// Boot services.
typedef EFI_TPL (EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// OldTpl is the value that RaiseTPL returned. Nested pairs must be undone in reverse order, or the
// code runs on at a wrong level.
typedef VOID (EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages is a count, not a size, so round up before shifting by EFI_PAGE_SHIFT: 0x2800 bytes become
// (0x2800 + 0xFFF) >> 12 = 3. Keep the count, because FreePages asks for it again.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Usually called twice: too small a buffer gives EFI_BUFFER_TOO_SMALL and the needed size.
// Allocating that buffer can itself add entries, so leave room for a few more. MapKey identifies
// this state of the map and goes to ExitBootServices.
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                                UINTN *MapKey, UINTN *DescriptorSize,
                                                UINT32 *DescriptorVersion);
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime is in units of 100 ns, so 1 ms is 10000; Stall below takes microseconds instead,
// where 1 ms is 1000.
typedef EFI_STATUS (EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS (EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS (EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is passed by address because a null *Handle asks for a new handle, which is written back;
// an existing one gets the protocol added to it.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                              VOID *OldInterface, VOID *NewInterface);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                              VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS (EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event,
                                                          VOID **Registration);
// BufferSize is in bytes, not handles: three handles need 24. If it is too small, it is set to the
// needed size and EFI_BUFFER_TOO_SMALL comes back. LocateHandleBuffer returns a count instead,
// with a pool buffer that the caller frees.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                               VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    EFI_HANDLE *Device);
// A null Table removes the entry for that GUID; a second install with the same GUID replaces the
// pointer and adds no entry.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                            UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS (EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                      CHAR16 *ExitData);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap. An allocation in between can make it stale; the
// call then fails with EFI_INVALID_PARAMETER and the map has to be read again.
typedef EFI_STATUS (EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS (EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS (EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                    CHAR16 *WatchdogData);
typedef EFI_STATUS (EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                    BOOLEAN Recursive);
typedef EFI_STATUS (EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                       EFI_HANDLE ChildHandle);
typedef EFI_STATUS (EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                               UINT32 Attributes);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                                EFI_HANDLE ControllerHandle);
// EntryBuffer receives a pool buffer allocated by the firmware, which the caller has to release
// with FreePool. The same goes for ProtocolsPerHandle, where the array is freed but not the GUIDs
// it points at.
typedef EFI_STATUS (EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                           EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                           UINTN *EntryCount);
typedef EFI_STATUS (EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                      UINTN *ProtocolBufferCount);
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                      VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// The arguments are pairs of GUID pointer and interface, ended by a null pointer. The compiler
// can't check them, and the end marker must be pointer-sized: NULL is nullptr here, while a plain
// 0 would be passed as a 32-bit int.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS (EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID (EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset, and swapped arguments would still be accepted as
// integers.
typedef VOID (EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                 CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup,
                                                 EFI_EVENT *Event);

// 24 bytes of header and 44 pointers of 8 bytes make 376. Position is the contract with the
// firmware: a missing member would send later calls to a neighbouring service with unrelated
// arguments.
typedef struct {
  EFI_TABLE_HEADER                            Hdr;
  EFI_RAISE_TPL                               RaiseTPL;
  EFI_RESTORE_TPL                             RestoreTPL;
  EFI_ALLOCATE_PAGES                          AllocatePages;
  EFI_FREE_PAGES                              FreePages;
  EFI_GET_MEMORY_MAP                          GetMemoryMap;
  EFI_ALLOCATE_POOL                           AllocatePool;
  EFI_FREE_POOL                               FreePool;
  EFI_CREATE_EVENT                            CreateEvent;
  EFI_SET_TIMER                               SetTimer;
  EFI_WAIT_FOR_EVENT                          WaitForEvent;
  EFI_SIGNAL_EVENT                            SignalEvent;
  EFI_CLOSE_EVENT                             CloseEvent;
  EFI_CHECK_EVENT                             CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE              InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE            ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE            UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                         HandleProtocol;
  // Has to stay although it is no service: it fills the eight bytes at 160 and keeps
  // RegisterProtocolNotify at 168.
  VOID                                       *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY                RegisterProtocolNotify;
  EFI_LOCATE_HANDLE                           LocateHandle;
  EFI_LOCATE_DEVICE_PATH                      LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE             InstallConfigurationTable;
  EFI_IMAGE_LOAD                              LoadImage;
  EFI_IMAGE_START                             StartImage;
  EFI_EXIT                                    Exit;
  EFI_IMAGE_UNLOAD                            UnloadImage;
  EFI_EXIT_BOOT_SERVICES                      ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT                GetNextMonotonicCount;
  EFI_STALL                                   Stall;
  EFI_SET_WATCHDOG_TIMER                      SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER                      ConnectController;
  EFI_DISCONNECT_CONTROLLER                   DisconnectController;
  EFI_OPEN_PROTOCOL                           OpenProtocol;
  EFI_CLOSE_PROTOCOL                          CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION               OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE                    ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER                    LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL                         LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES    InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES  UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32                         CalculateCrc32;
  EFI_COPY_MEM                                CopyMem;
  EFI_SET_MEM                                 SetMem;
  EFI_CREATE_EVENT_EX                         CreateEventEx;
} EFI_BOOT_SERVICES;

// Runtime services.
typedef EFI_STATUS (EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS (EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS (EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS (EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
typedef EFI_STATUS (EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                         UINT32 DescriptorVersion,
                                                         EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Changes the pointer stored at Address in place, so a variable must be converted once and not
// again. It is meant for use during the EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE notification, while the
// new map is being applied.
typedef EFI_STATUS (EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize goes in as the capacity of Data and comes back as the variable's size; with too small a
// buffer the needed size returns along with EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS (EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                              UINTN *DataSize, VOID *Data);
// A call replaces name and GUID with the next pair, so both must be passed back unchanged; an
// empty name starts the walk. VariableNameSize is in bytes: a name of 10 CHAR16 characters and its
// terminator needs 22.
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                        EFI_GUID *VendorGuid);
// A DataSize of 0 deletes the variable, unless Attributes asks for an append.
typedef EFI_STATUS (EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, VOID *Data);
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
typedef VOID (EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                        VOID *ResetData);
typedef EFI_STATUS (EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                                EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS (EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                            UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                            EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS (EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                     UINT64 *RemainingVariableStorageSize,
                                                     UINT64 *MaximumVariableSize);

typedef struct {
  EFI_TABLE_HEADER               Hdr;
  EFI_GET_TIME                   GetTime;
  EFI_SET_TIME                   SetTime;
  EFI_GET_WAKEUP_TIME            GetWakeupTime;
  EFI_SET_WAKEUP_TIME            SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP    SetVirtualAddressMap;
  EFI_CONVERT_POINTER            ConvertPointer;
  EFI_GET_VARIABLE               GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME     GetNextVariableName;
  EFI_SET_VARIABLE               SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT   GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM               ResetSystem;
  EFI_UPDATE_CAPSULE             UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO        QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

typedef struct {
  EFI_GUID VendorGuid;
  VOID    *VendorTable;
} EFI_CONFIGURATION_TABLE;

typedef struct {
  EFI_TABLE_HEADER         Hdr;
  CHAR16                  *FirmwareVendor;
  UINT32                   FirmwareRevision;
  EFI_HANDLE               ConsoleInHandle;
  VOID                    *ConIn;
  EFI_HANDLE               ConsoleOutHandle;
  VOID                    *ConOut;
  EFI_HANDLE               StandardErrorHandle;
  VOID                    *StdErr;
  EFI_RUNTIME_SERVICES    *RuntimeServices;
  // Not to be used after ExitBootServices succeeds, so runtime code must not call through a copy
  // of this pointer that it saved earlier.
  EFI_BOOT_SERVICES       *BootServices;
  // The array behind ConfigurationTable has no end marker, so a search for a GUID has to stop at
  // this count.
  UINTN                    NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

// EFIAPI matters here because firmware makes the call: ImageHandle arrives in RCX and SystemTable
// in RDX. A function with the System V convention would look in RDI and RSI instead.
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

STATIC_ASSERT_LAYOUT(sizeof(EFI_GUID) == 16);
// Enums are passed to and from firmware as 32-bit values; a compiler setting that shrinks them to
// fit their values would fail here.
STATIC_ASSERT_LAYOUT(sizeof(EFI_MEMORY_TYPE) == 4);
STATIC_ASSERT_LAYOUT(sizeof(EFI_TABLE_HEADER) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_TABLE_HEADER, Revision) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_TABLE_HEADER, HeaderSize) == 12);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_TABLE_HEADER, CRC32) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_TABLE_HEADER, Reserved) == 20);
STATIC_ASSERT_LAYOUT(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
STATIC_ASSERT_LAYOUT(sizeof(EFI_CONFIGURATION_TABLE) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
STATIC_ASSERT_LAYOUT(sizeof(EFI_SYSTEM_TABLE) == 120);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, ConIn) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 64);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, StdErr) == 80);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 96);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
// The last member, CreateEventEx, starts at 368 and takes 8 bytes, which gives 376.
STATIC_ASSERT_LAYOUT(sizeof(EFI_BOOT_SERVICES) == 376);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, RestoreTPL) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, FreePages) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 64);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 72);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == 80);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, SetTimer) == 88);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, WaitForEvent) == 96);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, SignalEvent) == 104);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CloseEvent) == 112);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CheckEvent) == 120);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 136);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 144);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == 152);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, Reserved) == 160);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, LocateHandle) == 176);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, LocateDevicePath) == 184);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == 200);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, StartImage) == 208);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, Exit) == 216);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, UnloadImage) == 224);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, ExitBootServices) == 232);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, Stall) == 248);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, SetWatchdogTimer) == 256);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, ConnectController) == 264);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, DisconnectController) == 272);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == 280);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CloseProtocol) == 288);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocolInformation) == 296);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 320);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == 352);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, SetMem) == 360);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 368);
STATIC_ASSERT_LAYOUT(sizeof(EFI_RUNTIME_SERVICES) == 136);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, GetTime) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, SetTime) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, GetWakeupTime) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, SetWakeupTime) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 72);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable) == 88);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, UpdateCapsule) == 112);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 120);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);
