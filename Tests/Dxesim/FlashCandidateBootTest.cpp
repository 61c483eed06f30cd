// A board that describes its flash candidates by fields boots exactly as the same board written
// in hex: the same trace, record for record.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Board/BoardFile.h"
#include "Boot.h"

namespace {

// Boots three spellings of one flash board and checks that their traces match as JSON lines text.
// The base text is read from flash-spi.toml; the other two are made from it by swapping its hex
// candidate block for a flash_candidate table and cutting its hex command block. Each text takes
// the same path through parsing, booting and dumping under the same file name, so only the
// spelling differs.
std::string Jsonl(const std::string &board_text, const std::string &file) {
  const auto r = sim::dxesim::BootBoard(sim::ReadBoardText(board_text, file));
  // The streamed text is evaluated only when the check fails, so front() is not reached for a boot
  // that passed.
  EXPECT_TRUE(r.Passed()) << file << ": " << r.Reasons().front();
  std::ostringstream out;
  r.trace.WriteJsonLines(out);
  return out.str();
}

// Changes the first match only; a missing match fails the test and leaves the text as it was.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FlashCandidateBoot, FieldsBootAsTheHexDoes) {
  const std::string path = fmt::format("{}/flash-spi.toml", EDID_BOARDS_DIR);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  const std::string hex = s.str();
  const std::string hex_candidate =
      "[[pcd]]\nspace = \"gFlashDeviceTokenSpaceGuid\"\ntoken = 1\ntype = \"ptr\"\n"
      "bytes = \"03000000 EF401700 00000000 1000 0008\"";
  const std::string hex_commands =
      "[[pcd]]\nspace = \"gFlashCommandTokenSpaceGuid\"\ntoken = 1\ntype = \"ptr\"\n"
      "bytes = \"00000000 9F200501 03020BD8 4CEE 0650 00000001 03000000 00000000 00008000 00100000 00000000\"";
  const std::string fields = Replace(
      Replace(hex, hex_candidate,
              "[[flash_candidate]]\ntype = \"spi\"\ndevice_id = \"EF4017\"\nsize = 0x800000\nerase_block = 0x1000\n"
              "opmenu = [\"RDID\", \"SE_4K\", \"RDSR\", \"WRSR\", \"READ\", \"PP\", \"FAST_READ\", \"BE_64K\"]\n"
              "prefix = [\"WREN\", \"EWSR\"]"),
      hex_commands, "");
  const std::string part = Replace(Replace(hex, hex_candidate, "[[flash_candidate]]\npart = \"W25Q64\""), hex_commands, "");

  const std::string expected = Jsonl(hex, path);
  // Keeps two empty or nearly empty traces from passing as equal.
  EXPECT_GT(expected.size(), 1000u);
  EXPECT_EQ(Jsonl(fields, path), expected);
  EXPECT_EQ(Jsonl(part, path), expected);
}

}  // namespace
