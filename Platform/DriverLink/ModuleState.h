// Fresh driver state for every simulated image load, without a new process. The host build
// keeps every writable object of the driver in the section "edid_modstate"; the first load
// takes a snapshot of it (the load-time values) and every load starts from that snapshot.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim::module_state {

// Bytes of writable driver state in this executable (0 when no driver is linked).
size_t Size();
// Put every module variable back to its load-time value.
void Restore();
// True when Address lies inside the module state section.
bool Contains(const void *address);
// First byte of the section (NULL when no driver is linked): with Size(), the range a runtime
// image's variables occupy.
const void *Begin();

}  // namespace sim::module_state
