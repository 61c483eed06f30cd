#include <cstring>

#include "Board/Machine.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FuzzHarness.h"
#include "Guids.h"
#include "Library/TscFrequencyLib.h"

namespace fuzz {

// data[0] % 17: the entry's size; the rest: its bytes. The driver adopts the first 8 bytes of
// the entry (zero beyond what the entry holds: platform memory is zero-filled), measures nothing
// and stays Resident.
int FuzzTscEntry(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t entry_size = data[0] % 17;
  ++data;
  --size;
  sim::BoardConfig board;
  board.flash.spi_flash.reset();
  sim::Machine m(board);
  auto *block = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(entry_size == 0 ? 1 : entry_size));
  std::memcpy(block, data, size < entry_size ? size : entry_size);
  m.BootServices().PlatformInstallConfigurationTable(&gTscFrequencyTableGuid, block);
  m.Load(_ModuleEntryPoint);
  uint64_t want = 0;
  std::memcpy(&want, block, 8);
  if (mTscFrequency != want) return 1;
  for (const auto *r : m.Ctx().trace.Select("port", "In32"))
    if (*r->U("port") != 0xCFC) return 1;  // the timer was read: a measurement despite the entry
  if (m.State() != sim::Lifecycle::Resident || !m.Ctx().diags.All().empty()) return 1;
  return 0;
}

}  // namespace fuzz
