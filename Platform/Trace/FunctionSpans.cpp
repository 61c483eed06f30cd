#include "Trace/FunctionSpans.h"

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

}  // namespace

void Name(const void *fn, std::string name, std::string category) {
  Functions()[fn] = Named{std::move(name), std::move(category)};
}

void Attach(Trace *trace) { g_trace = trace; }

}  // namespace sim::function_spans

// Called by every instrumented driver function on entry and on return.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *) {
  using namespace sim::function_spans;
  if (g_trace == nullptr) return;
  auto it = Functions().find(fn);
  if (it != Functions().end()) g_trace->BeginSpan(it->second.name, it->second.category, false);
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *fn, void *) {
  using namespace sim::function_spans;
  if (g_trace == nullptr) return;
  if (Functions().contains(fn)) g_trace->EndSpan();
}
