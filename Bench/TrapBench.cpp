// What one trapped image instruction costs: the signal, the decode (cached by address), the
// hook call and the return to the image, with a hook table that does nothing. Each iteration
// runs a loop of image code that traps kTraps times inside one gate; per_trap is the time of
// one trap, gate included in the last benchmark only.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "HardwareAccess/Host/HostBusHooks.h"
#include "Image/TrapEngine.h"

namespace {

using sim::image::TrapEngine;

constexpr uint64_t kTraps = 1000;
constexpr uint64_t kMmio = 0xE0000000;  // an MMIO hole (the ECAM window on the default board)

// rdi = port or address, rsi = count.
constexpr uint8_t kPortLoop[] = {0x89, 0xFA,               // mov edx, edi
                                 0xEC,                     // in al, dx
                                 0x48, 0xFF, 0xCE,         // dec rsi
                                 0x75, 0xFA,               // jnz in
                                 0xC3};                    // ret
constexpr uint8_t kMmioLoop[] = {0x8B, 0x07,               // mov eax, [rdi]
                                 0x48, 0xFF, 0xCE,         // dec rsi
                                 0x75, 0xF9,               // jnz mov
                                 0xC3};
constexpr uint8_t kReturn[] = {0xC3};

UINT32 PortRead(VOID *, UINT16, UINT8) { return 0; }
VOID PortWrite(VOID *, UINT16, UINT8, UINT32) {}
UINT64 MemoryRead(VOID *, UINT64, UINT8) { return 0; }
VOID MemoryWrite(VOID *, UINT64, UINT8, UINT64) {}
UINT64 TscRead(VOID *) { return 0; }
VOID Pause(VOID *) {}
UINT64 ReadFlags(VOID *) { return 0x202; }
VOID SetInterruptFlag(VOID *, BOOLEAN) {}
const HOST_BUS_HOOKS kHooks = {nullptr, PortRead, PortWrite, MemoryRead, MemoryWrite,
                               TscRead, Pause,    ReadFlags, SetInterruptFlag};

using Routine = uint64_t (*)(uint64_t, uint64_t);

struct GuestCode {
  Routine port, mmio, ret;
  GuestCode() {
    std::string why = TrapEngine::Unsupported();
    if (!why.empty()) throw std::runtime_error(why);
    TrapEngine::ReserveMmioHoles({{0x10000000, 0x28000000}});
    auto *page = static_cast<uint8_t *>(mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(page, kPortLoop, sizeof kPortLoop);
    std::memcpy(page + 0x40, kMmioLoop, sizeof kMmioLoop);
    std::memcpy(page + 0x80, kReturn, sizeof kReturn);
    mprotect(page, 0x1000, PROT_READ | PROT_EXEC);
    TrapEngine::AddGuestCode(reinterpret_cast<uint64_t>(page), 0x100, nullptr);
    port = reinterpret_cast<Routine>(page);
    mmio = reinterpret_cast<Routine>(page + 0x40);
    ret = reinterpret_cast<Routine>(page + 0x80);
  }
};

const GuestCode &Code() {
  static const GuestCode code;
  return code;
}

void RunTraps(benchmark::State &state, Routine routine, uint64_t target, uint64_t count) {
  const HOST_BUS_HOOKS *previous = gHostBusHooks;
  gHostBusHooks = &kHooks;
  for (auto _ : state) {
    if (TrapEngine::Enter([&] { routine(target, count); }) != sim::image::GateExit::Returned) {
      state.SkipWithError(TrapEngine::ExitMessage().c_str());
      break;
    }
  }
  gHostBusHooks = previous;
  state.counters["per_trap"] = benchmark::Counter(static_cast<double>(count),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TrappedPortRead(benchmark::State &state) { RunTraps(state, Code().port, 0x80, kTraps); }
BENCHMARK(BM_TrappedPortRead)->Unit(benchmark::kMicrosecond);

void BM_TrappedMmioLoad(benchmark::State &state) { RunTraps(state, Code().mmio, kMmio, kTraps); }
BENCHMARK(BM_TrappedMmioLoad)->Unit(benchmark::kMicrosecond);

// The gate alone: arm RDTSC trapping, save the context, call an image RET, disarm.
void BM_GateEnter(benchmark::State &state) {
  Routine ret = Code().ret;
  for (auto _ : state) TrapEngine::Enter([&] { ret(0, 0); });
}
BENCHMARK(BM_GateEnter);

}  // namespace
