#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "Board/BoardFile.h"
#include "BoardText/BoardError.h"
#include "FuzzBootOutcome.h"
#include "FuzzHarness.h"
#include "FuzzReader.h"

namespace fuzz {

// The boot script state block found at the PCD address, as an earlier module left it: its
// table bytes, ScriptLength, the space reserved, Sealed and SmmOwned from the input; then
// ready-to-lock and an S3 resume. The driver seals what it finds (or leaves it), saves the lock
// boxes and ends Resident with no diagnostics.
int FuzzBootScriptState(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.Byte();
  const uint32_t script_length = in.U32() % 0x2000;
  const uint32_t table_space = in.U32() % 0x4000;
  const uint8_t sealed = in.Byte();
  const uint8_t smm_owned = in.Byte();
  std::string hex;
  for (uint8_t b : in.Piece(in.size)) hex += fmt::format("{:02X}", b);
  std::string text = "[spi_flash]\nfitted = false\n[boot_script.state]\n";
  if (!hex.empty()) text += fmt::format("table = \"{}\"\n", hex);
  if (flags & 1) text += fmt::format("script_length = {}\n", script_length);
  if ((flags & 2) && !hex.empty()) text += fmt::format("table_space = {}\n", table_space);
  text += fmt::format("sealed = {}\nsmm_owned = {}\n", sealed, smm_owned);
  if (flags & 4) text += "[smm]\nin_smm = true\n";
  if (flags & 8) text += "[[scenario]]\naction = \"install-protocol\"\nguid = \"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL\"\n";
  if (flags & 16) text += "[[scenario]]\naction = \"s3-resume\"\n";
  sim::BoardConfig board;
  try {
    board = sim::ReadBoardText(text, "fuzz.toml");
  } catch (const sim::BoardError &) {
    return 0;
  }
  return CheckBoot(sim::dxesim::BootBoard(board));
}

}  // namespace fuzz
