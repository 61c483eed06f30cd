// The trap engine on real machine code (GuestRoutines.*) placed as image code below 4 GiB: every
// trapped instruction must make the same hook calls, with the same widths, as the host back end
// would, and leave the registers as the CPU would.
#include "Image/TrapEngine.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>
#include <x86intrin.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "CaseName.h"
#include "GuestRoutines.h"
#include "HardwareAccess/Host/HostBusHooks.h"

namespace {

using sim::image::GateExit;
using sim::image::GuestRegs;
using sim::image::TrapEngine;

// Runs small machine code routines through TrapEngine::Enter and compares what the engine does
// with what the processor and the bus hooks should see. The routines are copied once per process
// to a page just under the arena limit, and the engine reserves the MMIO holes and rewrites
// certain instructions there. The fixture then points gHostBusHooks at a recorder for each test
// and clears the engine's process-wide counts. Run() calls a routine inside a gate and leaves the
// way it ended in exit_, which tests read along with ExitMessage().
constexpr uint64_t kArenaBase = 0x10000000;
constexpr uint64_t kArenaLimit = 0x28000000;
// The page is 0x27FFF000 to 0x27FFFFFF, so a RIP-relative load can reach past 0x28000000 into a
// hole, as the LoadRipRelative case does at 0x28000010.
constexpr uint64_t kCodeBase = kArenaLimit - 0x1000;  // the hole above starts on the next page
constexpr uint64_t kMmio = 0xE0000000;

// Turns a routine's address in the test binary into its address in the placed copy: one 0x40 bytes
// after guest_begin runs at 0x27FFF040. Routines must be called through this, since the engine
// knows the copy and not the original.
uint64_t G(const uint8_t *routine) { return kCodeBase + static_cast<uint64_t>(routine - guest_begin); }

// Names the routine that starts at or below the address, plus the offset into it; with routines at
// 0x27FFF000 and 0x27FFF010, address 0x27FFF012 is the second one "+0x2". The sorted table is
// built on first use. Addresses past the last routine are still counted from it, and those below
// the first give an empty string.
std::string Symbolize(uint64_t address) {
  static const std::vector<std::pair<uint64_t, const char *>> names = [] {
    std::vector<std::pair<uint64_t, const char *>> v;
#define GUEST_NAME(name) v.push_back({G(name), #name});
    GUEST_ROUTINES(GUEST_NAME)
#undef GUEST_NAME
    std::sort(v.begin(), v.end());
    return v;
  }();
  // Finds the first routine starting above the address, so the one before it is the holder, and an
  // exact start gives +0x0. The comparison looks at addresses alone, which is why the null name in
  // the key does no harm.
  auto it = std::upper_bound(names.begin(), names.end(), std::make_pair(address, static_cast<const char *>(nullptr)),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
  if (it == names.begin()) return "";
  --it;
  return fmt::format("{}+{:#x}", it->second, address - it->first);
}

// A hook table that records every call.
struct Recorder {
  std::vector<std::string> calls;
  // Answers port and memory reads alike at any width, leaving the engine to cut it down to the
  // size of the access.
  uint64_t read_value = 0;
  uint64_t tsc = 0;
  // 0x202 is the interrupt flag, bit 9, plus bit 1, which always reads as one.
  uint64_t flags = 0x202;
  std::function<void(uint16_t)> on_port_write;
};
// The hooks ignore their context argument and find the current test's recorder here; it is null
// between tests, so no hook may run then.
Recorder *gRec = nullptr;

UINT32 HookPortRead(VOID *, UINT16 port, UINT8 width) {
  gRec->calls.push_back(fmt::format("PortRead {:#x} {}", port, width));
  return static_cast<UINT32>(gRec->read_value);
}
VOID HookPortWrite(VOID *, UINT16 port, UINT8 width, UINT32 value) {
  gRec->calls.push_back(fmt::format("PortWrite {:#x} {} {:#x}", port, width, value));
  // Runs after the call is recorded, because the callback may abort the gate and never come back.
  if (gRec->on_port_write) gRec->on_port_write(port);
}
UINT64 HookMemoryRead(VOID *, UINT64 address, UINT8 width) {
  gRec->calls.push_back(fmt::format("MemoryRead {:#x} {}", address, width));
  return gRec->read_value;
}
VOID HookMemoryWrite(VOID *, UINT64 address, UINT8 width, UINT64 value) {
  gRec->calls.push_back(fmt::format("MemoryWrite {:#x} {} {:#x}", address, width, value));
}
UINT64 HookTscRead(VOID *) {
  gRec->calls.push_back("TscRead");
  return gRec->tsc;
}
VOID HookPause(VOID *) { gRec->calls.push_back("Pause"); }
UINT64 HookReadFlags(VOID *) {
  gRec->calls.push_back("ReadFlags");
  return gRec->flags;
}
VOID HookSetInterruptFlag(VOID *, BOOLEAN enable) {
  gRec->calls.push_back(fmt::format("SetInterruptFlag {}", enable ? 1 : 0));
}
// Filled by position, so the order must follow the members of HOST_BUS_HOOKS.
const HOST_BUS_HOOKS kHooks = {nullptr,       HookPortRead, HookPortWrite, HookMemoryRead,      HookMemoryWrite,
                               HookTscRead,   HookPause,    HookReadFlags, HookSetInterruptFlag};

// The routines' page, placed once per process (the holes are reserved once, too).
bool gPlaced = false;
// Sites are rewritten once per process, so the counts are kept here for whichever test checks
// them.
sim::image::RewriteCounts gRewritten;

// Returns void because the ASSERT macros need it. They leave this function alone, so SetUp wraps
// the call to stop the test as well.
void PlaceGuestCode() {
  if (gPlaced) return;
  size_t size = static_cast<size_t>(guest_end - guest_begin);
  ASSERT_LE(size, 0x1000u);
  // The address must be exact: the expected RIP-relative address and G() both depend on it. The
  // page starts writable for the copy and turns read-execute before the engine sees it.
  void *p = mmap(reinterpret_cast<void *>(kCodeBase), 0x1000, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(p, reinterpret_cast<void *>(kCodeBase)) << std::strerror(errno);
  std::memcpy(p, guest_begin, size);
  ASSERT_EQ(mprotect(p, 0x1000, PROT_READ | PROT_EXEC), 0);
  TrapEngine::ReserveMmioHoles({{kArenaBase, kArenaLimit}});
  gRewritten = TrapEngine::AddGuestCode(kCodeBase, size, Symbolize);
  // Set after the last step, so a placement that failed halfway is not taken for a finished one.
  gPlaced = true;
}

class TrapEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TrapEngine::Unsupported();
    // A machine without the needed support fails the test instead of skipping it.
    ASSERT_EQ(why, "") << "this machine cannot trap image code: " << why;
    ASSERT_NO_FATAL_FAILURE(PlaceGuestCode());
    gRec = &rec_;
    // The table in force before the test is kept and put back in TearDown, also when a test has
    // changed the pointer itself.
    previous_ = gHostBusHooks;
    gHostBusHooks = &kHooks;
    TrapEngine::ResetCounts();
  }
  void TearDown() override {
    gHostBusHooks = previous_;
    gRec = nullptr;
  }

  // routine(a, b) through the gate; the exit is kept in exit_.
  uint64_t Run(const uint8_t *routine, uint64_t a = 0, uint64_t b = 0) {
    uint64_t result = 0;
    // Host calling convention: a arrives in RDI and b in RSI, and the result comes back in RAX.
    auto fn = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(G(routine));
    // When the gate ends early the assignment never happens, so the result stays 0; check exit_
    // before trusting it.
    exit_ = TrapEngine::Enter([&] { result = fn(a, b); });
    return result;
  }

  Recorder rec_;
  const HOST_BUS_HOOKS *previous_ = nullptr;
  GateExit exit_ = GateExit::Returned;
};

// --- Ports and MMIO: the hook calls and the resulting register ---------------------------------

struct AccessCase {
  const char *name;
  const uint8_t *routine;
  uint64_t a, b;
  uint64_t read_value;  // what the read hook answers (more bits than the access: the engine masks)
  // Compared as a whole and in order, so an access that is split, repeated or missing fails the
  // case.
  std::vector<std::string> calls;
  std::optional<uint64_t> result;  // RAX after the routine, when it returns one
};

// Without this, GoogleTest would show a failing parameter as a dump of its bytes.
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

class TrapAccessTest : public TrapEngineTest, public ::testing::WithParamInterface<AccessCase> {};

// One trap per case: the hook answers with read_value, and the test checks the calls made and, for
// routines that return something, the whole of RAX.
TEST_P(TrapAccessTest, MakesTheHostBackEndsHookCallsAndSetsRegistersAsTheCpu) {
  const AccessCase &c = GetParam();
  rec_.read_value = c.read_value;
  uint64_t result = Run(c.routine, c.a, c.b);
  ASSERT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_EQ(rec_.calls, c.calls);
  if (c.result) {
    EXPECT_EQ(result, *c.result) << fmt::format("{:#x}", result);
  }
}

// An 8-bit read must give 0x80, a 16-bit one 0x8180 and a 32-bit one 0x83828180. Each has its top
// bit set, so a mix-up of sign and zero extension shows.
const uint64_t kR = 0xFFFFFFFF83828180ull;  // read answer: distinct bytes, sign bits set
// Results show both the loaded part and what had to survive around it. LoadIntoAh expects
// 0x1122334455668088: AH took 0x80 while AL kept 0x88. Store32 passes 0x189ABCDEF and must write
// 0x89abcdef, the low four bytes.
INSTANTIATE_TEST_SUITE_P(
    Traps, TrapAccessTest,
    ::testing::Values(
        // IN keeps the rest of RAX for AL/AX and zero-extends EAX.
        AccessCase{"InbDx", g_inb_dx, 0xCFC, 0, kR, {"PortRead 0xcfc 1"}, 0x1122334455667780},
        AccessCase{"InwDx", g_inw_dx, 0xCFE, 0, kR, {"PortRead 0xcfe 2"}, 0x1122334455668180},
        AccessCase{"InlDx", g_inl_dx, 0xCF8, 0, kR, {"PortRead 0xcf8 4"}, 0x83828180},
        AccessCase{"InbImm", g_inb_imm, 0, 0, kR, {"PortRead 0x71 1"}, 0x1122334455667780},
        AccessCase{"InwImm", g_inw_imm, 0, 0, kR, {"PortRead 0x72 2"}, 0x1122334455668180},
        AccessCase{"InlImm", g_inl_imm, 0, 0, kR, {"PortRead 0xfc 4"}, 0x83828180},
        AccessCase{"OutbDx", g_outb_dx, 0x3F8, 0x1122334455667788, 0, {"PortWrite 0x3f8 1 0x88"}, {}},
        AccessCase{"OutwDx", g_outw_dx, 0xCFC, 0x1122334455667788, 0, {"PortWrite 0xcfc 2 0x7788"}, {}},
        AccessCase{"OutlDx", g_outl_dx, 0xCF8, 0x1122334455667788, 0, {"PortWrite 0xcf8 4 0x55667788"}, {}},
        AccessCase{"OutbImm", g_outb_imm, 0, 0xAB, 0, {"PortWrite 0x80 1 0xab"}, {}},
        AccessCase{"OutlImm", g_outl_imm, 0, 0x80000000, 0, {"PortWrite 0x84 4 0x80000000"}, {}},
        // Loads: 8/16-bit destinations keep the upper bits, 32-bit ones zero-extend.
        AccessCase{"Load8", g_ld8, kMmio + 1, 0, kR, {"MemoryRead 0xe0000001 1"}, 0x1122334455667780},
        AccessCase{"Load16", g_ld16, kMmio + 2, 0, kR, {"MemoryRead 0xe0000002 2"}, 0x1122334455668180},
        AccessCase{"Load32", g_ld32, kMmio + 4, 0, kR, {"MemoryRead 0xe0000004 4"}, 0x83828180},
        AccessCase{"LoadZeroExtend8", g_ldzx8, kMmio, 0, kR, {"MemoryRead 0xe0000000 1"}, 0x80},
        AccessCase{"LoadZeroExtend16To64", g_ldzx16q, kMmio, 0, kR, {"MemoryRead 0xe0000000 2"}, 0x8180},
        AccessCase{"LoadSignExtend8To64", g_ldsx8q, kMmio, 0, kR, {"MemoryRead 0xe0000000 1"}, 0xFFFFFFFFFFFFFF80},
        AccessCase{"LoadSignExtend16To32", g_ldsx16l, kMmio, 0, kR, {"MemoryRead 0xe0000000 2"}, 0xFFFF8180},
        AccessCase{"LoadSignExtend32To64", g_ldsxd, kMmio, 0, kR, {"MemoryRead 0xe0000000 4"}, 0xFFFFFFFF83828180},
        AccessCase{"LoadIntoAh", g_ldah, kMmio, 0, kR, {"MemoryRead 0xe0000000 1"}, 0x1122334455668088},
        AccessCase{"LoadBaseIndexScaleDisp", g_ld_sib, kMmio, 3, kR, {"MemoryRead 0xe000001c 4"}, 0x83828180},
        AccessCase{"LoadIntoR9w", g_ld_r9w, kMmio, 0, kR, {"MemoryRead 0xe0000000 2"}, 0x1122334455668180},
        AccessCase{"LoadRipRelative", g_ld_rip, 0, 0, kR, {"MemoryRead 0x28000010 4"}, 0x83828180},
        AccessCase{"Store8", g_st8, kMmio, 0x1234, 0, {"MemoryWrite 0xe0000000 1 0x34"}, {}},
        AccessCase{"Store16", g_st16, kMmio, 0xAB1234, 0, {"MemoryWrite 0xe0000000 2 0x1234"}, {}},
        AccessCase{"Store32", g_st32, kMmio + 8, 0x189ABCDEF, 0, {"MemoryWrite 0xe0000008 4 0x89abcdef"}, {}},
        AccessCase{"Store8Immediate", g_st8imm, kMmio, 0, 0, {"MemoryWrite 0xe0000000 1 0x5a"}, {}},
        AccessCase{"Store16Immediate", g_st16imm, kMmio, 0, 0, {"MemoryWrite 0xe0000002 2 0x1234"}, {}},
        AccessCase{"Store32SignedImmediate", g_st32imm, kMmio, 0, 0, {"MemoryWrite 0xe0000000 4 0xfffffffe"}, {}},
        AccessCase{"StoreFromAh", g_stah, kMmio, 0xBEEF, 0, {"MemoryWrite 0xe0000000 1 0xbe"}, {}},
        // A hole far from the others: the flash window's top.
        AccessCase{"LoadFlashTop", g_ld32, 0xFFFFFFF0, 0, kR, {"MemoryRead 0xfffffff0 4"}, 0x83828180}),
    [](const auto &info) { return CaseName(info.param.name); });

TEST_F(TrapEngineTest, CountsTrapsByKind) {
  Run(g_inb_dx, 0x80);
  Run(g_outb_imm, 0, 1);
  Run(g_ld8, kMmio);
  Run(g_st8, kMmio, 1);
  Run(g_st8, kMmio, 1);
  sim::image::TrapCounts n = TrapEngine::Counts();
  EXPECT_EQ(n.port_in, 1u);
  EXPECT_EQ(n.port_out, 1u);
  EXPECT_EQ(n.mmio_read, 1u);
  EXPECT_EQ(n.mmio_write, 2u);
  EXPECT_EQ(n.Total(), 5u);
}

TEST_F(TrapEngineTest, UnboundBusFloatsAsTheHostBackEnd) {
  // With no table bound, reads give all ones (0xFF in AL, 0xFFFFFFFF in EAX), and the flags hold
  // nothing but the fixed bit 1.
  gHostBusHooks = nullptr;
  EXPECT_EQ(Run(g_inb_dx, 0x80), 0x11223344556677FFu);
  EXPECT_EQ(Run(g_ld32, kMmio), 0xFFFFFFFFu);
  EXPECT_EQ(Run(g_pushf), 0x2u);
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
}

// --- Processor instructions ------------------------------------------------------------------

TEST_F(TrapEngineTest, RdtscAnswersTheVirtualTscInEdxEax) {
  rec_.tsc = 0x123456789ABCDEF0;
  // The routine stores both registers at full 64-bit width, so stale upper halves would be seen.
  uint64_t out[2] = {};
  Run(g_rdtsc, reinterpret_cast<uint64_t>(out));
  ASSERT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_EQ(out[0], 0x12345678u);  // RDX: upper half cleared
  EXPECT_EQ(out[1], 0x9ABCDEF0u);  // RAX
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"TscRead"});
  EXPECT_EQ(TrapEngine::Counts().rdtsc, 1u);
}

TEST_F(TrapEngineTest, CliStiAndPushfqSeeTheModelsInterruptFlag) {
  Run(g_cli);
  // The recorder only notes SetInterruptFlag and does not act on it, so the test changes the flags
  // value by hand to stand for a model that obeyed.
  rec_.flags = 0x2;
  EXPECT_EQ(Run(g_pushf), 0x2u);  // the host's own IF (set in user mode) never shows
  Run(g_sti);
  rec_.flags = 0x202;
  EXPECT_EQ(Run(g_pushf), 0x202u);
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"SetInterruptFlag 0", "ReadFlags", "SetInterruptFlag 1",
                                                  "ReadFlags"}));
  sim::image::TrapCounts n = TrapEngine::Counts();
  EXPECT_EQ(n.cli, 1u);
  EXPECT_EQ(n.sti, 1u);
  EXPECT_EQ(n.pushf, 2u);
}

TEST_F(TrapEngineTest, EveryPauseIsChargedOnce) {
  Run(g_pause);
  Run(g_pause_loop, 5);
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  // One from the single PAUSE and five from the loop make six.
  EXPECT_EQ(rec_.calls, std::vector<std::string>(6, "Pause"));
  EXPECT_EQ(TrapEngine::Counts().pause, 6u);
}

// PUSHF, PAUSE and POPF raise no fault in user mode, so they would slip past the engine; a HLT
// (0xF4) in their place is privileged and does fault. PAUSE is F3 90, and replacing its first byte
// leaves 90, a NOP, behind. The counts add up as 1 + 2 + 1 = 4.
TEST_F(TrapEngineTest, RewritesPushfPauseAndPopfSitesAtLoad) {
  EXPECT_EQ(gRewritten.pushf, 1u);
  EXPECT_EQ(gRewritten.pause, 2u);
  EXPECT_EQ(gRewritten.popf, 1u);
  EXPECT_EQ(TrapEngine::Rewritten().Total(), 4u);
  const uint8_t *pushf = reinterpret_cast<const uint8_t *>(G(g_pushf));
  const uint8_t *pause = reinterpret_cast<const uint8_t *>(G(g_pause));
  EXPECT_EQ(pushf[0], 0xF4);
  EXPECT_EQ(pause[0], 0xF4);
  EXPECT_EQ(pause[1], 0x90);
}

// --- Fatal traps -----------------------------------------------------------------------------

alignas(4096) const uint8_t kNotCode[4096] = {0xC3};  // a RET, on a page without execute

struct FatalCase {
  const char *name;
  const uint8_t *routine;
  uint64_t a;
  // Fragments and not the full text, since a message also holds addresses that move when a routine
  // changes.
  std::vector<std::string> parts;  // each must appear in the diagnostic
};

void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

class TrapFatalTest : public TrapEngineTest, public ::testing::WithParamInterface<FatalCase> {};

// A fatal trap must unwind the gate completely: the diagnostic stays readable, InGate() is false
// and the next Run works as usual. The mask 0xFF00 picks AH, a byte that IN to AL must leave at
// 0x77.
TEST_P(TrapFatalTest, StopsTheGateWithADiagnostic) {
  const FatalCase &c = GetParam();
  Run(c.routine, c.a);
  EXPECT_EQ(exit_, GateExit::Fatal);
  EXPECT_FALSE(TrapEngine::InGate());
  for (const std::string &part : c.parts) {
    EXPECT_NE(TrapEngine::ExitMessage().find(part), std::string::npos)
        << "missing \"" << part << "\" in: " << TrapEngine::ExitMessage();
  }
  EXPECT_EQ(Run(g_inb_dx, 0x80) & 0xFF00, 0x7700u) << "the engine works after a fatal trap";
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
}

// The offset in each message is that of the faulting instruction, not the routine's start:
// g_ud2+0x1 is its second byte. PlainHlt matters because the engine plants HLTs itself and must
// tell its own sites from one that was in the code all along.
INSTANTIATE_TEST_SUITE_P(
    Traps, TrapFatalTest,
    ::testing::Values(
        FatalCase{"InvalidOpcode", g_ud2, 0, {"ud2 at g_ud2+0x1 (0x", "SIGILL"}},
        FatalCase{"WriteAbove4GiB", g_above4g, 0, {"mov byte ptr [rax], 0x01 at g_above4g+0xa", "write of 0x100000000 above 4 GiB"}},
        FatalCase{"NullPage", g_ld8, 0x100, {"at g_ld8+0xa", "read of 0x100 in the null page"}},
        FatalCase{"WriteToImageCode", g_selfwrite, 0, {"at g_selfwrite+0x7", "to protected memory"}},
        FatalCase{"Int3", g_int3, 0, {"int3 at g_int3+0x0", "SIGTRAP"}},
        FatalCase{"DivideByZero", g_div0, 0, {"div ecx at g_div0+0x9", "SIGFPE"}},
        FatalCase{"PlainHlt", g_hlt, 0, {"hlt at g_hlt+0x0", "HLT outside a rewritten site"}},
        FatalCase{"Mmio64Bit", g_ld64, kMmio, {"mov rax, [rdi] at g_ld64+0x0", "64-bit MMIO"}},
        FatalCase{"MmioReadModifyWrite", g_or8, kMmio, {"or byte ptr [rdi], 0x01", "not a plain load or store"}},
        FatalCase{"Popf", g_popf, 0, {"popfq at g_popf+0x5", "POPFQ"}},
        FatalCase{"JumpToData", g_jump, reinterpret_cast<uint64_t>(kNotCode), {"non-executable address"}}),
    [](const auto &info) { return CaseName(info.param.name); });

// --- Gates -----------------------------------------------------------------------------------

struct HostCallState {
  // Goes up when the nested Enter returns normally, so an abort that skips the rest of the host
  // function leaves it unchanged.
  int reached_after_inner = 0;
  GateExit inner = GateExit::Returned;
};
// Global because the image calls the host function with a single integer argument, which is
// already taken by the port.
HostCallState gHost;

// Host code called by the image, which opens a second gate inside the first and writes 0x55 to the
// port. The image is handed its real address and not one from G(), since it is not part of the
// placed page.
uint64_t HostEntersTheImageAgain(uint64_t port) {
  auto fn = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(G(g_outb_dx));
  gHost.inner = TrapEngine::Enter([&] { fn(port, 0x55); });
  ++gHost.reached_after_inner;
  return 0;
}

TEST_F(TrapEngineTest, AbortFromAHookReturnsToTheOutermostGate) {
  // Port 0x99 triggers the abort, and other ports pass, so the same callback serves the normal run
  // and the aborted one.
  rec_.on_port_write = [](uint16_t port) {
    if (port == 0x99) TrapEngine::Abort(GateExit::Hang, "virtual-time bound passed");
  };
  gHost = {};
  // g_call calls the function given as b with a as its argument. Port 0x80 lets both gates finish,
  // which brings the counter to 1 and proves the path works before the abort is tried.
  Run(g_call, 0x80, reinterpret_cast<uint64_t>(&HostEntersTheImageAgain));
  EXPECT_EQ(exit_, GateExit::Returned);
  EXPECT_EQ(gHost.reached_after_inner, 1);

  // The hook runs two gates deep. Abort must leave both at once, so the outer Enter reports Hang
  // and the counter stays at 1.
  Run(g_call, 0x99, reinterpret_cast<uint64_t>(&HostEntersTheImageAgain));
  EXPECT_EQ(exit_, GateExit::Hang);
  EXPECT_EQ(TrapEngine::ExitMessage(), "virtual-time bound passed");
  EXPECT_EQ(gHost.reached_after_inner, 1) << "nothing after the inner gate runs";
  EXPECT_FALSE(TrapEngine::InGate());
  // With no gate to unwind to, Abort reports misuse by throwing.
  EXPECT_THROW(TrapEngine::Abort(GateExit::Hang, "outside"), std::logic_error);
}

// Host code that runs RDTSC while the image's gate is open. It stores the TSC value, whether the
// monotonic clock did not run backwards around it, and whether the gate was open, in three slots
// that the caller provides.
uint64_t HostReadsTheClock(uint64_t out) {
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  uint64_t tsc = __rdtsc();
  clock_gettime(CLOCK_MONOTONIC, &b);
  auto *o = reinterpret_cast<uint64_t *>(out);
  o[0] = tsc;
  o[1] = (b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec)) ? 1 : 0;
  o[2] = TrapEngine::InGate() ? 1 : 0;
  return 0;
}

TEST_F(TrapEngineTest, SimulatorCodeCalledByTheImageReadsTheRealTsc) {
  uint64_t out[3] = {};
  Run(g_call, reinterpret_cast<uint64_t>(out), reinterpret_cast<uint64_t>(&HostReadsTheClock));
  ASSERT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_NE(out[0], 0u);
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(out[2], 1u);
  // At least one and not exactly one, because clock_gettime may run RDTSC itself on Linux.
  EXPECT_GE(TrapEngine::Counts().host_rdtsc, 1u);
  EXPECT_TRUE(rec_.calls.empty()) << "a host RDTSC never reaches the model";
}

// Reads a hole from host code; volatile keeps the compiler from dropping the load.
uint64_t HostTouchesAHole(uint64_t) { return *reinterpret_cast<volatile uint8_t *>(kMmio + 0x40); }

// The same address would be answered by a hook if image code read it. Coming from host code it is
// a bug in the simulator, so the engine must stop with a diagnostic and leave the bus untouched.
TEST_F(TrapEngineTest, FaultInSimulatorCodeCalledByTheImageStopsTheBoot) {
  Run(g_call, 0, reinterpret_cast<uint64_t>(&HostTouchesAHole));
  EXPECT_EQ(exit_, GateExit::Fatal);
  EXPECT_NE(TrapEngine::ExitMessage().find("fault in simulator code called by the image"), std::string::npos)
      << TrapEngine::ExitMessage();
  EXPECT_NE(TrapEngine::ExitMessage().find("0xe0000040"), std::string::npos) << TrapEngine::ExitMessage();
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(TrapEngineTest, AFaultOutsideEveryGateStillCrashes) {
  Run(g_inb_dx, 0x80);  // the engine's handlers are in place
  ASSERT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  // Runs in a child process, which must die of SIGSEGV: outside a gate, the engine's handler may
  // not swallow a fault or treat it as a trap.
  EXPECT_EXIT(HostTouchesAHole(0), ::testing::KilledBySignal(SIGSEGV), "");
}

// --- Breakpoints -----------------------------------------------------------------------------

TEST_F(TrapEngineTest, BreakpointSeesEntryAndReturnAndTheFunctionRuns) {
  std::vector<std::string> seen;
  // The callbacks refer to the local variable seen, so the breakpoint must be removed before this
  // test ends. The entry callback returns true to let the function run; the return callback also
  // gets the registers as they were on entry, since RCX may have changed by then.
  TrapEngine::AddBreakpoint(
      G(g_bp_target),
      [&](GuestRegs &r) {
        seen.push_back(fmt::format("entry {:#x} {:#x}", r.rcx, r.rdx));
        return true;
      },
      [&](GuestRegs &r, const GuestRegs &entry) {
        seen.push_back(fmt::format("return {:#x} from {:#x}", r.rax, entry.rcx));
      });
  // The target adds its two arguments, 0x10 + 0x20 = 0x30, and the caller adds one more, giving
  // 0x31.
  EXPECT_EQ(Run(g_bp_caller, 0x10, 0x20), 0x31u);
  EXPECT_EQ(Run(g_bp_caller, 0x100, 0x200), 0x301u) << "the breakpoint is back after the first hit";
  TrapEngine::RemoveBreakpoint(G(g_bp_target));
  // With the breakpoint gone the result is still right, 1 + 2 + 1 = 4, and nothing is added to
  // seen or to the count.
  EXPECT_EQ(Run(g_bp_caller, 1, 2), 4u);
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  TrapEngine::AddBreakpoint(
      G(g_bp_target),
      [](GuestRegs &r) {
        r.rdx = 0x1000;  // the function runs with the argument the callback put in
        return true;
      },
      nullptr);
  // The callback's RDX replaces the 2, so the sum is 1 + 0x1000 + 1 = 0x1002.
  EXPECT_EQ(Run(g_bp_caller, 1, 2), 0x1002u);
  TrapEngine::RemoveBreakpoint(G(g_bp_target));
  EXPECT_EQ(seen, (std::vector<std::string>{"entry 0x10 0x20", "return 0x30 from 0x10", "entry 0x100 0x200",
                                            "return 0x300 from 0x100"}));
  // Two hits on the first breakpoint and one on the second; the run between them had none.
  EXPECT_EQ(TrapEngine::Counts().breakpoint, 3u);
  EXPECT_EQ(*reinterpret_cast<const uint8_t *>(G(g_bp_target)), 0x48) << "original byte restored";
}

TEST_F(TrapEngineTest, BreakpointCanSkipTheFunctionWithAStatus) {
  bool returned = false;
  TrapEngine::AddBreakpoint(
      G(g_bp_target),
      [](GuestRegs &r) {
        r.rax = 0x8000000000000003;  // a failure status instead of running the function
        // Returning false skips the function, and its caller goes on with the RAX set here. The
        // caller still adds one, hence the 4 at the end of the result, and the return callback is
        // not called.
        return false;
      },
      [&](GuestRegs &, const GuestRegs &) { returned = true; });
  uint64_t result = Run(g_bp_caller, 1, 2);
  TrapEngine::RemoveBreakpoint(G(g_bp_target));
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_EQ(result, 0x8000000000000004u);
  EXPECT_FALSE(returned);
}

// --- Interrupt redirect ----------------------------------------------------------------------

struct InterruptState {
  int calls = 0;
  bool in_gate = false;
  uint64_t nested = 0;
  // Starts as Fatal so that a nested gate that never ran cannot pass for one that returned.
  GateExit nested_exit = GateExit::Fatal;
};
InterruptState gInterrupt;

// The redirected handler. It enters image code again through a nested gate, as a timer notify
// calling into the driver would, and records what it saw through the context pointer given to
// RequestInterrupt.
void OnInterrupt(void *context) {
  auto *s = static_cast<InterruptState *>(context);
  ++s->calls;
  s->in_gate = TrapEngine::InGate();
  auto fn = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(G(g_inb_dx));
  s->nested_exit = TrapEngine::Enter([&] { s->nested = fn(0x61, 0); });  // image code again
  // Comes last, right before control goes back to the interrupted routine, so whatever it leaves
  // in the registers must not reach g_regs.
  clobber_all();
}

TEST_F(TrapEngineTest, InterruptRedirectRunsTheHandlerAndPreservesEveryRegister) {
  // The buffer holds 16 register slots from 0, the carry flag at 0x80, the XMM values to load at
  // 0x200 and those stored back at 0x300. Sixteen registers of 16 bytes make up 0x100 bytes each
  // way.
  alignas(16) uint8_t buffer[0x400] = {};
  // Multiplying by 7 gives each of the 256 byte values exactly once, so two swapped XMM registers
  // could not go unnoticed.
  for (size_t i = 0x200; i < 0x300; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  gInterrupt = {};
  rec_.on_port_write = [](uint16_t port) {
    // Asked for from inside a port write, so the handler cuts in while g_regs has its values
    // loaded.
    if (port == 0x80) TrapEngine::RequestInterrupt(OnInterrupt, &gInterrupt);
  };
  rec_.read_value = 0x42;
  Run(g_regs, reinterpret_cast<uint64_t>(buffer));
  ASSERT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_EQ(gInterrupt.calls, 1);
  EXPECT_TRUE(gInterrupt.in_gate);
  EXPECT_EQ(gInterrupt.nested_exit, GateExit::Returned);
  EXPECT_EQ(gInterrupt.nested & 0xFF, 0x42u);
  EXPECT_EQ(TrapEngine::Counts().interrupts, 1u);

  uint64_t regs[16];
  std::memcpy(regs, buffer, sizeof regs);
  const char *names[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rbp", "rdi", "-",
                           "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  for (int i = 0; i < 16; ++i) {
    if (i == 7) continue;
    // Each slot holds its own number, r8 being 0xA000000000000008, so a mix-up names the register
    // it came from. Slot 6, RDI, holds the buffer pointer that the routine was called with, and
    // slot 7 has nothing to compare.
    uint64_t expected = i == 6 ? reinterpret_cast<uint64_t>(buffer) : 0xA000000000000000ull + i;
    EXPECT_EQ(regs[i], expected) << names[i];
  }
  EXPECT_EQ(buffer[0x80], 1) << "carry flag";
  EXPECT_EQ(std::memcmp(buffer + 0x300, buffer + 0x200, 0x100), 0) << "xmm0-15";
}

void HangInInterrupt(void *) { TrapEngine::Abort(GateExit::Hang, "hang in a timer notify"); }

TEST_F(TrapEngineTest, AbortFromAnInterruptHandlerEndsTheOutermostGate) {
  // The port write sits inside the nested gate, so the abort in the handler has to cross the
  // interrupt redirect and both gates.
  rec_.on_port_write = [](uint16_t) { TrapEngine::RequestInterrupt(HangInInterrupt, nullptr); };
  Run(g_call, 0x80, reinterpret_cast<uint64_t>(&HostEntersTheImageAgain));
  EXPECT_EQ(exit_, GateExit::Hang);
  EXPECT_EQ(TrapEngine::ExitMessage(), "hang in a timer notify");
  rec_.on_port_write = nullptr;
  // An interrupt request left over from the aborted run would call HangInInterrupt again here and
  // turn the exit into a Hang.
  EXPECT_EQ(Run(g_inb_dx, 0x80) & 0xFF00, 0x7700u);
  EXPECT_EQ(exit_, GateExit::Returned) << TrapEngine::ExitMessage();
}

}  // namespace
