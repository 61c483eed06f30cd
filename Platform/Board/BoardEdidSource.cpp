// The simulator's board EDID source: answers from the current machine's EDID board object.
#include "Library/BoardEdidSourceLib.h"

EFI_STATUS BoardGetEdidOverride(EDID_OVERRIDE_RECORD *Record) {
  (void)Record;
  return EFI_UNSUPPORTED;
}
