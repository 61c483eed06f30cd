// Port read-modify-write built on the back end's IN and OUT.
#include "Library/HardwareAccessLib.h"

// A read then a write of the same port; not atomic.
UINT8 PortOr8(UINTN Port, UINT8 Mask) { return PortOut8(Port, (UINT8)(PortIn8(Port) | Mask)); }
