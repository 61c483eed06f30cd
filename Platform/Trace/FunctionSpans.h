// Spans for calls of named driver functions (the library constructors and destructors, the
// module entry, GetEdid), without a line of tracing code in the driver: the host build of the
// driver is compiled with -finstrument-functions, and the hooks below open a span on the
// attached trace when a named function is entered and close it when it returns.
#pragma once
#include <string>

namespace sim {
class Trace;
}

namespace sim::function_spans {

// Every later call of fn becomes a span named name, of the given category.
void Name(const void *fn, std::string name, std::string category);
// The trace that spans go to; nullptr detaches. The machine attaches its trace while it lives.
void Attach(Trace *trace);

}  // namespace sim::function_spans
