// Kept in a file of its own and never inlined: a call to it is opaque to the compiler, so no
// memory access is moved, merged, repeated or dropped across it. The asm statement only says
// so to the compiler; it emits no instruction and there is no fence.
#include "Library/HardwareAccessLib.h"

__attribute__((noinline)) VOID AccessBarrier(VOID) { __asm__ __volatile__("" ::: "memory"); }
