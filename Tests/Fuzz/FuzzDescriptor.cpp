#include <vector>

#include "Board/BoardFile.h"
#include "FuzzBootOutcome.h"
#include "FuzzHarness.h"

namespace fuzz {

namespace {

// The W25Q64 candidate of flash-spi.toml; the part's first 4 KiB (the descriptor region) come
// from the input, the rest of the part is erased.
const sim::BoardConfig &Base() {
  static const sim::BoardConfig board = sim::ReadBoardText(R"toml(
[spi]
pch = "7-series"
[spi_flash]
jedec_id = "EF4017"
size = 0x800000
[[pcd]]
token = 40
type = "u32"
value = 0
[[pcd]]
space = "gFlashDeviceTokenSpaceGuid"
token = 9
type = "ptr"
bytes = "03000000 EF401700 00000000 1000 0008"
[[pcd]]
space = "gFlashCommandTokenSpaceGuid"
token = 9
type = "ptr"
bytes = "00000000 9F200501 03020BD8 4CEE 0650 00000001 03000000 00000000 00000000 00100000 00000000"
)toml", "fuzz.toml");
  return board;
}

}  // namespace

int FuzzDescriptor(const uint8_t *data, size_t size) {
  constexpr size_t kRegion = 4096;
  sim::BoardConfig board = Base();
  std::vector<uint8_t> region(data, data + (size < kRegion ? size : kRegion));
  board.flash.spi_flash = sim::MakeSpiFlashWithImage({0xEF, 0x40, 0x17}, 0x800000, std::move(region));
  sim::dxesim::BootOptions options;
  options.time_limit_ps = 200'000'000'000ull;
  return CheckBoot(sim::dxesim::BootBoard(board, options));
}

}  // namespace fuzz
