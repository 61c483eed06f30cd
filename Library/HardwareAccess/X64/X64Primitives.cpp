// The target back end: each primitive is the one instruction or the one volatile access.
#include "../HardwareAccessPrimitives.h"

// Supplies the primitives that the common library code is built on, as inline assembly or volatile
// accesses. The "memory" clobbers stop the compiler from moving memory accesses across those
// instructions. The raw loads and stores have no such clobber, which is why the MmioLoad and
// MmioStore functions put AccessBarrier on both sides.
UINT8 PortIn8(UINTN Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT8 PortOut8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT16 PortIn16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT16 PortOut16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT32 PortIn32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  return Value;
}

UINT32 PortOut32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  return Value;
}

// Volatile keeps the compiler from dropping or repeating the access, which matters where reading a
// register has side effects.
UINT8 MmioRawLoad8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRawLoad16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRawLoad32(UINTN Address) { return *(volatile UINT32 *)Address; }
VOID MmioRawStore8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
VOID MmioRawStore16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
VOID MmioRawStore32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }

UINT64 TscRead(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  // RDTSC returns the counter in EDX:EAX; High 1 and Low 5 combine to 0x100000005.
  return ((UINT64)High << 32) | Low;
}

VOID SpinPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }

UINT64 CpuReadFlags(VOID) {
  UINT64 Flags;
  // RFLAGS has no direct move to a general register, so it travels over the stack.
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return Flags;
}

VOID InterruptsDisable(VOID) { __asm__ __volatile__("cli" : : : "memory"); }

VOID InterruptsEnable(VOID) { __asm__ __volatile__("sti" : : : "memory"); }
