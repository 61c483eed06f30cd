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

// Copies that the compiler may not turn into library calls: under AddressSanitizer the section
// may hold padding between objects that an intercepted memcpy would refuse to touch.
__attribute__((no_sanitize_address)) void CopyBytes(char *dst, const char *src, size_t n) {
  volatile char *d = dst;
  const volatile char *s = src;
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

// Words that may alias the driver's objects of any type, as the byte copy may.
using Word = uint64_t __attribute__((may_alias));

// The load-time bytes, held in words so that a restore moves the section eight bytes a step
// (it is aligned for its pointers): byte by byte, its few hundred bytes cost every load some
// 2.7 k instructions.
std::vector<uint64_t> &Snapshot() {
  static std::vector<uint64_t> snapshot;
  static bool taken = false;
  if (!taken) {
    // Taken before the first load: no driver code has run, so these are the load-time values.
    taken = true;
    snapshot.assign((Size() + sizeof(Word) - 1) / sizeof(Word), 0);
    CopyBytes(reinterpret_cast<char *>(snapshot.data()), __start_edid_modstate, Size());
  }
  return snapshot;
}

__attribute__((no_sanitize_address)) void RestoreFrom(const std::vector<uint64_t> &snap) {
  char *const section = __start_edid_modstate;
  const size_t size = Size();
  if (reinterpret_cast<uintptr_t>(section) % alignof(Word) != 0) {
    CopyBytes(section, reinterpret_cast<const char *>(snap.data()), size);
    return;
  }
  volatile Word *d = reinterpret_cast<volatile Word *>(section);
  const Word *s = snap.data();
  const size_t words = size / sizeof(Word);
  for (size_t i = 0; i < words; ++i) d[i] = s[i];
  CopyBytes(section + words * sizeof(Word), reinterpret_cast<const char *>(s + words), size % sizeof(Word));
}

}  // namespace

size_t Size() {
  if (__start_edid_modstate == nullptr || __stop_edid_modstate == nullptr) return 0;
  return static_cast<size_t>(__stop_edid_modstate - __start_edid_modstate);
}

void Restore() {
  const auto &snap = Snapshot();
  if (snap.empty()) return;
  RestoreFrom(snap);
}

const void *Begin() { return Size() == 0 ? nullptr : __start_edid_modstate; }

bool Contains(const void *address) {
  const char *p = static_cast<const char *>(address);
  return Size() != 0 && p >= __start_edid_modstate && p < __stop_edid_modstate;
}

}  // namespace sim::module_state
