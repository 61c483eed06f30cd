// Interrupt-flag control and arithmetic built on the back end's CLI, STI and RFLAGS read.
#include "Library/HardwareAccessLib.h"

#define RFLAGS_IF 0x200

UINT64 MulU64ByU32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * (UINT64)Multiplier; }

BOOLEAN InterruptsEnabled(VOID) { return (CpuReadFlags() & RFLAGS_IF) != 0 ? TRUE : FALSE; }

BOOLEAN InterruptsSaveAndDisable(VOID) {
  BOOLEAN State;

  State = InterruptsEnabled();
  InterruptsDisable();
  return State;
}

// Always sets the flag explicitly, so a caller that had interrupts off gets them off again.
BOOLEAN InterruptsRestore(BOOLEAN State) {
  if (State) {
    InterruptsEnable();
  } else {
    InterruptsDisable();
  }
  return State;
}
