#include <stdexcept>
#include <string_view>

#include "Board/BoardFile.h"
#include "BoardText/BoardError.h"
#include "FuzzBootOutcome.h"
#include "FuzzHarness.h"

namespace fuzz {

// A board the reader accepts must build a machine and boot to a verdict: no exception escapes
// the boot, whatever the board makes the platform do. A board may make a boot hang on purpose
// (time steps past the bound), and may make the driver fail an expectation; neither is a fault.
int FuzzBoardBoot(const uint8_t *data, size_t size) {
  sim::BoardConfig board;
  try {
    board = sim::ReadBoardText(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.toml");
  } catch (const sim::BoardError &) {
    return 0;
  } catch (const std::runtime_error &) {
    return 0;
  }
  sim::dxesim::BootOptions options;
  options.time_limit_ps = 200'000'000'000ull;
  options.calls_without_time_limit = 100'000;
  try {
    const sim::dxesim::BootResult r = sim::dxesim::BootBoard(board, options);
    if (!r.hung && r.state != sim::Lifecycle::Resident && !StoppedAtABogusAddress(r)) return 1;
  } catch (const std::invalid_argument &) {
    return 0;  // the machine refused a board the reader let through (noted by the harness's corpus)
  }
  return 0;
}

}  // namespace fuzz
