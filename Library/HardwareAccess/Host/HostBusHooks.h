// The host back end's link to the simulated machine. The simulator fills one table of these
// hooks and points gHostBusHooks at it; every primitive access of the host build goes through
// it. The table and the pointer belong to the simulator, not to the driver's module state.
#pragma once
#include "Uefi/UefiBaseType.h"

typedef struct HOST_BUS_HOOKS {
  VOID   *Context;
  UINT32 (*PortRead)(VOID *Context, UINT16 Port, UINT8 Width);
  VOID   (*PortWrite)(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  UINT64 (*MemoryRead)(VOID *Context, UINT64 Address, UINT8 Width);
  VOID   (*MemoryWrite)(VOID *Context, UINT64 Address, UINT8 Width, UINT64 Value);
  UINT64 (*TscRead)(VOID *Context);
  VOID   (*Pause)(VOID *Context);
  UINT64 (*ReadFlags)(VOID *Context);
  VOID   (*SetInterruptFlag)(VOID *Context, BOOLEAN Enable);  // STI when TRUE, CLI when FALSE
} HOST_BUS_HOOKS;

// NULL while no machine is bound: reads then answer all ones and writes are dropped.
extern "C" CONST HOST_BUS_HOOKS *gHostBusHooks;
