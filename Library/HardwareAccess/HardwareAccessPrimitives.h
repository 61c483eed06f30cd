// What the two back ends provide (X64: the instructions themselves; Host: the simulated bus).
// Besides these, each back end defines the port I/O operations, TscRead, SpinPause,
// CpuReadFlags, InterruptsDisable and InterruptsEnable of HardwareAccessLib.h. Everything else
// of the library is common code built on them.
#pragma once
#include "Library/HardwareAccessLib.h"

// One memory access of the stated width, nothing around it.
UINT8  MmioRawLoad8(UINTN Address);
UINT16 MmioRawLoad16(UINTN Address);
UINT32 MmioRawLoad32(UINTN Address);
VOID   MmioRawStore8(UINTN Address, UINT8 Value);
VOID   MmioRawStore16(UINTN Address, UINT16 Value);
VOID   MmioRawStore32(UINTN Address, UINT32 Value);
