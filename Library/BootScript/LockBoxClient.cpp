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

EFI_STATUS LockBoxSave(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LockBoxCommunicationLocate();
  if (Communication == NULL) {
    return EFI_NOT_STARTED;
  }

  LOCK_BOX_SAVE_MESSAGE Message;
  MemCopy(&Message.HeaderGuid, &gLockBoxMessageGuid, sizeof(EFI_GUID));
  Message.MessageLength               = sizeof(LOCK_BOX_SAVE_REQUEST);
  Message.Request.Header.Command      = LOCK_BOX_CMD_SAVE;
  Message.Request.Header.DataLength   = sizeof(LOCK_BOX_SAVE_REQUEST);
  Message.Request.Header.ReturnStatus = LOCK_BOX_STATUS_UNANSWERED;
  MemCopy(&Message.Request.Guid, Guid, sizeof(EFI_GUID));
  Message.Request.Buffer = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  Message.Request.Length = Length;

  // The handler has processed the buffer when Communicate returns; its answer is in the buffer.
  UINTN CommSize = sizeof(Message);
  Communication->Communicate(Communication, &Message, &CommSize);
  return Message.Request.Header.ReturnStatus;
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
  MemCopy(&Message.HeaderGuid, &gLockBoxMessageGuid, sizeof(EFI_GUID));
  Message.MessageLength               = sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST);
  Message.Request.Header.Command      = LOCK_BOX_CMD_SET_ATTRIBUTES;
  Message.Request.Header.DataLength   = sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST);
  Message.Request.Header.ReturnStatus = LOCK_BOX_STATUS_UNANSWERED;
  MemCopy(&Message.Request.Guid, Guid, sizeof(EFI_GUID));
  Message.Request.Attributes = Attributes;

  UINTN CommSize = sizeof(Message);
  Communication->Communicate(Communication, &Message, &CommSize);
  return Message.Request.Header.ReturnStatus;
}
