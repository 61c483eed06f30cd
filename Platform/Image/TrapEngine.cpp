// The trap handler, the gate and the code rewriting of image mode (see TrapEngine.h).
#include "TrapEngine.h"

#include <Zydis/Zydis.h>
#include <fmt/format.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "HardwareAccess/Host/HostBusHooks.h"
#include "InstructionDecode.h"

// Entered, as a CPU enters an interrupt, with RSP at a slot holding the interrupted RIP, 128
// bytes plus that slot below the interrupted RSP. Saves every GPR, RFLAGS and the x87/SSE state,
// runs the pending handlers as ordinary code and returns to the interrupted RIP with RSP as it
// was ("ret $128" drops the skipped bytes).
extern "C" void SimTrapInterruptEntry();
// Called by the stub above with the interrupted registers already on the stack. The stub keeps the
// unaligned RSP in RBX, which the System V ABI makes this function preserve, so the registers can
// be found again after the call. Aligning RSP to 16 serves both the call and FXSAVE64, which
// faults on a misaligned area.
extern "C" void SimTrapDispatchInterrupts();
__asm__(R"(
  .text
  .p2align 4
  .globl SimTrapInterruptEntry
  .hidden SimTrapInterruptEntry
  .type SimTrapInterruptEntry, @function
SimTrapInterruptEntry:
  pushfq
  cld
  pushq %rax
  pushq %rcx
  pushq %rdx
  pushq %rbx
  pushq %rbp
  pushq %rsi
  pushq %rdi
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, %rbx
  andq $-16, %rsp
  subq $512, %rsp
  fxsave64 (%rsp)
  call SimTrapDispatchInterrupts
  fxrstor64 (%rsp)
  movq %rbx, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  popq %rdx
  popq %rcx
  popq %rax
  popfq
  retq $128
  .size SimTrapInterruptEntry, .-SimTrapInterruptEntry
)");

namespace sim::image {
namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kLowestHole = 0x10000;        // mmap_min_addr: nothing can be mapped below
constexpr uint64_t kFourGiB = 0x100000000ull;
// Bus hooks, breakpoint callbacks and message formatting run inside the signal handler on this
// stack, hence far more than a bare handler needs.
constexpr size_t kAltStackSize = 256 * 1024;
// The trap flag, bit 8 of RFLAGS: with it set, the CPU raises a trace trap after the next
// instruction.
constexpr uint64_t kFlagsTf = 1u << 8;
// Must equal the operand of "ret $128" in SimTrapInterruptEntry, or the image resumes with a
// shifted RSP.
constexpr uint64_t kInterruptSkip = 128;         // below the interrupted RSP, as for a red zone

// Instructions that user mode executes without a fault, so the engine would never see them. They
// are overwritten with HLT, which does fault, and this records what stood there.
enum class SiteKind : uint8_t { Pushf, Pause, Popf };

// One rewritten instruction. The original bytes serve error messages and RemoveGuestCode; 15 is
// the longest an x86 instruction can be.
struct Site {
  SiteKind kind;
  uint8_t original[15];
  uint8_t length;
};

// A registered stretch of image code, base included and limit excluded. The sites map owns the
// Site objects that Engine::site_at points to.
struct CodeRange {
  uint64_t base = 0, limit = 0;
  std::function<std::string(uint64_t)> symbolize;
  std::map<uint64_t, Site> sites;
  RewriteCounts counts;
};

// A trap on the first instruction of a function. The original byte is what the HLT replaced.
// on_entry returns false to skip the function; on_return may be empty.
struct Breakpoint {
  uint8_t original = 0;
  std::function<bool(GuestRegs &)> on_entry;
  std::function<void(GuestRegs &, const GuestRegs &)> on_return;
};

// A breakpointed call in flight. return_rip is the caller's address that was taken off the stack
// to make room for the stub's; entry holds the registers as on_entry left them.
struct PendingReturn {
  uint64_t return_rip;
  uint64_t breakpoint;
  GuestRegs entry;
};

struct Interrupt {
  void (*handler)(void *);
  void *context;
};

// State for the whole process, shared by the gate, the signal handler and the registration calls,
// with no locking.
struct Engine {
  std::vector<CodeRange> code;                 // sorted by base
  // Pointers into CodeRange::sites, rebuilt after each change to the code vector.
  std::unordered_map<uint64_t, Site *> site_at;  // every rewritten site
  std::map<uint64_t, Breakpoint> breakpoints;
  std::vector<std::pair<uint64_t, uint64_t>> holes;  // sorted {base, limit}
  bool holes_reserved = false;

  // The gate.
  int depth = 0;
  // Filled by the outermost Enter and the target of Abort's jump; valid only while depth is above
  // zero.
  sigjmp_buf env;
  GateExit exit_kind = GateExit::Returned;
  std::string exit_message;

  // Breakpoint bookkeeping: returns in flight, and the site being single-stepped.
  std::vector<PendingReturn> returns;
  uint64_t stepping = 0;  // breakpoint address whose first instruction runs under TF, or 0
  uint8_t *return_stub = nullptr;

  // A first-in, first-out queue: RequestInterrupt appends, SimTrapDispatchInterrupts takes from
  // the front, and an aborted run empties it.
  Interrupt pending[16];
  size_t pending_count = 0;

  TrapCounts counts;
  bool installed = false;
  // Indexed by signal number: the actions that were in force before the engine's, put back when a
  // fault is not the engine's to handle.
  struct sigaction previous[NSIG];
};

Engine &E() {
  static Engine *engine = new Engine();  // never destroyed: a signal may arrive at exit
  return *engine;
}

// An alternate signal stack belongs to one thread, while the handlers serve the process, so this
// flag is per thread and Engine::installed is not.
thread_local bool tAltStackReady = false;

// --- Process memory -----------------------------------------------------------------------

struct Mapping {
  uint64_t base, limit;
  int prot;
};

// Reads the address ranges the process has mapped now; lines that do not parse are skipped. The
// result is a snapshot that a later mmap makes stale.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long base = 0, limit = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &base, &limit, perms) != 3) continue;
    int prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
    out.push_back({base, limit, prot});
  }
  return out;
}

// Writes `bytes` into read+execute code, opening the pages for writing only meanwhile.
bool PatchCode(uint64_t address, const uint8_t *bytes, size_t length) {
  // Rounds outwards to whole pages, since an instruction may straddle two. For address 0x1FFF and
  // length 2, first is 0x1000 and end is 0x3000, so both pages are opened.
  uint64_t first = address & ~(kPage - 1);
  uint64_t end = (address + length + kPage - 1) & ~(kPage - 1);
  if (mprotect(reinterpret_cast<void *>(first), end - first, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    return false;
  std::memcpy(reinterpret_cast<void *>(address), bytes, length);
  // The pages end up read+execute whatever they were before. On failure here the bytes have
  // already been written.
  return mprotect(reinterpret_cast<void *>(first), end - first, PROT_READ | PROT_EXEC) == 0;
}

// The pointer goes into Engine::code, so it holds only until a range is added or removed.
const CodeRange *FindCode(uint64_t address) {
  const auto &code = E().code;
  for (const CodeRange &r : code)
    if (address >= r.base && address < r.limit) return &r;
  return nullptr;
}

// Compares with the first byte only: HLT faults without advancing, so RIP still stands where the
// function returned to.
bool InReturnStub(uint64_t address) {
  uint64_t stub = reinterpret_cast<uint64_t>(E().return_stub);
  return stub != 0 && address == stub;
}

std::string Symbolize(uint64_t address) {
  const CodeRange *r = FindCode(address);
  std::string name;
  if (r != nullptr && r->symbolize) name = r->symbolize(address);
  if (name.empty()) return fmt::format("{:#x}", address);
  return fmt::format("{} ({:#x})", name, address);
}

// --- The gate -------------------------------------------------------------------------------

void ArmTsc() { prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0); }
// While trapping is armed, RDTSC and RDTSCP in user mode raise SIGSEGV, in simulator code too.
// Each way out of the outermost Enter passes through here.
void DisarmTsc() { prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0); }

void OnSignal(int sig, siginfo_t *info, void *context);

// The alternate stack is set once per thread, the handlers once per process. It runs at each
// outermost Enter because OnSignal clears installed when it gives a fault back to the previous
// actions.
void InstallHandlers() {
  Engine &e = E();
  if (!tAltStackReady) {
    stack_t ss{};
    ss.ss_sp = std::malloc(kAltStackSize);  // kept for the thread's life
    ss.ss_size = kAltStackSize;
    if (ss.ss_sp == nullptr || sigaltstack(&ss, nullptr) != 0)
      throw std::runtime_error("image mode: cannot set the alternate signal stack");
    tAltStackReady = true;
  }
  if (e.installed) return;
  struct sigaction sa{};
  sa.sa_sigaction = OnSignal;
  // NODEFER: simulator code run by the handler (a hook) may itself read the TSC or fault.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGTRAP, SIGILL, SIGBUS, SIGFPE}) sigaction(sig, &sa, &e.previous[sig]);
  e.installed = true;
}

// --- Trap handling ----------------------------------------------------------------------------

const char *SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGTRAP: return "SIGTRAP";
    case SIGILL: return "SIGILL";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
  }
  return "signal";
}

// One signal as the emulation code sees it. regs points at the saved context itself, so whatever
// is written there is what the interrupted code resumes with.
struct Fault {
  int sig;
  // si_code: SI_KERNEL marks a general protection fault, which carries no useful address; the
  // SEGV_ codes mark page faults.
  int code;
  uint64_t address;  // si_addr
  greg_t *regs;
};

// Does not come back: Abort jumps to the outermost Enter, so callers need no return after it.
[[noreturn]] void Fatal(const Fault &f, uint64_t rip, std::string_view why) {
  // A rewritten site is named by its original instruction.
  auto site = E().site_at.find(rip);
  std::string insn = site != E().site_at.end() ? decode::FormatBytes(site->second->original, site->second->length, rip)
                                               : decode::Format(rip, FindCode(rip) ? FindCode(rip)->limit : rip + 15);
  std::string what = fmt::format("{} ({})", SignalName(f.sig), why);
  TrapEngine::Abort(GateExit::Fatal,
                    fmt::format("fatal trap in image code: {} at {}: {}", insn, Symbolize(rip), what));
}

const HOST_BUS_HOOKS *Hooks() { return gHostBusHooks; }

// With no hooks set, a read gives all ones, as from an empty bus. The mask is cut to the width:
// for 1 byte, ~0 >> 56 is 0xFF; for 4 bytes, ~0 >> 32 is 0xFFFFFFFF. Width must be 1 to 8, since 0
// would shift by 64.
uint64_t BusRead(uint64_t address, uint8_t width) {
  const HOST_BUS_HOOKS *h = Hooks();
  if (h == nullptr) return ~0ull >> (64 - 8 * width);
  return h->MemoryRead(h->Context, address, width) & (~0ull >> (64 - 8 * width));
}

void BusWrite(uint64_t address, uint8_t width, uint64_t value) {
  const HOST_BUS_HOOKS *h = Hooks();
  if (h != nullptr) h->MemoryWrite(h->Context, address, width, value);
}

// The same rule as BusRead in 32 bits: width 2 gives 0xFFFFFFFF >> 16, or 0xFFFF. Width must be 1
// to 4.
uint32_t PortRead(uint16_t port, uint8_t width) {
  const HOST_BUS_HOOKS *h = Hooks();
  uint32_t mask = 0xFFFFFFFFu >> (32 - 8 * width);
  if (h == nullptr) return mask;
  return h->PortRead(h->Context, port, width) & mask;
}

void PortWrite(uint16_t port, uint8_t width, uint32_t value) {
  const HOST_BUS_HOOKS *h = Hooks();
  if (h != nullptr) h->PortWrite(h->Context, port, width, value);
}

// Real RDTSC/RDTSCP of simulator code while trapping is armed (the vDSO clock, a profiler).
bool HostRdtsc(greg_t *g) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
  bool rdtsc = p[0] == 0x0F && p[1] == 0x31;
  bool rdtscp = p[0] == 0x0F && p[1] == 0x01 && p[2] == 0xF9;
  if (!rdtsc && !rdtscp) return false;
  uint32_t lo, hi, aux = 0;
  // Trapping has to be off for the real read below, which would otherwise fault inside the handler
  // and come back here without end.
  DisarmTsc();
  if (rdtsc)
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  else
    __asm__ __volatile__("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux));
  ArmTsc();
  // Assigning 32-bit values clears the upper halves of RAX and RDX, as the instruction itself
  // does.
  g[REG_RAX] = lo;
  g[REG_RDX] = hi;
  if (rdtscp) g[REG_RCX] = aux;
  g[REG_RIP] += rdtsc ? 2 : 3;
  ++E().counts.host_rdtsc;
  return true;
}

// Redirects the interrupted image context into SimTrapInterruptEntry (see there).
void DeliverInterrupts(greg_t *g) {
  // Makes room for the skipped bytes and the RIP slot. With RSP at 0x8000 the slot is at 0x7F78;
  // the final return pops 8 and drops 128, giving 0x8000 again. RIP must already point past the
  // emulated instruction, because it is saved as the place to resume.
  uint64_t rsp = static_cast<uint64_t>(g[REG_RSP]) - kInterruptSkip - 8;
  *reinterpret_cast<uint64_t *>(rsp) = static_cast<uint64_t>(g[REG_RIP]);
  g[REG_RSP] = static_cast<greg_t>(rsp);
  g[REG_RIP] = reinterpret_cast<greg_t>(&SimTrapInterruptEntry);
}

GuestRegs ViewOf(const greg_t *g) {
  GuestRegs r;
  r.rax = g[REG_RAX];
  r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX];
  r.r8 = g[REG_R8];
  r.r9 = g[REG_R9];
  r.rsp = g[REG_RSP];
  r.rip = g[REG_RIP];
  return r;
}

// Writes RSP and RIP as well, so an on_return callback can change where the image resumes.
void StoreView(const GuestRegs &r, greg_t *g) {
  g[REG_RAX] = r.rax;
  g[REG_RCX] = r.rcx;
  g[REG_RDX] = r.rdx;
  g[REG_R8] = r.r8;
  g[REG_R9] = r.r9;
  g[REG_RSP] = r.rsp;
  g[REG_RIP] = r.rip;
}

// Runs on_entry, then either returns at once to the caller or lets the function run with its
// return address swapped for the stub's. The address must be a function's first instruction,
// because the word at RSP is taken to be the return address.
void BreakpointEntry(const Fault &f, uint64_t rip, Breakpoint &bp) {
  Engine &e = E();
  greg_t *g = f.regs;
  ++e.counts.breakpoint;
  GuestRegs regs = ViewOf(g);
  bool run = bp.on_entry(regs);
  g[REG_RAX] = regs.rax;  // the callback may change the argument registers (RSP and RIP stay)
  g[REG_RCX] = regs.rcx;
  g[REG_RDX] = regs.rdx;
  g[REG_R8] = regs.r8;
  g[REG_R9] = regs.r9;
  if (!run) {  // skipped: return to the caller as a ret would
    uint64_t rsp = g[REG_RSP];
    g[REG_RIP] = *reinterpret_cast<uint64_t *>(rsp);
    g[REG_RSP] = rsp + 8;
    return;
  }
  // Keeps the vector from growing, so no push_back in the signal handler allocates. AddGuestCode
  // reserves room for 64 calls in flight.
  if (e.returns.size() >= e.returns.capacity()) Fatal(f, rip, "breakpoint returns nested too deep");
  uint64_t *ret_slot = reinterpret_cast<uint64_t *>(g[REG_RSP]);
  e.returns.push_back({*ret_slot, rip, regs});
  *ret_slot = reinterpret_cast<uint64_t>(e.return_stub);
  // Run the original first instruction under TF; the single-step trap puts the HLT back.
  if (!PatchCode(rip, &bp.original, 1)) Fatal(f, rip, "cannot restore the breakpoint byte");
  // Tells EmulateGuest that the coming trace trap is the engine's own, and tells Enter which byte
  // to put back if the run is aborted first.
  e.stepping = rip;
  g[REG_EFL] |= kFlagsTf;
}

// Breakpointed calls are taken to return in reverse order of entry, so the last one pushed is the
// one that has reached the stub.
void BreakpointReturn(greg_t *g) {
  Engine &e = E();
  PendingReturn pr = e.returns.back();
  e.returns.pop_back();
  // Looked up again rather than remembered, because the breakpoint may have been removed during
  // the call. The real return address is restored in either case.
  auto it = e.breakpoints.find(pr.breakpoint);
  g[REG_RIP] = pr.return_rip;
  if (it != e.breakpoints.end() && it->second.on_return) {
    GuestRegs regs = ViewOf(g);
    it->second.on_return(regs, pr.entry);
    StoreView(regs, g);
  }
}

// A plain load or store handed to the bus; the instruction is then done.
void MmioAccess(const decode::Op &op, greg_t *g, uint64_t ea) {
  Engine &e = E();
  if (op.kind == decode::Kind::MmioLoad) {
    ++e.counts.mmio_read;
    decode::WriteLoadResult(op, g, BusRead(ea, op.width));
  } else {
    ++e.counts.mmio_write;
    BusWrite(ea, op.width, decode::StoreValue(op, g));
  }
  // The step past the instruction comes before delivery, or the access would run a second time
  // after the interrupt handlers.
  g[REG_RIP] += op.length;
  if (e.pending_count != 0) DeliverInterrupts(g);
}

// Sorts a trap raised by image code: the engine's own trace trap, the return stub, signals that
// are fatal in any case, page faults, then general protection faults by instruction. Each path
// either leaves the registers ready to resume or ends the run through Fatal.
void EmulateGuest(const Fault &f) {
  Engine &e = E();
  greg_t *g = f.regs;
  uint64_t rip = g[REG_RIP];

  // The function's first instruction has run with its original byte. Clear TF and put the HLT back
  // so that the next call traps again.
  if (f.sig == SIGTRAP && e.stepping != 0 && f.code == TRAP_TRACE) {
    static const uint8_t kHlt = 0xF4;
    uint64_t site = e.stepping;
    e.stepping = 0;
    g[REG_EFL] &= ~kFlagsTf;
    if (!PatchCode(site, &kHlt, 1)) Fatal(f, site, "cannot put the breakpoint back");
    return;
  }
  // The stub's HLT is privileged, so in user mode it arrives as SIGSEGV. With a call in flight it
  // means that a breakpointed function has returned.
  if (InReturnStub(rip) && f.sig == SIGSEGV && !e.returns.empty()) {
    BreakpointReturn(g);
    return;
  }
  if (f.sig == SIGTRAP) {
    // An INT3 reports the address after it.
    const CodeRange *r = FindCode(rip - 1);
    uint64_t at = r != nullptr && *reinterpret_cast<const uint8_t *>(rip - 1) == 0xCC ? rip - 1 : rip;
    Fatal(f, at, "breakpoint or trace trap");
  }
  if (f.sig == SIGILL) Fatal(f, rip, "invalid instruction");
  if (f.sig == SIGFPE) Fatal(f, rip, "arithmetic fault");
  if (f.sig == SIGBUS) Fatal(f, rip, fmt::format("bus error at {:#x}", f.address));

  const CodeRange *range = FindCode(rip);
  // Only the stub can get here: OnSignal passes on no other address outside the code except for
  // SIGTRAP, which has been dealt with above.
  if (range == nullptr) Fatal(f, rip, "return to the breakpoint stub with no call in flight");
  const decode::Op *op = decode::Lookup(rip, range->limit);
  if (op == nullptr) Fatal(f, rip, "undecodable instruction");

  if (f.code != SI_KERNEL) {  // a page fault
    if (f.code == SEGV_ACCERR && f.address == rip) Fatal(f, rip, "execution of a non-executable page");
    // Bit 1 of the page fault error code is set for a write and clear for a read.
    bool write = (g[REG_ERR] & 2) != 0;
    // Tested before the protection code is looked at, because holes are mapped PROT_NONE and also
    // report SEGV_ACCERR.
    bool hole = f.address < kFourGiB && TrapEngine::InMmioHole(f.address);
    if (!hole) {
      std::string where = f.address >= kFourGiB ? "above 4 GiB"
                          : f.address < kLowestHole ? "in the null page"
                          : f.code == SEGV_ACCERR ? "to protected memory"
                                                  : "to unmapped memory";
      Fatal(f, rip, fmt::format("{} of {:#x} {}", write ? "write" : "read", f.address, where));
    }
    if (op->kind != decode::Kind::MmioLoad && op->kind != decode::Kind::MmioStore)
      Fatal(f, rip, fmt::format("MMIO {} at {:#x} by an instruction that is not a plain load or store",
                                write ? "write" : "read", f.address));
    if (op->width == 8)
      Fatal(f, rip, fmt::format("64-bit MMIO access at {:#x}: the back end has no 64-bit primitive", f.address));
    uint64_t ea = decode::EffectiveAddress(*op, g);
    // Catches an access that starts before a hole and runs into it. A 4-byte load at 0x8FFFFFFE
    // crossing into a hole at 0x90000000 faults at 0x90000000, not at its own address, and ends
    // the run.
    if (ea != f.address)
      Fatal(f, rip, fmt::format("decoded address {:#x} differs from the faulting address {:#x}", ea, f.address));
    MmioAccess(*op, g, ea);
    return;
  }

  // A #GP from a plain load or store is an address whose bits 63:47 disagree: handed to the bus
  // hooks like any access, which end the boot as the host back end does for the same address.
  if (op->kind == decode::Kind::MmioLoad || op->kind == decode::Kind::MmioStore) {
    const uint64_t ea = decode::EffectiveAddress(*op, g);
    // The shifts copy bit 47 into the bits above it. 0x0000800000000000 becomes
    // 0xFFFF800000000000, which differs, so that address is not canonical; 0x00007FFFFFFFFFFF
    // comes back unchanged.
    if (static_cast<uint64_t>(static_cast<int64_t>(ea << 16) >> 16) != ea && op->width != 8) {
      MmioAccess(*op, g, ea);
      return;
    }
  }

  switch (op->kind) {
    case decode::Kind::PortIn: {
      ++e.counts.port_in;
      // The port is either encoded in the instruction or held in DX, the low 16 bits of RDX.
      uint16_t port = op->port_imm ? op->port : static_cast<uint16_t>(g[REG_RDX]);
      decode::WriteAccumulator(g, op->width, PortRead(port, op->width));
      break;
    }
    case decode::Kind::PortOut: {
      ++e.counts.port_out;
      uint16_t port = op->port_imm ? op->port : static_cast<uint16_t>(g[REG_RDX]);
      // Keeps only the bytes the instruction outputs: with RAX 0x12345678 and width 1, the value
      // is 0x78.
      uint32_t value = static_cast<uint32_t>(g[REG_RAX]) & (0xFFFFFFFFu >> (32 - 8 * op->width));
      PortWrite(port, op->width, value);
      break;
    }
    case decode::Kind::Cli:
    case decode::Kind::Sti: {
      // Only the hooks' interrupt flag changes; the real one is out of reach from user mode. An
      // interrupt that the hook queues on STI is delivered below, once RIP is past the
      // instruction.
      bool enable = op->kind == decode::Kind::Sti;
      ++(enable ? e.counts.sti : e.counts.cli);
      const HOST_BUS_HOOKS *h = Hooks();
      if (h != nullptr) h->SetInterruptFlag(h->Context, enable ? TRUE : FALSE);
      break;
    }
    case decode::Kind::Rdtsc: {
      ++e.counts.rdtsc;
      const HOST_BUS_HOOKS *h = Hooks();
      uint64_t tsc = h != nullptr ? h->TscRead(h->Context) : 0;
      // Splits the counter as the CPU does: 0x123456789A gives EAX 0x3456789A and EDX 0x12, with
      // the upper halves zero.
      g[REG_RAX] = static_cast<uint32_t>(tsc);
      g[REG_RDX] = static_cast<uint32_t>(tsc >> 32);
      break;
    }
    // An HLT in image code is a breakpoint, a rewritten site or the image's own instruction; the
    // last is fatal. Breakpoints and sites never share an address, as AddBreakpoint refuses that.
    case decode::Kind::Hlt: {
      auto bp = e.breakpoints.find(rip);
      if (bp != e.breakpoints.end()) {
        BreakpointEntry(f, rip, bp->second);
        return;  // RIP set by the breakpoint
      }
      auto site = e.site_at.find(rip);
      if (site == e.site_at.end()) Fatal(f, rip, "HLT outside a rewritten site");
      const HOST_BUS_HOOKS *h = Hooks();
      switch (site->second->kind) {
        case SiteKind::Pushf: {
          // The image sees RFLAGS exactly as the host back end's CpuReadFlags returns it.
          ++e.counts.pushf;
          // Without hooks the image gets 0x2, which is RFLAGS with only bit 1 set, the bit that
          // reads as one on every x86 CPU.
          uint64_t flags = h != nullptr ? h->ReadFlags(h->Context) : 0x2;
          uint64_t rsp = g[REG_RSP] - 8;
          *reinterpret_cast<uint64_t *>(rsp) = flags;
          g[REG_RSP] = rsp;
          break;
        }
        case SiteKind::Pause:
          ++e.counts.pause;
          if (h != nullptr) h->Pause(h->Context);
          break;
        // In user mode POPFQ would leave the interrupt flag as it was without faulting, so it is
        // rewritten to stop the run instead of being silently ignored.
        case SiteKind::Popf:
          ++e.counts.popf;
          Fatal(f, rip, "POPFQ: the back end has no primitive that restores RFLAGS (use CLI/STI)");
      }
      // Steps over the whole original instruction. PAUSE is F3 90, rewritten to F4 90, so RIP
      // moves by 2 and the NOP is not executed.
      g[REG_RIP] = rip + site->second->length;
      if (e.pending_count != 0) DeliverInterrupts(g);
      return;
    }
    default:
      Fatal(f, rip, "privileged instruction");
  }
  // Reached by the port, interrupt flag and TSC cases, which leave RIP to be advanced here.
  g[REG_RIP] = rip + op->length;
  if (e.pending_count != 0) DeliverInterrupts(g);
}

// Decides whose fault this is: image code is emulated, a simulator RDTSC is carried out for real,
// other faults inside the gate end the run, and the rest go to the previous actions. errno is kept
// because the interrupted code may be about to read it.
void OnSignal(int sig, siginfo_t *info, void *context) {
  int saved_errno = errno;
  auto *uc = static_cast<ucontext_t *>(context);
  Fault f{sig, info->si_code, reinterpret_cast<uint64_t>(info->si_addr), uc->uc_mcontext.gregs};
  uint64_t rip = f.regs[REG_RIP];
  Engine &e = E();
  // The SIGTRAP cases cover a RIP that has already moved on: a stepped first instruction may have
  // jumped out of the code, and an INT3 in the last byte leaves RIP at the limit, hence the test
  // of rip - 1.
  bool guest = FindCode(rip) != nullptr || InReturnStub(rip) ||
               (sig == SIGTRAP && (e.stepping != 0 || FindCode(rip - 1) != nullptr));
  if (guest) {
    try {
      // An exception must not unwind through the signal frame into image code, so whatever a hook
      // or callback throws becomes an Abort.
      EmulateGuest(f);
    } catch (const std::exception &ex) {
      TrapEngine::Abort(GateExit::Fatal, fmt::format("simulator error during a trap at {}: {}", Symbolize(rip), ex.what()));
    } catch (...) {
      TrapEngine::Abort(GateExit::Fatal, fmt::format("simulator error during a trap at {}", Symbolize(rip)));
    }
    errno = saved_errno;
    return;
  }
  if (sig == SIGSEGV && f.code == SI_KERNEL && HostRdtsc(f.regs)) {
    errno = saved_errno;
    return;
  }
  // After such a jump the faulting address is RIP itself. If a call made it, the top of the stack
  // holds the return address, which names the caller in the message when it lies in image code.
  if (e.depth > 0 && sig == SIGSEGV && f.code == SEGV_ACCERR && f.address == rip) {
    // A jump or call from image code to a page without execute permission.
    uint64_t ret = *reinterpret_cast<const uint64_t *>(f.regs[REG_RSP]);
    std::string from = FindCode(ret) != nullptr ? fmt::format(" (return address {})", Symbolize(ret)) : "";
    TrapEngine::Abort(GateExit::Fatal, fmt::format("fatal trap in image code: execution of the non-executable address {:#x}{}: SIGSEGV",
                                                   rip, from));
  }
  // Covers faults in hooks, callbacks and services while the image runs: the run ends with a
  // message and the process lives on.
  if (e.depth > 0) {
    std::string detail = f.code == SI_KERNEL ? std::string("general protection")
                                             : fmt::format("address {:#x}", f.address);
    TrapEngine::Abort(GateExit::Fatal, fmt::format("fault in simulator code called by the image at {:#x}: {} ({})",
                                                   rip, SignalName(sig), detail));
  }
  // Not ours: the previous action takes the fault when the instruction runs again.
  // (The next gate installs the engine's handlers again, should that action recover.)
  for (int s : {SIGSEGV, SIGTRAP, SIGILL, SIGBUS, SIGFPE}) sigaction(s, &e.previous[s], nullptr);
  // Makes the next InstallHandlers register the handlers again and save the then current actions
  // afresh.
  e.installed = false;
  errno = saved_errno;
}

}  // namespace

// Runs on the image's own stack after the signal handler has returned. Each entry leaves the queue
// before its handler is called, so a trap within the handler cannot deliver it twice; interrupts
// requested meanwhile are picked up by the loop.
extern "C" void SimTrapDispatchInterrupts() {
  Engine &e = E();
  while (e.pending_count != 0) {
    Interrupt next = e.pending[0];
    std::memmove(&e.pending[0], &e.pending[1], (e.pending_count - 1) * sizeof(Interrupt));
    --e.pending_count;
    ++e.counts.interrupts;
    next.handler(next.context);
  }
}

// --- Probe ----------------------------------------------------------------------------------

namespace {
sigjmp_buf gProbeEnv;
void ProbeHandler(int, siginfo_t *, void *) { siglongjmp(gProbeEnv, 1); }

// Tries what the engine depends on: port access that faults, a TSC that can be made to trap, and
// fixed mappings that replace nothing. Returns an empty string if all work, otherwise the reason.
std::string Probe() {
#if defined(EDID_TRAPS_SANITIZED)
  return "image mode is not built with the sanitizers (their shadow ranges cover the MMIO holes below 4 GiB)";
#else
  struct sigaction sa{}, old{};
  sa.sa_sigaction = ProbeHandler;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, &old);
  volatile bool faulted = false;
  // The second argument saves the signal mask, so the jump out of the handler restores it too.
  if (sigsetjmp(gProbeEnv, 1) == 0) {
    __asm__ __volatile__("inb $0x80, %%al" : : : "eax");
  } else {
    faulted = true;
  }
  sigaction(SIGSEGV, &old, nullptr);
  if (!faulted) return "IN from user mode does not fault here (I/O privilege granted?), so port accesses cannot be trapped";
  // Switched on just to see whether the kernel allows it, and off again at once, since no handler
  // for the trap is in place yet.
  if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0)
    return fmt::format("prctl(PR_SET_TSC, PR_TSC_SIGSEGV) fails: {}", std::strerror(errno));
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  if (E().holes_reserved) return "";
  for (uint64_t at = 0xF0000000; at > 0x80000000; at -= 0x1000000) {
    void *p = mmap(reinterpret_cast<void *>(at), kPage, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // EEXIST proves the point as well as a success does: the kernel saw that the range was taken
    // and left it alone.
    if (p == MAP_FAILED && errno == EEXIST) return "";
    if (p == MAP_FAILED) return fmt::format("mmap below 4 GiB fails: {}", std::strerror(errno));
    munmap(p, kPage);
    // A kernel that does not know the flag treats the address as a mere hint and may map
    // elsewhere, which the comparison detects.
    if (reinterpret_cast<uint64_t>(p) == at) return "";
    return "MAP_FIXED_NOREPLACE is not honoured, so the MMIO holes cannot be reserved";
  }
  return "";
#endif
}
}  // namespace

// The probe runs on the first call and its answer is kept for the life of the process.
std::string TrapEngine::Unsupported() {
  static const std::string reason = Probe();
  return reason;
}

// --- MMIO holes -----------------------------------------------------------------------------

void TrapEngine::ReserveMmioHoles(std::vector<std::pair<uint64_t, uint64_t>> keep) {
  Engine &e = E();
  if (e.holes_reserved) return;
  // What is mapped already is kept as well as the caller's ranges, so the holes cover only
  // addresses free at this moment. Memory that the image needs below 4 GiB must therefore be
  // mapped or listed before this call.
  for (const Mapping &m : ReadMappings()) keep.push_back({m.base, m.limit});
  std::sort(keep.begin(), keep.end());
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  uint64_t at = kLowestHole;
  // Sweeps upwards with at as the first address not yet accounted for. With at 0x10000 and a kept
  // range 0x400000..0x452100, the hole is 0x10000..0x400000 and at becomes 0x453000.
  for (const auto &[base, limit] : keep) {
    uint64_t b = base & ~(kPage - 1), l = (limit + kPage - 1) & ~(kPage - 1);
    if (b > at && at < kFourGiB) holes.push_back({at, std::min(b, kFourGiB)});
    // The maximum matters when ranges overlap or nest: a short range inside a longer one must not
    // pull at back.
    at = std::max(at, l);
  }
  if (at < kFourGiB) holes.push_back({at, kFourGiB});
  for (const auto &[base, limit] : holes) {
    // PROT_NONE makes each access fault, and holding the range keeps later mappings that let the
    // kernel choose an address from landing there.
    void *p = mmap(reinterpret_cast<void *>(base), limit - base, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != base) {
      int err = errno;
      if (p != MAP_FAILED) munmap(p, limit - base);
      // Gives back the holes made so far, so a failed call leaves nothing reserved and can be
      // tried again.
      for (const auto &[b, l] : e.holes) munmap(reinterpret_cast<void *>(b), l - b);
      e.holes.clear();
      throw std::runtime_error(fmt::format("image mode: cannot reserve the MMIO hole {:#x}..{:#x}: {}", base,
                                           limit - 1, std::strerror(err)));
    }
    e.holes.push_back({base, limit});
  }
  e.holes_reserved = true;
}

// Finds the first hole that starts above the address; the one before it is the only hole that can
// contain it. This needs the ascending, non-overlapping order in which ReserveMmioHoles adds them.
bool TrapEngine::InMmioHole(uint64_t address) {
  const auto &holes = E().holes;
  auto it = std::upper_bound(holes.begin(), holes.end(), address,
                             [](uint64_t a, const std::pair<uint64_t, uint64_t> &h) { return a < h.first; });
  if (it == holes.begin()) return false;
  --it;
  return address < it->second;
}

// --- Guest code -----------------------------------------------------------------------------

RewriteCounts TrapEngine::AddGuestCode(uint64_t base, uint64_t size,
                                       std::function<std::string(uint64_t)> symbolize) {
  Engine &e = E();
  uint64_t limit = base + size;
  // Ranges that merely touch are accepted: 0x1000..0x2000 and 0x2000..0x3000 do not overlap, as
  // limits are exclusive.
  for (const CodeRange &r : e.code)
    if (base < r.limit && r.base < limit)
      throw std::runtime_error(fmt::format("image mode: code {:#x}..{:#x} overlaps registered code", base, limit - 1));
  if (e.return_stub == nullptr) {
    // One HLT that breakpointed functions return to.
    void *p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("image mode: cannot map the breakpoint return stub");
    std::memset(p, 0xF4, kPage);
    mprotect(p, kPage, PROT_READ | PROT_EXEC);
    e.return_stub = static_cast<uint8_t *>(p);
    // This capacity is also the nesting limit that BreakpointEntry checks.
    e.returns.reserve(64);
  }
  CodeRange range;
  range.base = base;
  range.limit = limit;
  range.symbolize = std::move(symbolize);
  for (const decode::Scanned &s : decode::ScanSites(base, limit)) {
    Site site{};
    site.length = s.length;
    // The original bytes must be copied before PatchCode overwrites them; they exist nowhere else
    // in the engine.
    std::memcpy(site.original, reinterpret_cast<const void *>(s.address), s.length);
    uint8_t patch[15];  // HLT, then NOPs that never run: the trap steps over the whole site
    std::memset(patch, 0x90, sizeof patch);
    patch[0] = 0xF4;
    switch (s.kind) {
      case decode::Kind::Pushf: site.kind = SiteKind::Pushf; ++range.counts.pushf; break;
      case decode::Kind::Pause: site.kind = SiteKind::Pause; ++range.counts.pause; break;
      default: site.kind = SiteKind::Popf; ++range.counts.popf; break;
    }
    if (!PatchCode(s.address, patch, s.length))
      throw std::runtime_error(fmt::format("image mode: cannot rewrite code at {:#x}: {}", s.address, std::strerror(errno)));
    range.sites.emplace(s.address, site);
  }
  RewriteCounts counts = range.counts;
  // Keeps the vector ordered by base.
  auto pos = std::lower_bound(e.code.begin(), e.code.end(), base,
                              [](const CodeRange &r, uint64_t b) { return r.base < b; });
  e.code.insert(pos, std::move(range));
  // Inserting shifts the CodeRange objects about, so the pointers are taken again from the maps
  // where they now lie.
  e.site_at.clear();
  for (CodeRange &r : e.code)
    for (auto &[address, site] : r.sites) e.site_at[address] = &site;
  decode::Flush();
  return counts;
}

// Puts the original bytes back, so the code must still be mapped when this is called. A base that
// was not registered is ignored.
void TrapEngine::RemoveGuestCode(uint64_t base) {
  Engine &e = E();
  auto it = std::find_if(e.code.begin(), e.code.end(), [&](const CodeRange &r) { return r.base == base; });
  if (it == e.code.end()) return;
  for (auto bp = e.breakpoints.begin(); bp != e.breakpoints.end();) {
    if (bp->first >= it->base && bp->first < it->limit) {
      PatchCode(bp->first, &bp->second.original, 1);
      bp = e.breakpoints.erase(bp);
    } else {
      ++bp;
    }
  }
  for (auto &[address, site] : it->sites) {
    e.site_at.erase(address);
    PatchCode(address, site.original, site.length);
  }
  e.code.erase(it);
  e.site_at.clear();
  for (CodeRange &r : e.code)
    for (auto &[address, site] : r.sites) e.site_at[address] = &site;
  decode::Flush();
}

RewriteCounts TrapEngine::Rewritten() {
  RewriteCounts total;
  for (const CodeRange &r : E().code) {
    total.pushf += r.counts.pushf;
    total.pause += r.counts.pause;
    total.popf += r.counts.popf;
  }
  return total;
}

// --- Gate -----------------------------------------------------------------------------------

GateExit TrapEngine::Enter(const std::function<void()> &call) {
  Engine &e = E();
  // A nested call, such as image code calling a service that calls the image again, keeps the
  // outer jump target. An Abort from any depth thus ends the outermost Enter, not the inner one.
  if (e.depth > 0) {
    ++e.depth;
    try {
      call();
    } catch (...) {  // thrown by simulator code the call made directly, with no image frame between
      --e.depth;
      throw;
    }
    --e.depth;
    return GateExit::Returned;
  }
  // The handlers must be in place before ArmTsc, since from then on any RDTSC raises SIGSEGV.
  InstallHandlers();
  e.exit_message.clear();
  e.exit_kind = GateExit::Returned;
  e.depth = 1;
  ArmTsc();
  // Zero on the first pass; Abort's jump returns here a second time with 1. The frames in between
  // are dropped without running their destructors.
  if (sigsetjmp(e.env, 1) == 0) {
    try {
      call();
    } catch (...) {
      DisarmTsc();
      e.depth = 0;
      throw;
    }
    DisarmTsc();
    e.depth = 0;
    return GateExit::Returned;
  }
  // Aborted: whatever was in flight inside the image is gone.
  DisarmTsc();
  e.depth = 0;
  e.returns.clear();
  e.pending_count = 0;
  // The run ended between lifting a breakpoint and its trace trap, so the HLT is put back here or
  // the breakpoint would be lost.
  if (e.stepping != 0) {
    static const uint8_t kHlt = 0xF4;
    PatchCode(e.stepping, &kHlt, 1);
    e.stepping = 0;
  }
  return e.exit_kind;
}

void TrapEngine::Abort(GateExit why, std::string message) {
  Engine &e = E();
  // With no Enter active, env does not refer to a live frame, so the error is thrown instead of
  // jumped.
  if (e.depth == 0) throw std::logic_error("image mode: abort outside the gate: " + message);
  // Returned is reserved for a call that came back by itself, so an abort given that value is
  // reported as Fatal.
  e.exit_kind = why == GateExit::Returned ? GateExit::Fatal : why;
  e.exit_message = std::move(message);
  siglongjmp(e.env, 1);
}

bool TrapEngine::InGate() { return E().depth > 0; }

// The text of the last Abort; the next outermost Enter clears it.
const std::string &TrapEngine::ExitMessage() { return E().exit_message; }

// --- Breakpoints ----------------------------------------------------------------------------

void TrapEngine::AddBreakpoint(uint64_t address, std::function<bool(GuestRegs &)> on_entry,
                               std::function<void(GuestRegs &, const GuestRegs &)> on_return) {
  Engine &e = E();
  if (FindCode(address) == nullptr)
    throw std::runtime_error(fmt::format("image mode: breakpoint {:#x} is not in image code", address));
  // Both kinds of trap place an HLT, and a second one would save that HLT as the original byte.
  if (e.breakpoints.count(address) != 0 || e.site_at.count(address) != 0)
    throw std::runtime_error(fmt::format("image mode: {:#x} already carries a trap", address));
  Breakpoint bp;
  bp.original = *reinterpret_cast<const uint8_t *>(address);
  bp.on_entry = std::move(on_entry);
  bp.on_return = std::move(on_return);
  static const uint8_t kHlt = 0xF4;
  if (!PatchCode(address, &kHlt, 1))
    throw std::runtime_error(fmt::format("image mode: cannot set a breakpoint at {:#x}", address));
  e.breakpoints.emplace(address, std::move(bp));
  decode::Flush();
}

// A call in flight still returns through the stub to its caller, but its on_return no longer runs.
void TrapEngine::RemoveBreakpoint(uint64_t address) {
  Engine &e = E();
  auto it = e.breakpoints.find(address);
  if (it == e.breakpoints.end()) return;
  PatchCode(address, &it->second.original, 1);
  e.breakpoints.erase(it);
  decode::Flush();
}

// --- Interrupts and counters ----------------------------------------------------------------

void TrapEngine::RequestInterrupt(void (*handler)(void *), void *context) {
  // Only queues: the handler runs when the trap being handled has finished its instruction, or
  // otherwise at the next emulated instruction.
  Engine &e = E();
  // A full queue ends the run, so this path needs an active gate; outside one, Abort throws.
  if (e.pending_count == std::size(e.pending))
    Abort(GateExit::Fatal, "image mode: more than 16 interrupts pending at one trap");
  e.pending[e.pending_count++] = {handler, context};
}

TrapCounts TrapEngine::Counts() { return E().counts; }
void TrapEngine::ResetCounts() { E().counts = {}; }

}  // namespace sim::image
