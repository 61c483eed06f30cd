// Lock box requests over SMM communication. The communication protocol is looked up on every
// call; each call builds its message in its own stack storage, so calls are independent.
#include "Guids.h"
#include "Library/LockBoxLib.h"
#include "Library/MemoryLib.h"
#include "Library/ServiceTablesLib.h"
#include "Pi/Smm.h"

static EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxCommunicationLocate(VOID) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status = gBootServices->LocateProtocol((EFI_GUID *)&gEfiSmmCommunicationProtocolGuid, NULL,
                                                    (VOID **)&Communication);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Communication;
}

// The fields every lock box message shares: the routing header, the request header with the
// unanswered status, and the lock box's name.
static VOID LockBoxMessageFill(EFI_GUID *HeaderGuid, UINTN *MessageLength, LOCK_BOX_REQUEST_HEADER *Header,
                               EFI_GUID *Name, UINT32 Command, UINT32 RequestSize, CONST EFI_GUID *Guid) {
  MemCopy(HeaderGuid, &gLockBoxMessageGuid, sizeof(EFI_GUID));
  *MessageLength       = RequestSize;
  Header->Command      = Command;
  Header->DataLength   = RequestSize;
  Header->ReturnStatus = LOCK_BOX_STATUS_UNANSWERED;
  MemCopy(Name, Guid, sizeof(EFI_GUID));
}

// The handler has processed the buffer when Communicate returns; its answer is in the buffer.
// Communicate's own status and the size it hands back are not the answer.
static EFI_STATUS LockBoxExchange(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, VOID *Message, UINTN MessageSize,
                                  CONST LOCK_BOX_REQUEST_HEADER *Header) {
  UINTN CommSize = MessageSize;
  Communication->Communicate(Communication, Message, &CommSize);
  return Header->ReturnStatus;
}

EFI_STATUS LockBoxSave(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LockBoxCommunicationLocate();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_SAVE_MESSAGE Message;
  LockBoxMessageFill(&Message.HeaderGuid, &Message.MessageLength, &Message.Request.Header, &Message.Request.Guid,
                     LOCK_BOX_CMD_SAVE, sizeof(LOCK_BOX_SAVE_REQUEST), Guid);
  Message.Request.Buffer = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  Message.Request.Length = Length;
  return LockBoxExchange(Communication, &Message, sizeof(Message), &Message.Request.Header);
}

EFI_STATUS LockBoxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes) {
  if (Guid == NULL || (Attributes & ~LOCK_BOX_ATTR_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LockBoxCommunicationLocate();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_SET_ATTRIBUTES_MESSAGE Message;
  LockBoxMessageFill(&Message.HeaderGuid, &Message.MessageLength, &Message.Request.Header, &Message.Request.Guid,
                     LOCK_BOX_CMD_SET_ATTRIBUTES, sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST), Guid);
  Message.Request.Attributes = Attributes;
  return LockBoxExchange(Communication, &Message, sizeof(Message), &Message.Request.Header);
}
