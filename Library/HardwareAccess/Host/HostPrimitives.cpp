// The host back end: every primitive is one call into the simulated machine bound to
// gHostBusHooks. With no machine bound the bus floats: reads answer all ones, writes vanish.
#include "../HardwareAccessPrimitives.h"
#include "HostBusHooks.h"

// No timeline span is ever named after a primitive: the function hooks the host build adds to
// the driver's functions (Platform/Trace/FunctionSpans.h) stay out of every access.
#define HOST_PRIMITIVE __attribute__((no_instrument_function))

HOST_PRIMITIVE STATIC UINT32 HostPortRead(UINTN Port, UINT8 Width) {
  if (gHostBusHooks == NULL) {
    return 0xFFFFFFFFu >> (32 - 8 * Width);
  }
  return gHostBusHooks->PortRead(gHostBusHooks->Context, (UINT16)Port, Width);
}

HOST_PRIMITIVE STATIC VOID HostPortWrite(UINTN Port, UINT8 Width, UINT32 Value) {
  if (gHostBusHooks != NULL) {
    gHostBusHooks->PortWrite(gHostBusHooks->Context, (UINT16)Port, Width, Value);
  }
}

HOST_PRIMITIVE STATIC UINT64 HostMemoryRead(UINTN Address, UINT8 Width) {
  if (gHostBusHooks == NULL) {
    return 0xFFFFFFFFFFFFFFFFull >> (64 - 8 * Width);
  }
  return gHostBusHooks->MemoryRead(gHostBusHooks->Context, Address, Width);
}

HOST_PRIMITIVE STATIC VOID HostMemoryWrite(UINTN Address, UINT8 Width, UINT64 Value) {
  if (gHostBusHooks != NULL) {
    gHostBusHooks->MemoryWrite(gHostBusHooks->Context, Address, Width, Value);
  }
}

HOST_PRIMITIVE UINT8 PortIn8(UINTN Port) { return (UINT8)HostPortRead(Port, 1); }
HOST_PRIMITIVE UINT16 PortIn16(UINTN Port) { return (UINT16)HostPortRead(Port, 2); }
HOST_PRIMITIVE UINT32 PortIn32(UINTN Port) { return HostPortRead(Port, 4); }

HOST_PRIMITIVE UINT8 PortOut8(UINTN Port, UINT8 Value) {
  HostPortWrite(Port, 1, Value);
  return Value;
}

HOST_PRIMITIVE UINT16 PortOut16(UINTN Port, UINT16 Value) {
  HostPortWrite(Port, 2, Value);
  return Value;
}

HOST_PRIMITIVE UINT32 PortOut32(UINTN Port, UINT32 Value) {
  HostPortWrite(Port, 4, Value);
  return Value;
}

HOST_PRIMITIVE UINT8 MmioRawLoad8(UINTN Address) { return (UINT8)HostMemoryRead(Address, 1); }
HOST_PRIMITIVE UINT16 MmioRawLoad16(UINTN Address) { return (UINT16)HostMemoryRead(Address, 2); }
HOST_PRIMITIVE UINT32 MmioRawLoad32(UINTN Address) { return (UINT32)HostMemoryRead(Address, 4); }
HOST_PRIMITIVE VOID MmioRawStore8(UINTN Address, UINT8 Value) { HostMemoryWrite(Address, 1, Value); }
HOST_PRIMITIVE VOID MmioRawStore16(UINTN Address, UINT16 Value) { HostMemoryWrite(Address, 2, Value); }
HOST_PRIMITIVE VOID MmioRawStore32(UINTN Address, UINT32 Value) { HostMemoryWrite(Address, 4, Value); }

HOST_PRIMITIVE UINT64 TscRead(VOID) { return gHostBusHooks != NULL ? gHostBusHooks->TscRead(gHostBusHooks->Context) : 0; }

HOST_PRIMITIVE VOID SpinPause(VOID) {
  if (gHostBusHooks != NULL) {
    gHostBusHooks->Pause(gHostBusHooks->Context);
  }
}

// Unbound: RFLAGS with only its always-one bit 1.
HOST_PRIMITIVE UINT64 CpuReadFlags(VOID) {
  return gHostBusHooks != NULL ? gHostBusHooks->ReadFlags(gHostBusHooks->Context) : 0x2;
}

HOST_PRIMITIVE VOID InterruptsDisable(VOID) {
  if (gHostBusHooks != NULL) {
    gHostBusHooks->SetInterruptFlag(gHostBusHooks->Context, FALSE);
  }
}

HOST_PRIMITIVE VOID InterruptsEnable(VOID) {
  if (gHostBusHooks != NULL) {
    gHostBusHooks->SetInterruptFlag(gHostBusHooks->Context, TRUE);
  }
}
