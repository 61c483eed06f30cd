// Progress codes: the post-code port and index 0x6F of the upper CMOS bank.
#include "Library/HardwareAccessLib.h"

#define POST_CODE_PROPERTY_ENABLED 0x08

CONST UINT16 mPostCodePort       = 0x0080;
CONST UINT8  mPostCodeProperties = POST_CODE_PROPERTY_ENABLED;

BOOLEAN PostCodeEnabled(VOID) { return (mPostCodeProperties & POST_CODE_PROPERTY_ENABLED) != 0 ? TRUE : FALSE; }

// Callers test PostCodeEnabled first. The 16-bit write puts bits 7:0 on port 0x80 and bits 15:8
// on port 0x81.
UINT32 PostCodeEmit(UINT32 Code) {
  PortOut16(mPostCodePort, (UINT16)Code);
  PortOut8(CMOS_UPPER_INDEX_PORT, CMOS_POST_CODE_INDEX);
  PortOut8(CMOS_UPPER_DATA_PORT, (UINT8)Code);
  return Code;
}
