// The board EDID source of this configuration: the board overrides no display.
#include "Library/BoardEdidSourceLib.h"

EFI_STATUS BoardGetEdidOverride(EDID_OVERRIDE_RECORD *Record) {
  (VOID)Record;
  return EFI_UNSUPPORTED;
}
