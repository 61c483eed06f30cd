#include "Trace/FunctionSpans.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "Trace/Trace.h"

namespace sim::function_spans {

namespace {

// A named function: its address and its span's name and category, kept for the run.
struct Named {
  const void *fn = nullptr;  // nullptr: a free slot
  TraceKeptText name = "";
  TraceKeptText category = "";
};

// Every instrumented driver function passes through the hooks, named or not, and only a
// handful are named: an open-addressed table of them, with room to spare, answers most calls
// with one probe of a free slot.
constexpr size_t kSlots = 256;
std::array<Named, kSlots> g_named;
size_t g_count = 0;

Trace *g_trace = nullptr;

__attribute__((no_instrument_function)) size_t Home(const void *fn) {
  // Functions are a few bytes apart and aligned: the address multiplied out spreads them.
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(fn) * 0x9E3779B97F4A7C15ULL) >> 56) % kSlots;
}

__attribute__((no_instrument_function)) const Named *Lookup(const void *fn) {
  for (size_t i = Home(fn);; i = (i + 1) % kSlots) {
    const Named &slot = g_named[i];
    if (slot.fn == fn) return &slot;
    if (slot.fn == nullptr) return nullptr;
  }
}

}  // namespace

void Name(const void *fn, std::string name, std::string category) {
  size_t i = Home(fn);
  while (g_named[i].fn != nullptr && g_named[i].fn != fn) i = (i + 1) % kSlots;
  if (g_named[i].fn == nullptr) {
    // Half full at most, so a miss always ends at a free slot soon.
    if (g_count + 1 > kSlots / 2) throw std::length_error("function_spans::Name: too many named functions");
    ++g_count;
  }
  g_named[i] = {fn, TraceKeptText::Of(name), TraceKeptText::Of(category)};
}

void Attach(Trace *trace) { g_trace = trace; }

}  // namespace sim::function_spans

// Called by every instrumented driver function on entry and on return.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *) {
  using namespace sim::function_spans;
  // A boot without the trace keeps no timeline.
  if (g_trace == nullptr || !g_trace->Enabled()) return;
  if (const Named *named = Lookup(fn)) g_trace->BeginKeptSpan(named->name, named->category, false);
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *fn, void *) {
  using namespace sim::function_spans;
  if (g_trace == nullptr || !g_trace->Enabled()) return;
  if (Lookup(fn) != nullptr) g_trace->EndSpan();
}
