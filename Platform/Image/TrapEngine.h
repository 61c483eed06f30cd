// Native execution of the driver image: its code runs on the host CPU in this process, and what
// it does to the hardware faults and is performed on the simulated machine through the same
// hook table the host back end calls (Library/HardwareAccess/Host/HostBusHooks.h), with the same
// calls, widths and order, so the trace and the virtual time do not depend on the build.
//
// Trapped in user mode: IN/OUT (#GP), CLI/STI (#GP), RDTSC (#GP while PR_TSC_SIGSEGV is armed),
// HLT (#GP); MMIO loads and stores to the PROT_NONE holes reserved below 4 GiB (#PF). PUSHFQ
// and PAUSE do not fault, so their sites are rewritten to HLT at load (PUSHFQ -> F4,
// PAUSE -> F4 90); POPFQ sites are rewritten too, and executing one stops the boot (the back
// end has no primitive that restores RFLAGS, so the host build could not have done the same).
//
// Every entry into image code goes through Enter(). A fatal trap, or Abort() from simulator
// code (the virtual-time bound), returns to the outermost Enter() by siglongjmp: no C++
// exception ever crosses an image frame. The engine is process-wide and single-threaded: one
// thread runs image code at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim::image {

enum class GateExit {
  Returned,  // the call came back normally
  Hang,      // Abort(Hang, ...): the virtual-time bound stopped the run
  Fatal,     // a trap that cannot be performed, or Abort(Fatal, ...)
};

// The registers a breakpoint callback may read and change (MS x64 argument registers).
struct GuestRegs {
  uint64_t rax = 0, rcx = 0, rdx = 0, r8 = 0, r9 = 0, rsp = 0, rip = 0;
};

// Emulated instructions by kind since the last ResetCounts().
struct TrapCounts {
  uint64_t port_in = 0, port_out = 0, mmio_read = 0, mmio_write = 0, rdtsc = 0, cli = 0, sti = 0,
           pushf = 0, pause = 0, popf = 0, breakpoint = 0;
  uint64_t interrupts = 0;  // interrupt redirects delivered
  uint64_t host_rdtsc = 0;  // RDTSCs of simulator code executed for real while armed
  uint64_t Total() const {
    return port_in + port_out + mmio_read + mmio_write + rdtsc + cli + sti + pushf + pause + popf +
           breakpoint;
  }
};

// Sites rewritten into trapping instructions, by kind.
struct RewriteCounts {
  uint64_t pushf = 0, pause = 0, popf = 0;
  uint64_t Total() const { return pushf + pause + popf; }
};

class TrapEngine {
 public:
  // Empty when this process can trap image code; otherwise one line saying why not.
  static std::string Unsupported();

  // Once per process: maps everything in [64 KiB, 4 GiB) that is not mapped yet and not in
  // `keep` ({base, limit}, limit one past the end) as inaccessible memory at its physical
  // address, so an image access there faults and goes to the bus. Throws std::runtime_error
  // when a mapping fails. Later calls do nothing.
  static void ReserveMmioHoles(std::vector<std::pair<uint64_t, uint64_t>> keep);
  static bool InMmioHole(uint64_t address);

  // Registers [base, base+size) as image code (mapped read+execute), rewrites its PUSHFQ,
  // PAUSE and POPFQ sites and returns their counts. `symbolize` turns an address into
  // "Symbol+0x1c" for diagnostics. Throws std::runtime_error on overlap or a failed mprotect.
  static RewriteCounts AddGuestCode(uint64_t base, uint64_t size,
                                    std::function<std::string(uint64_t)> symbolize);
  // Puts the original bytes back (before the code is freed) and forgets the range.
  static void RemoveGuestCode(uint64_t base);
  static RewriteCounts Rewritten();  // over all registered code

  // The one gate into image code: `call` makes the EFIAPI call itself. Gates nest; the
  // outermost arms RDTSC trapping and holds the context Abort() returns to.
  static GateExit Enter(const std::function<void()> &call);
  // From the signal handler, from simulator code called by the image, or from a nested gate:
  // ends the outermost gate with `why` (Hang or Fatal). Frames of simulator code between the
  // gate and the caller are left without running destructors. Outside a gate it throws
  // std::logic_error.
  [[noreturn]] static void Abort(GateExit why, std::string message);
  static bool InGate();
  // Why the last outermost gate ended with Hang or Fatal.
  static const std::string &ExitMessage();

  // A HLT at `address` (the first byte of an image function). on_entry sees the argument
  // registers; returning false skips the function (returns to its caller with the RAX it set).
  // Otherwise the function runs and on_return gets the registers at its return (RAX = status)
  // and those at entry. Both run in the trap handler, like the hooks. Throws std::runtime_error
  // when the address is not in registered code.
  static void AddBreakpoint(uint64_t address, std::function<bool(GuestRegs &)> on_entry,
                            std::function<void(GuestRegs &ret, const GuestRegs &entry)> on_return);
  static void RemoveBreakpoint(uint64_t address);

  // Called by simulator code inside a trap (a hook): once the trapped instruction is done, the
  // interrupted image context is redirected, as a CPU enters an interrupt, to a trampoline that
  // saves every register and the SSE state and calls handler(context) as ordinary simulator
  // code (which may enter image code again through the gate). Requests made outside a trap wait
  // for the next trap in image code.
  static void RequestInterrupt(void (*handler)(void *), void *context);

  static TrapCounts Counts();
  static void ResetCounts();
};

}  // namespace sim::image
