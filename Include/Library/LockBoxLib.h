// Lock box client: requests to the SMM lock box handler over EFI_SMM_COMMUNICATION_PROTOCOL, and
// the message layouts they use. A message is the communicate header (HeaderGuid =
// gLockBoxMessageGuid, MessageLength) followed by one lock box request; the handler writes its
// result into the request's ReturnStatus.
#pragma once
#include "Uefi/UefiBaseType.h"

#define LOCK_BOX_CMD_SAVE           1U
#define LOCK_BOX_CMD_SET_ATTRIBUTES 4U

#define LOCK_BOX_ATTR_RESTORE_IN_PLACE 0x1ULL

// ReturnStatus as the client sends it: a handler that does not answer leaves this error value.
#define LOCK_BOX_STATUS_UNANSWERED ((EFI_STATUS)0xFFFFFFFFFFFFFFFFULL)

typedef struct {
  UINT32     Command;
  UINT32     DataLength;    // size of the whole request, this header included
  EFI_STATUS ReturnStatus;
} LOCK_BOX_REQUEST_HEADER;

typedef struct {
  LOCK_BOX_REQUEST_HEADER Header;
  EFI_GUID                Guid;
  EFI_PHYSICAL_ADDRESS    Buffer;
  UINT64                  Length;
} LOCK_BOX_SAVE_REQUEST;

typedef struct {
  LOCK_BOX_REQUEST_HEADER Header;
  EFI_GUID                Guid;
  UINT64                  Attributes;
} LOCK_BOX_SET_ATTRIBUTES_REQUEST;

// Whole communication buffers: the communicate header's two fields, then the request.
typedef struct {
  EFI_GUID              HeaderGuid;
  UINTN                 MessageLength;
  LOCK_BOX_SAVE_REQUEST Request;
} LOCK_BOX_SAVE_MESSAGE;

typedef struct {
  EFI_GUID                        HeaderGuid;
  UINTN                           MessageLength;
  LOCK_BOX_SET_ATTRIBUTES_REQUEST Request;
} LOCK_BOX_SET_ATTRIBUTES_MESSAGE;

#define LOCK_BOX_COMMUNICATE_HEADER_SIZE 24U

STATIC_ASSERT_LAYOUT(sizeof(LOCK_BOX_REQUEST_HEADER) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_REQUEST_HEADER, DataLength) == 4);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_REQUEST_HEADER, ReturnStatus) == 8);
STATIC_ASSERT_LAYOUT(sizeof(LOCK_BOX_SAVE_REQUEST) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SAVE_REQUEST, Guid) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SAVE_REQUEST, Buffer) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SAVE_REQUEST, Length) == 40);
STATIC_ASSERT_LAYOUT(sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SET_ATTRIBUTES_REQUEST, Guid) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SET_ATTRIBUTES_REQUEST, Attributes) == 32);
STATIC_ASSERT_LAYOUT(sizeof(LOCK_BOX_SAVE_MESSAGE) == 72);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SAVE_MESSAGE, MessageLength) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SAVE_MESSAGE, Request) == LOCK_BOX_COMMUNICATE_HEADER_SIZE);
STATIC_ASSERT_LAYOUT(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) == 64);
STATIC_ASSERT_LAYOUT(OFFSET_OF(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Request) == LOCK_BOX_COMMUNICATE_HEADER_SIZE);

// Saves Length bytes at Buffer under the name Guid. EFI_INVALID_PARAMETER for a NULL Guid or
// Buffer or a zero Length (nothing sent); EFI_NOT_STARTED without the communication protocol;
// otherwise the ReturnStatus the handler left.
EFI_STATUS LockBoxSave(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINTN Length);
// Sets the attributes of a saved lock box; only LOCK_BOX_ATTR_RESTORE_IN_PLACE may be set.
EFI_STATUS LockBoxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes);
