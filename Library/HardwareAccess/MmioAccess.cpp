// Memory-mapped register access: one access of the stated width between two barriers.
#include "HardwareAccessPrimitives.h"

UINT8 MmioLoad8(UINTN Address) {
  UINT8 Value;

  AccessBarrier();
  Value = MmioRawLoad8(Address);
  AccessBarrier();
  return Value;
}

UINT8 MmioStore8(UINTN Address, UINT8 Value) {
  AccessBarrier();
  MmioRawStore8(Address, Value);
  AccessBarrier();
  return Value;
}

UINT16 MmioLoad16(UINTN Address) {
  UINT16 Value;

  AccessBarrier();
  Value = MmioRawLoad16(Address);
  AccessBarrier();
  return Value;
}

UINT16 MmioStore16(UINTN Address, UINT16 Value) {
  AccessBarrier();
  MmioRawStore16(Address, Value);
  AccessBarrier();
  return Value;
}

UINT32 MmioLoad32(UINTN Address) {
  UINT32 Value;

  AccessBarrier();
  Value = MmioRawLoad32(Address);
  AccessBarrier();
  return Value;
}

UINT32 MmioStore32(UINTN Address, UINT32 Value) {
  AccessBarrier();
  MmioRawStore32(Address, Value);
  AccessBarrier();
  return Value;
}

// A read then a write of the same byte; not atomic.
UINT8 MmioAndOr8(UINTN Address, UINT8 AndMask, UINT8 OrMask) {
  return MmioStore8(Address, (UINT8)((MmioLoad8(Address) & AndMask) | OrMask));
}
