// The simulator's board EDID source: the driver's link-time seam, answered from the current
// machine's EDID board object (no machine, or a board without a record: no override).
#include "Library/BoardEdidSourceLib.h"

#include "Board/EdidBoard.h"
#include "Board/Machine.h"

EFI_STATUS BoardGetEdidOverride(EDID_OVERRIDE_RECORD *Record) {
  sim::Machine *machine = sim::Machine::Current();
  if (machine == nullptr) return EFI_UNSUPPORTED;
  return machine->Edid().AnswerGetEdidOverride(Record);
}
