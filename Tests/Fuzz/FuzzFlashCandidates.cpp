#include <vector>

#include "Board/BoardFile.h"
#include "FuzzBootOutcome.h"
#include "FuzzHarness.h"
#include "FuzzReader.h"
#include "Guids.h"

namespace fuzz {

namespace {

// A 7-series PCH with a W25Q64 behind a valid descriptor: a SPI candidate can identify, a
// parallel one finds nothing in the flash window. The PCDs come from the input.
const sim::BoardConfig &Base() {
  static const sim::BoardConfig board = sim::ReadBoardText(R"toml(
[spi]
pch = "7-series"
[spi_flash]
jedec_id = "EF4017"
size = 0x800000
[spi_flash.descriptor]
vscc = [[0x001740EF, 0x20052005]]
)toml", "fuzz.toml");
  return board;
}

}  // namespace

int FuzzFlashCandidates(const uint8_t *data, size_t size) {
  Reader in{data, size};
  sim::BoardConfig board = Base();
  auto &tokens = board.firmware_data.pcd.tokens;
  const uint8_t head = in.Byte();
  sim::PcdTokenConfig hint;
  hint.token = 40;
  hint.value = head & 0x80 ? in.Byte() : 0;
  tokens.push_back(hint);
  const unsigned candidates = 1 + (head & 7);
  for (unsigned i = 0; i < candidates && in.size != 0; ++i) {
    const uint64_t token = 1 + in.Byte();
    sim::PcdTokenConfig entry;
    entry.space = gFlashDeviceTokenSpaceGuid;
    entry.token = token;
    entry.type = sim::PcdType::Ptr;
    entry.bytes = in.Piece(in.Byte() % 40);
    entry.max_size = entry.bytes.size();
    sim::PcdTokenConfig command = entry;
    command.space = gFlashCommandTokenSpaceGuid;
    command.bytes = in.Piece(in.Byte() % 72);
    command.max_size = command.bytes.size();
    tokens.push_back(entry);
    if (!(head & 0x40) || i != 0) tokens.push_back(command);  // sometimes an entry without its table
  }
  if (sim::CheckPcdConfig(tokens)) return 0;  // a database no firmware could hold (duplicate token)
  sim::dxesim::BootOptions options;
  options.time_limit_ps = 200'000'000'000ull;  // 200 ms: a stuck controller is waited for in microseconds
  return CheckBoot(sim::dxesim::BootBoard(board, options));
}

}  // namespace fuzz
