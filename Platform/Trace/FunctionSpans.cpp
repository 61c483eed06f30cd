#include "Trace/FunctionSpans.h"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "Trace/Trace.h"

namespace sim::function_spans {

namespace {

struct Named {
  std::string name;
  std::string category;
};

std::unordered_map<const void *, Named> &Functions() {
  static std::unordered_map<const void *, Named> functions;
  return functions;
}

Trace *g_trace = nullptr;

// Every instrumented driver function passes through the hooks, named or not: a direct-mapped
// cache of the last answer per slot keeps the map out of the common path.
struct CacheSlot {
  const void *fn = nullptr;
  const Named *named = nullptr;  // nullptr: not a named function
};
std::array<CacheSlot, 1024> g_cache;

__attribute__((no_instrument_function)) const Named *Lookup(const void *fn) {
  CacheSlot &slot = g_cache[(reinterpret_cast<uintptr_t>(fn) >> 4) % g_cache.size()];
  if (slot.fn != fn) {
    auto it = Functions().find(fn);
    slot = {fn, it != Functions().end() ? &it->second : nullptr};
  }
  return slot.named;
}

}  // namespace

void Name(const void *fn, std::string name, std::string category) {
  Functions()[fn] = Named{std::move(name), std::move(category)};
  g_cache.fill({});
}

void Attach(Trace *trace) { g_trace = trace; }

}  // namespace sim::function_spans

// Called by every instrumented driver function on entry and on return.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *) {
  using namespace sim::function_spans;
  // A boot without the trace keeps no timeline.
  if (g_trace == nullptr || !g_trace->Enabled()) return;
  if (const Named *named = Lookup(fn)) g_trace->BeginSpan(named->name, named->category, false);
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *fn, void *) {
  using namespace sim::function_spans;
  if (g_trace == nullptr || !g_trace->Enabled()) return;
  if (Lookup(fn) != nullptr) g_trace->EndSpan();
}
