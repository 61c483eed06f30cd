// Flash candidates from fields and parts: the PCD bytes they build (the hex the boards wrote by
// hand), the parts table behind `part = NAME`, and the error each bad entry gives.
#include <gtest/gtest.h>

#include "Board/BoardFile.h"
#include "Board/FlashCandidates.h"
#include "CaseName.h"
#include "Guids.h"
#include "Hardware/FlashParts.h"

namespace {

// Spaces only group the digits; each pair becomes one byte in the order written, so multi-byte
// numbers in these strings are little-endian.
std::vector<uint8_t> Hex(std::string text) {
  std::erase(text, ' ');
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The W25Q64 candidate the shipped boards spell in hex.
const std::vector<uint8_t> kW25Q64Entry = Hex("03000000 EF401700 00000000 1000 0008");
// The eight opcodes come first, then 4C EE (optype 0xEE4C) and the prefixes 06 50. Near the end,
// 00008000 is the size 0x800000 and 00100000 the erase block 0x1000.
const std::vector<uint8_t> kW25Q64Commands =
    Hex("00000000 9F200501 03020BD8 4CEE 0650 00000001 03000000 00000000 00008000 00100000 00000000");

// The two PCD values one candidate produces, under the same token number in two token spaces.
struct Values {
  std::vector<uint8_t> entry, commands;
};

// Runs one candidate through the real board reader and picks its two values out of the PCD list.
// The text goes directly under the table header, so it must start with keys. A value that was not
// generated stays empty and fails the caller's comparison.
Values CandidateValues(const std::string &candidate, uint64_t token = 1) {
  const sim::BoardConfig board = sim::ReadBoardText("[[flash_candidate]]\n" + candidate, "c.toml");
  Values v;
  for (const auto &t : board.firmware_data.pcd.tokens) {
    // The space is optional, so it must be tested before the comparisons below dereference it.
    if (t.token != token || !t.space) continue;
    if (std::memcmp(&*t.space, &gFlashDeviceTokenSpaceGuid, sizeof(EFI_GUID)) == 0) v.entry = t.bytes;
    if (std::memcmp(&*t.space, &gFlashCommandTokenSpaceGuid, sizeof(EFI_GUID)) == 0) v.commands = t.bytes;
  }
  return v;
}

// The same bytes must come from a part name in either case, from opcode names and from raw
// opcodes. The third text leaves out optype and prefix and the fourth leaves out erase_block, so
// this also pins their defaults.
TEST(FlashCandidates, PartAndFieldsBuildTheHexTheBoardsWrote) {
  for (const char *text : {
           "part = \"W25Q64\"\n",
           "part = \"w25q64\"\ntoken = 1\n",
           "type = \"spi\"\ndevice_id = \"EF4017\"\nsize = 0x800000\nerase_block = 0x1000\n"
           "opmenu = [\"RDID\", \"SE_4K\", \"RDSR\", \"WRSR\", \"READ\", \"PP\", \"FAST_READ\", \"BE_64K\"]\n",
           "type = \"spi\"\ndevice_id = [0xEF, 0x40, 0x17]\nsize = 0x800000\n"
           "opmenu = [0x9F, 0x20, 0x05, 0x01, 0x03, 0x02, 0x0B, 0xD8]\noptype = 0xEE4C\nprefix = [\"WREN\", 0x50]\n",
       }) {
    const Values v = CandidateValues(text);
    EXPECT_EQ(v.entry, kW25Q64Entry) << text;
    EXPECT_EQ(v.commands, kW25Q64Commands) << text;
  }
}

TEST(FlashCandidates, FieldsLandWhereTheDriverReadsThem) {
  // An SST part: EWSR-only status writes; the flags and the sentinel ID each in their own byte.
  Values v = CandidateValues(
      "part = \"SST25VF080B\"\ntoken = 3\nwrite_status_required = true\nwrite_granularity_64 = false\n"
      "no_prefix_write_status = true\nread_id_bytes = 2\nblock_size = 0x10000\n",
      3);
  // Block size is stored in units of 0x100 and followed by the block count: 0x10000 gives 0x0100,
  // and 1 MiB / 0x10000 gives 0x0010.
  EXPECT_EQ(v.entry, Hex("03000000 BF258E00 00000000 0001 1000"));
  // Against the W25Q64 bytes, the granularity flag drops from 1 to 0 and the ID length from 3 to
  // 2. The erase block stays 0x1000, because block_size changes only the entry.
  EXPECT_EQ(v.commands, Hex("00000000 9F200501 03020BD8 4CEE 0650 01000000 02000100 00000000 00001000 00100000 00000000"));

  v = CandidateValues("type = \"spi\"\nid_from_descriptor = true\nsize = 0x1000000\n");
  // With id_from_descriptor the ID field holds 0x12345678, and 0x1000000 / 0x1000 gives 0x1000
  // blocks.
  EXPECT_EQ(v.entry, Hex("03000000 78563412 00000000 1000 0010"));

  // A parallel JEDEC part at the top of 4 GiB: the three window addresses.
  v = CandidateValues("type = \"jedec\"\ndevice_id = 0xD8BF\nsize = 0x100000\n", 1);
  EXPECT_EQ(v.entry, Hex("00000000 BFD80000 00000000 1000 0001"));
  // The window base is 4 GiB - 0x100000 = 0xFFF00000; the other two addresses add 0x5555 and
  // 0x2AAA to it.
  EXPECT_EQ(v.commands, Hex("00000000 0000F0FF00000000 5555F0FF00000000 AA2AF0FF00000000"));
}

// Candidates without a token take the next free number: the handwritten value holds 1, so the two
// parts get 2 and 3, in file order.
TEST(FlashCandidates, TokensFollowTheBoardsOwnValues) {
  const sim::BoardConfig board = sim::ReadBoardText(R"toml(
[[pcd]]
space = "gFlashDeviceTokenSpaceGuid"
token = 1
type = "ptr"
bytes = "04000000"
[[flash_candidate]]
part = "W25Q32"
[[flash_candidate]]
part = "MX25L6405D"
)toml", "c.toml");
  std::vector<uint64_t> device_tokens;
  for (const auto &t : board.firmware_data.pcd.tokens)
    if (t.space && std::memcmp(&*t.space, &gFlashDeviceTokenSpaceGuid, sizeof(EFI_GUID)) == 0) device_tokens.push_back(t.token);
  EXPECT_EQ(device_tokens, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(FlashCandidates, SpiFlashPartSetsTheChip) {
  const sim::BoardConfig board = sim::ReadBoardText("[spi_flash]\npart = \"SST25VF064C\"\n", "c.toml");
  const sim::SpiFlashChipConfig &chip = board.flash.spi_flash->chip;
  EXPECT_EQ(chip.jedec_id, (std::vector<uint8_t>{0xBF, 0x25, 0x4B}));
  EXPECT_EQ(chip.size, 8u << 20);
  EXPECT_EQ(chip.status_write_enable, (std::vector<uint8_t>{0x50}));
  // at() throws if the part has no 0x20 erase opcode, so a missing entry fails the test too.
  EXPECT_EQ(chip.erase_opcodes.at(0x20), 0x1000u);
  EXPECT_TRUE(board.flash.spi_flash->part_given);
  // The descriptor's VSCC entry follows the part's ID.
  EXPECT_EQ(board.flash.spi_flash->descriptor.vscc.at(0).jedec_id, 0x004B25BFu);
}

// `key` must equal the error's full path, index included, while `message` need only occur
// somewhere in its text. `what` also becomes the test's name, so it has to be unique.
struct BadCandidate {
  const char *what;
  const char *text;
  const char *key;
  const char *message;
};

// Two size cases by number: 0x800100 leaves 0x100 over after whole 0x1000 blocks, and 0x1000000 /
// 0x100 is 65536, one more than the 16-bit block count can hold.
const BadCandidate kBad[] = {
    {"unknown part", "[[flash_candidate]]\npart = \"W25Q128\"\n", "flash_candidate[0].part", "W25Q64, W25Q32"},
    {"no type and no part", "[[flash_candidate]]\nsize = 0x800000\n", "flash_candidate[0].type", "missing"},
    {"SPI without an ID", "[[flash_candidate]]\ntype = \"spi\"\nsize = 0x800000\n", "flash_candidate[0].device_id",
     "id_from_descriptor"},
    {"ID of five bytes", "[[flash_candidate]]\ntype = \"spi\"\ndevice_id = \"EF40170000\"\nsize = 0x800000\n",
     "flash_candidate[0].device_id", "1 to 4 bytes"},
    {"unknown opcode name", "[[flash_candidate]]\npart = \"W25Q64\"\nopmenu = [\"RDID\", \"ERASE\", 5, 1, 3, 2, 0xB, 0xD8]\n",
     "flash_candidate[0].opmenu", "RDID"},
    {"menu of seven", "[[flash_candidate]]\npart = \"W25Q64\"\nopmenu = [0x9F, 0x20, 5, 1, 3, 2, 0xB]\n",
     "flash_candidate[0].opmenu", "8 opcodes"},
    {"size not whole blocks", "[[flash_candidate]]\npart = \"W25Q64\"\nsize = 0x800100\n", "flash_candidate[0].size",
     "whole number"},
    {"too many blocks", "[[flash_candidate]]\npart = \"W25Q64\"\nsize = 0x1000000\nblock_size = 0x100\n", "flash_candidate[0].size",
     "at most 65535"},
    {"token taken by a hex value",
     "[[pcd]]\nspace = \"gFlashCommandTokenSpaceGuid\"\ntoken = 2\ntype = \"ptr\"\nbytes = \"00\"\n"
     "[[flash_candidate]]\npart = \"W25Q64\"\ntoken = 2\n",
     "flash_candidate[0].token", "already holds"},
    {"a part with a parallel type", "[[flash_candidate]]\npart = \"W25Q64\"\ntype = \"fwh\"\n", "flash_candidate[0].type",
     "SPI part"},
    {"SPI keys on a parallel part", "[[flash_candidate]]\ntype = \"fwh\"\ndevice_id = 1\nsize = 0x100000\nopmenu = []\n",
     "flash_candidate[0].opmenu", "unknown key"},
    {"unknown part for the fitted flash", "[spi_flash]\npart = \"W25Q999\"\n", "spi_flash.part", "parts table"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const BadCandidate &c, std::ostream *os) { *os << c.what; }

class BadFlashCandidate : public ::testing::TestWithParam<BadCandidate> {};

TEST_P(BadFlashCandidate, NamesTheKey) {
  const BadCandidate &c = GetParam();
  try {
    (void)sim::ReadBoardText(c.text, "bad.toml");
    // Reached only when the reader accepts the bad text. An exception of another type is not
    // caught here, and GoogleTest reports it as a failure.
    FAIL() << c.what << ": no error";
  } catch (const sim::BoardError &e) {
    EXPECT_EQ(e.Key(), c.key) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// GoogleTest allows only letters, digits and underscores in a parameter name, so the descriptions
// go through CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, BadFlashCandidate, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCandidate> &info) { return CaseName(info.param.what); });

TEST(FlashParts, TableIsConsistent) {
  for (const auto &p : sim::FlashParts()) {
    // Compares addresses, so the loop must bind by reference and the lookup must return the
    // table's own entry.
    EXPECT_EQ(sim::FindFlashPart(p.name), &p);
    // If two parts shared an ID, the lookup could return only one of them and the other would fail
    // here.
    EXPECT_EQ(sim::FindFlashPartById(p.jedec_id), &p) << p.name << ": an ID answers to one part";
    EXPECT_TRUE(p.status_write_enable == 0x06 || p.status_write_enable == 0x50) << p.name;
    // The first erase entry of every part has to be the 4 KiB one.
    EXPECT_EQ(p.erase[0].bytes, 0x1000u) << p.name;
  }
  EXPECT_EQ(sim::FindFlashPart("nothing"), nullptr);
}

}  // namespace
