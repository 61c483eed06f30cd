// dxesim --image as a user runs it: the report says which image ran, a damaged image or a
// missing map is refused with one line before anything runs, and a board that needs image mode
// is refused in host mode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "CliRun.h"
#include "ImageModeBoards.h"

namespace {

namespace fs = std::filesystem;

using clirun::CliRun;
using clirun::Dxesim;

fs::path Dir() { return scratch::ScratchDir("imagecli"); }

// A file that cannot be opened yields an empty vector, not an error, so a caller that indexes the
// result must check its size first.
std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes bytes as NAME.efi with the configuration's map beside it as NAME.map.
std::string WriteImage(const std::string &name, const std::vector<uint8_t> &bytes, bool with_map = true) {
  const fs::path efi = Dir() / (name + ".efi");
  // The stream is a temporary, so it is flushed and closed when this statement ends, before dxesim
  // opens the file.
  std::ofstream(efi, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  // Without overwrite_existing, copy_file throws when an earlier run left a map of this name.
  if (with_map) fs::copy_file(fs::path(EDID_IMAGE_DIR) / "EdidOverrideDxe.map", Dir() / (name + ".map"),
                              fs::copy_options::overwrite_existing);
  return efi.string();
}

// Copies four bytes in host order, which on x86 matches the little-endian PE fields; memcpy allows
// an unaligned offset. There is no bounds check: at + 4 must not exceed the size.
uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
void PutU32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(ImageCli, DefaultBoardPassesAndTheReportSaysWhichImageRan) {
  const CliRun r = Dxesim({"boot", fmt::format("{}/default.toml", EDID_BOARDS_DIR), "--image",
                           imagemode::ConfigurationImage()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Result: PASS")) << r.out;
  EXPECT_TRUE(Has(r.out, "EdidOverrideDxe.efi (")) << r.out;
  EXPECT_TRUE(Has(r.out, "ImageBase")) << r.out;
  EXPECT_TRUE(Has(r.out, "DIR64 applied")) << r.out;
  EXPECT_TRUE(Has(r.out, "Traps taken")) << r.out;
}

// Each damage is refused with exactly one line naming it, and nothing is printed on stdout.
TEST(ImageCli, DamagedImagesAreRefusedWithOneLine) {
  const std::vector<uint8_t> good = ReadBytes(imagemode::ConfigurationImage());
  // Has to be an ASSERT: the offsets below index the bytes directly, and a missing or short file
  // must end the test here.
  ASSERT_GT(good.size(), 0x400u);
  const size_t pe = U32(good, 0x3C);
  // Skips the 4-byte PE signature and the 20-byte COFF header.
  const size_t optional = pe + 24;
  // In a PE32+ optional header the data directories start at byte 112, each an RVA and a size of 4
  // bytes: +8 is the import entry, +40 the base relocation entry.
  const size_t directories = optional + 112;
  const uint16_t optional_size = uint16_t(good[pe + 20] | good[pe + 21] << 8);
  const size_t sections = optional + optional_size;
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *says;
  };
  // Each entry breaks one thing. Cutting to 0x60 bytes keeps the 64-byte DOS header, so the PE
  // offset at 0x3C can still be read; the machine bytes 4C 01 read as 0x014C, i386.
  const Case cases[] = {
      {"truncated-headers", [](std::vector<uint8_t> &b) { b.resize(0x60); }, "truncated"},
      {"no-pe-signature", [pe](std::vector<uint8_t> &b) { b[pe] = 'X'; }, "signature"},
      {"section-past-file", [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); }, "past the end"},
      {"imports", [directories](std::vector<uint8_t> &b) { PutU32(b, directories + 8, 0x1000); PutU32(b, directories + 12, 0x28); },
       "import"},
      {"relocation-outside",
       [directories, sections, &good](std::vector<uint8_t> &b) {
         // The first relocation block's page RVA far past SizeOfImage.
         const uint32_t reloc_rva = U32(good, directories + 40);
         // Section headers are 40 bytes each; the walk ends at the end of the file or at a name
         // starting with zero.
         for (size_t s = sections; s + 40 <= b.size() && b[s] != 0; s += 40) {
           const uint32_t va = U32(b, s + 12), raw = U32(b, s + 20), vsize = U32(b, s + 8);
           if (reloc_rva >= va && reloc_rva < va + vsize) {
             // Turns the RVA into a file offset: with va 0x3000, raw 0x2000 and RVA 0x3010, the
             // write lands at 0x2010.
             PutU32(b, raw + (reloc_rva - va), 0x7FFFF000);
             return;
           }
         }
       },
       "relocation"},
      {"wrong-machine", [pe](std::vector<uint8_t> &b) { b[pe + 4] = 0x4C; b[pe + 5] = 0x01; }, "machine"},
  };
  for (const Case &c : cases) {
    // A fresh copy per case keeps one damage from carrying into the next.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    const CliRun r = Dxesim({"boot", fmt::format("{}/default.toml", EDID_BOARDS_DIR), "--image", WriteImage(c.name, bytes)});
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << c.name << ": " << r.err;
  }
}

// The name "nomap" must stay unique to this test, since a map written under it by another would be
// found beside the image.
TEST(ImageCli, AnImageWithoutItsMapIsRefused) {
  const CliRun r = Dxesim({"boot", fmt::format("{}/default.toml", EDID_BOARDS_DIR), "--image",
                           WriteImage("nomap", ReadBytes(imagemode::ConfigurationImage()), false)});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Has(r.err, "linker map")) << r.err;
}

TEST(ImageCli, HostModeRefusesABoardThatLoadsASecondImage) {
  for (const auto &b : imagemode::ShippedImageBoards()) {
    if (!b.image_only) continue;
    // No --image argument, so this boot is in host mode.
    const CliRun r = Dxesim({"boot", b.path});
    EXPECT_EQ(r.code, 2) << b.name;
    EXPECT_TRUE(Has(r.err, "needs image mode")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
