// libFuzzer's entry, compiled once per harness with EDID_FUZZ_HARNESS naming it.
#include <cstdlib>

#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (fuzz::EDID_FUZZ_HARNESS(data, size) != 0) std::abort();
  return 0;
}
