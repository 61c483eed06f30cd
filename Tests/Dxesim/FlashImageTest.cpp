// Booting a flash dump (dxesim boot --flash-image): real descriptors padded to a part's size, what
// the boot takes from them and what the driver programs, and the input that is refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Board/BoardFile.h"
#include "Board/FlashImage.h"
#include "Boot.h"
#include "CaseName.h"
#include "CliRun.h"
#include "DefaultBoard.h"

namespace {

namespace fs = std::filesystem;

using clirun::CliRun;
using clirun::Dxesim;

fs::path Dir() { return scratch::ScratchDir("flash-image"); }

// A real descriptor region in front of erased flash, as flashrom would read the whole part.
std::string Dump(const std::string &descriptor, uint64_t size, const std::string &name) {
  // 0xFF is what erased flash reads as. The descriptor is copied over the start without a length
  // check, so size must be at least the descriptor's 4096 bytes.
  std::vector<char> bytes(size, static_cast<char>(0xFF));
  // An empty name leaves the whole image erased, which serves as a second chip or as a part
  // without a descriptor.
  if (!descriptor.empty()) {
    std::ifstream in(std::string(EDID_TEST_DATA_DIR) + "/descriptors/" + descriptor, std::ios::binary);
    std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(d.size(), 4096u) << descriptor;
    std::copy(d.begin(), d.end(), bytes.begin());
  }
  const fs::path p = Dir() / name;
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed on.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

// An empty board text means that no board was given, and the built-in default is used. The image
// has to be applied before the boot, because BootBoard sees only the board it is passed.
sim::dxesim::BootResult BootDump(sim::FlashImageRequest request, const std::string &board_text = {}) {
  request.board_given = !board_text.empty();
  sim::BoardConfig board = request.board_given ? sim::ReadBoardText(board_text, (Dir() / "board.toml").string())
                                               : sim::ReadBoardText(sim::dxesim::DefaultBoardText(), "<built-in default>");
  sim::ApplyFlashImage(board, request);
  return sim::dxesim::BootBoard(board);
}

std::string Fact(const sim::dxesim::BootResult &r, const std::string &key) {
  return std::string(r.report.FindFact(key).value_or("<absent>"));
}

std::string Rows(const sim::dxesim::BootResult &r, const std::string &title) {
  std::string text;
  for (const auto &s : r.report.Sections())
    if (s.title == title)
      for (const auto &row : r.report.Rows(s)) text += fmt::format("{}: {}\n", row.label, row.value);
  return text;
}

// The descriptors' own VSCC tables decide LVSCC: each dump names a part its table lists, with
// the value the table holds for it (the T400's Atmel entry differs from the others).
struct HeldBack {
  const char *what;
  const char *descriptor;
  // These go into the request unchanged; each row names its part through one list and leaves the
  // other empty.
  std::vector<std::string> parts, ids;
  // Expected facts, compared as text. The lvscc value is expected for spi.uvscc as well.
  const char *pch, *lvscc;
};

// The first two rows boot the same descriptor, so their different values can come only from the
// part that was named.
const HeldBack kDumps[] = {
    {"ICH9M T400 with an AT25DF641 by ID", "ich9-t400.bin", {}, {"1F4800"}, "ich9", "0x20152015"},
    {"ICH9M T400 with an MX25L6405D by name", "ich9-t400.bin", {"MX25L6405D"}, {}, "ich9", "0x20052005"},
    {"5-series X201T with a W25Q64", "ibexpeak-x201t.bin", {"W25Q64"}, {}, "6-series", "0x20052005"},
};

class HeldBackDescriptor : public ::testing::TestWithParam<HeldBack> {};

TEST_P(HeldBackDescriptor, BootsAndProgramsItsVscc) {
  const HeldBack &c = GetParam();
  const auto r = BootDump({{Dump(c.descriptor, 8 << 20, "dump.bin")}, c.parts, c.ids});
  EXPECT_TRUE(r.Passed()) << r.Reasons().front();
  EXPECT_EQ(Fact(r, "flash.pch"), c.pch);
  EXPECT_EQ(Fact(r, "flash.descriptor.valid"), "true");
  EXPECT_EQ(Fact(r, "flash.identified_token"), "1");
  EXPECT_EQ(Fact(r, "spi.lvscc"), c.lvscc);
  EXPECT_EQ(Fact(r, "spi.uvscc"), c.lvscc);
  const std::string rows = Rows(r, "Flash image");
  EXPECT_NE(rows.find("Component 1 density: from the dump: 8 MiB"), std::string::npos) << rows;
  // With no board text the candidates are reported as assumed; a board that lists its own gets a
  // different row.
  EXPECT_NE(rows.find("Flash candidates: assumed"), std::string::npos) << rows;
}

// GoogleTest finds this through the argument's namespace, so it has to stay beside the type. It
// makes a failing row print its description instead of raw bytes.
void PrintTo(const HeldBack &c, std::ostream *os) { *os << c.what; }
// Test names within a suite must be unique, so the what texts have to stay distinct.
INSTANTIATE_TEST_SUITE_P(Dumps, HeldBackDescriptor, ::testing::ValuesIn(kDumps),
                         [](const ::testing::TestParamInfo<HeldBack> &info) { return CaseName(info.param.what); });

TEST(FlashImage, TwoPartsAsOneFileOrTwo) {
  // The X230's two-component descriptor: 8 MiB + 4 MiB, read as one 12 MiB image or per part.
  const std::string whole = Dump("pantherpoint-x230-2chips.bin", 12 << 20, "whole.bin");
  // The first file holds the descriptor and 8 MiB in all, the second 4 MiB of erased flash.
  // Joined, they equal the 12 MiB image byte for byte, so both forms must give the same facts.
  const std::string first = Dump("pantherpoint-x230-2chips.bin", 8 << 20, "first.bin");
  const std::string second = Dump("", 4 << 20, "second.bin");
  for (const auto &files : {std::vector<std::string>{whole}, std::vector<std::string>{first, second}}) {
    // One part is given by name and the other by ID. EF4016 is expected on part 2, with 4 << 20
    // bytes, which is 0x400000.
    const auto r = BootDump({files, {"W25Q64"}, {"EF4016"}});
    EXPECT_TRUE(r.Passed()) << r.Reasons().front();
    EXPECT_EQ(Fact(r, "flash.spi.parts"), "2");
    EXPECT_EQ(Fact(r, "flash.spi.part2.jedec_id"), "EF4016");
    EXPECT_EQ(Fact(r, "flash.spi.part2.size"), "0x400000");
    EXPECT_EQ(Fact(r, "spi.driver.components"), "2");
  }
}

TEST(FlashImage, PartFromTheBoardAndTheBoardsOwnCandidates) {
  const std::string dump = Dump("ich9-t400.bin", 8 << 20, "dump.bin");
  // The request names no part, so it has to come from the board. The matching candidate is listed
  // second, so token 6 shows that it was picked by its part and not by its position.
  const auto r = BootDump({{dump}, {}, {}}, R"toml(
[spi_flash]
part = "MX25L6405D"
[[pcd]]
token = 40
type = "u32"
value = 0
[[flash_candidate]]
part = "W25Q64"
token = 5
[[flash_candidate]]
part = "MX25L6405D"
token = 6
)toml");
  EXPECT_TRUE(r.Passed()) << r.Reasons().front();
  EXPECT_EQ(Fact(r, "flash.identified_token"), "6");
  EXPECT_NE(Rows(r, "Flash image").find("Part 1: MX25L6405D (C22017, the board's [spi_flash])"), std::string::npos)
      << Rows(r, "Flash image");
  EXPECT_NE(Rows(r, "Flash image").find("Flash candidates: the board's own"), std::string::npos);
}

TEST(FlashImage, UnknownIdAndNoDescriptor) {
  // An ID the table lacks gets a generic candidate; an erased dump boots without a descriptor.
  const auto r = BootDump({{Dump("", 4 << 20, "erased.bin")}, {}, {"C22016"}});
  EXPECT_TRUE(r.Passed()) << r.Reasons().front();
  EXPECT_EQ(Fact(r, "flash.descriptor.valid"), "false");
  EXPECT_EQ(Fact(r, "flash.identified_token"), "1");
  const std::string rows = Rows(r, "Flash image");
  EXPECT_NE(rows.find("Descriptor: assumed: no valid descriptor"), std::string::npos) << rows;
  EXPECT_NE(rows.find("not in the parts table: a generic part of 4 MiB"), std::string::npos) << rows;
}

struct Refused {
  const char *what;
  uint64_t size;
  // Arguments placed after the dump's path.
  std::vector<std::string> extra;
  const char *message;
};

// 3 << 20 also differs from the 8 MiB of W25Q64, but that row expects the message about a size no
// part has. The 4 MiB row is a real part size and fails only against the named part.
const Refused kRefused[] = {
    {"no part named", 8 << 20, {}, "--part NAME"},
    {"size of no part", 3 << 20, {"--part", "W25Q64"}, "not the size of a flash part"},
    {"part of another size", 4 << 20, {"--part", "W25Q64"}, "W25Q64 holds 8 MiB"},
    {"part the table lacks", 8 << 20, {"--part", "W25Q999"}, "not in the parts table"},
    {"ID that is not hex", 8 << 20, {"--jedec-id", "EFXX17"}, "ID bytes in hex"},
};

class RefusedDump : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedDump, ExitsTwoSayingWhy) {
  const Refused &c = GetParam();
  std::vector<std::string> args = {"boot", "--flash-image", Dump("ibexpeak-x201t.bin", c.size, "dump.bin")};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const CliRun r = Dxesim(args);
  EXPECT_EQ(r.code, 2);
  // Empty standard output shows that the refusal came before a boot could report anything.
  EXPECT_TRUE(r.out.empty()) << "nothing runs";
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

void PrintTo(const Refused &c, std::ostream *os) { *os << c.what; }
INSTANTIATE_TEST_SUITE_P(Cases, RefusedDump, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused> &info) { return CaseName(info.param.what); });

TEST(FlashImage, CommandLineBootsTheDump) {
  const CliRun r = Dxesim({"boot", "--flash-image", Dump("ibexpeak-x201t.bin", 8 << 20, "dump.bin"), "--part", "W25Q64"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Flash image"), std::string::npos);
  EXPECT_EQ(Dxesim({"boot"}).code, 2) << "a boot needs a board or a dump";
  EXPECT_EQ(Dxesim({"boot", "x.toml", "--part", "W25Q64"}).code, 2) << "--part belongs to --flash-image";
}

}  // namespace
