// Base types, status codes and GUIDs of the UEFI binary interface for x86-64.
// Freestanding: nothing here includes a system header, so the same declarations serve the
// host build and the PE32+ image.
#pragma once

typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef short              INT16;
typedef unsigned int       UINT32;
typedef int                INT32;
typedef unsigned long long UINT64;
typedef long long          INT64;
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef UINT8              BOOLEAN;
typedef char               CHAR8;
typedef unsigned short     CHAR16;

#define VOID     void
#define CONST    const
#define STATIC   static
#define IN
#define OUT
#define OPTIONAL
#define TRUE     ((BOOLEAN)1)
#define FALSE    ((BOOLEAN)0)
#ifndef NULL
#define NULL     nullptr
#endif

// The Microsoft x64 convention, in both builds: firmware tables built by the simulator are
// callable from the real image and the other way round.
#define EFIAPI __attribute__((ms_abi))

typedef UINTN  EFI_STATUS;
typedef UINTN  EFI_TPL;
typedef VOID  *EFI_HANDLE;
typedef VOID  *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINTN  EFI_LBA;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} EFI_GUID;

#define EFI_ERROR_BIT       0x8000000000000000ULL
#define EFI_ENCODE_ERROR(n) ((EFI_STATUS)(EFI_ERROR_BIT | (n)))
#define EFI_ERROR(Status)   (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS               ((EFI_STATUS)0)
#define EFI_LOAD_ERROR            EFI_ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER     EFI_ENCODE_ERROR(2)
#define EFI_UNSUPPORTED           EFI_ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE       EFI_ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL      EFI_ENCODE_ERROR(5)
#define EFI_NOT_READY             EFI_ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR          EFI_ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED       EFI_ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES      EFI_ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED      EFI_ENCODE_ERROR(10)
#define EFI_VOLUME_FULL           EFI_ENCODE_ERROR(11)
#define EFI_NO_MEDIA              EFI_ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED         EFI_ENCODE_ERROR(13)
#define EFI_NOT_FOUND             EFI_ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED         EFI_ENCODE_ERROR(15)
#define EFI_NO_RESPONSE           EFI_ENCODE_ERROR(16)
#define EFI_NO_MAPPING            EFI_ENCODE_ERROR(17)
#define EFI_TIMEOUT               EFI_ENCODE_ERROR(18)
#define EFI_NOT_STARTED           EFI_ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED       EFI_ENCODE_ERROR(20)
#define EFI_ABORTED               EFI_ENCODE_ERROR(21)
#define EFI_ICMP_ERROR            EFI_ENCODE_ERROR(22)
#define EFI_TFTP_ERROR            EFI_ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR        EFI_ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION  EFI_ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION    EFI_ENCODE_ERROR(26)
#define EFI_CRC_ERROR             EFI_ENCODE_ERROR(27)

#define EFI_WARN_UNKNOWN_GLYPH    ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE   ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE    ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA       ((EFI_STATUS)5)

#define EFI_PAGE_SIZE  0x1000
#define EFI_PAGE_SHIFT 12

// Writable module state. The host build keeps every writable object of the driver in one
// section, so the simulator can give each simulated image load a fresh copy of it. The image
// has no such need: the loader gives it fresh data.
#if defined(EDID_HOST_BUILD)
#define MODULE_STATE __attribute__((section("edid_modstate"), used))
#else
#define MODULE_STATE
#endif

#define STATIC_ASSERT_LAYOUT(cond) static_assert(cond, #cond)
#define OFFSET_OF(Type, Member)    __builtin_offsetof(Type, Member)
