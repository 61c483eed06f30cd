// Protocol-arrival events: an event signalled on every installation of a protocol, and once at
// creation so that instances installed earlier are handled too.
#include "Library/FirmwareTablesLib.h"
#include "Library/ServiceTablesLib.h"

EFI_EVENT CreateProtocolArrivalEvent(CONST EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                     EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                     VOID **Registration) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  if (EFI_ERROR(Status)) {
    // No event exists: registering or signalling one would hand the firmware a stale value.
    return NULL;
  }
  gBootServices->RegisterProtocolNotify((EFI_GUID *)ProtocolGuid, Event, Registration);
  gBootServices->SignalEvent(Event);
  return Event;
}
