#include "DriverLink/ModuleState.h"

#include <vector>

// Bounds of the section, provided by the linker when any object of the driver defines module
// state; weak so that an executable without the driver links too.
extern "C" {
extern char __start_edid_modstate[] __attribute__((weak));
extern char __stop_edid_modstate[] __attribute__((weak));
}

namespace sim::module_state {

namespace {

std::vector<unsigned char> &Snapshot() {
  static std::vector<unsigned char> snapshot;
  static bool taken = false;
  if (!taken) {
    // Taken before the first load: no driver code has run, so these are the load-time values.
    taken = true;
    snapshot.assign(__start_edid_modstate, __start_edid_modstate + Size());
  }
  return snapshot;
}

// Byte copy that the compiler may not turn into a library call: under AddressSanitizer the
// section may hold padding between objects that an intercepted memcpy would refuse to touch.
__attribute__((no_sanitize_address)) void CopyBytes(char *dst, const unsigned char *src, size_t n) {
  volatile char *d = dst;
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(src[i]);
}

}  // namespace

size_t Size() {
  if (__start_edid_modstate == nullptr || __stop_edid_modstate == nullptr) return 0;
  return static_cast<size_t>(__stop_edid_modstate - __start_edid_modstate);
}

void Restore() {
  const auto &snap = Snapshot();
  if (snap.empty()) return;
  CopyBytes(__start_edid_modstate, snap.data(), snap.size());
}

const void *Begin() { return Size() == 0 ? nullptr : __start_edid_modstate; }

bool Contains(const void *address) {
  const char *p = static_cast<const char *>(address);
  return Size() != 0 && p >= __start_edid_modstate && p < __stop_edid_modstate;
}

}  // namespace sim::module_state
