// The image an integrator drops into a firmware volume: PE32+, AMD64, EFI boot service driver,
// entered at _ModuleEntryPoint, no imports, relocatable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Image/ToolOutput.h"

namespace {

// Checks the built image from outside, without loading or running it. Most tests run llvm-readobj
// on the file and pick values out of its text dump, through Field for "Key: value" lines or by
// plain searching. The entry point is also compared with the linker map, and the size is taken
// from the file itself. The tests share no changing state, so each can run alone and in any order.
const std::string kImage = EDID_IMAGE;

std::string Readobj(const std::string &flags) {
  return RunTool(fmt::format("{} {} {}", EDID_LLVM_READOBJ, flags, kImage));
}

// "Key: value" of llvm-readobj's header dump; the first line whose key is exactly Key.
std::string Field(const std::string &dump, const std::string &key) {
  // For the key "Machine", the line "  Machine: X (0x8664)" gives "X (0x8664)". The match starts
  // at the first non-blank character and includes the colon, so neither a longer key nor a key
  // found inside a value matches. A missing key gives an empty string.
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(' ');
    // The blank-line test must come first, because compare throws when its start position is npos.
    if (start == std::string::npos || line.compare(start, key.size() + 2, key + ": ") != 0) continue;
    return line.substr(start + key.size() + 2);
  }
  return {};
}

// Base 16 accepts text with or without "0x", so this reads both the dump's values and the map's
// bare digits. Empty text makes stoull throw, which fails the test when a field is missing.
uint64_t Hex(const std::string &text) { return std::stoull(text, nullptr, 16); }

TEST(ImageHeaders, IsPe32PlusBootServiceDriverForAmd64) {
  const std::string dump = Readobj("--file-headers");
  // The numeric code in parentheses is compared, not the symbolic name printed before it.
  EXPECT_NE(Field(dump, "Machine").find("(0x8664)"), std::string::npos) << Field(dump, "Machine");
  EXPECT_EQ(Field(dump, "Magic").substr(0, 5), "0x20B");
  EXPECT_NE(Field(dump, "Subsystem").find("(0xB)"), std::string::npos) << Field(dump, "Subsystem");
  EXPECT_EQ(Field(dump, "SectionAlignment"), "4096");
}

TEST(ImageHeaders, EntryPointIsModuleEntryPoint) {
  const std::string dump = Readobj("--file-headers");
  const uint64_t entry = Hex(Field(dump, "AddressOfEntryPoint"));
  const uint64_t base = Hex(Field(dump, "ImageBase"));

  std::ifstream map(EDID_IMAGE_MAP);
  ASSERT_TRUE(map) << "no linker map at " << EDID_IMAGE_MAP;
  // " 0001:00000000       _ModuleEntryPoint          0000000180001000     ImageEntry.obj"
  std::string line;
  std::optional<uint64_t> symbol;
  while (std::getline(map, line)) {
    std::istringstream words(line);
    std::string where, name, address;
    // These conditions pass over the map's headings and other tables: a symbol row has a
    // four-digit section number before the colon and a 16-digit address.
    if (words >> where >> name >> address && name == "_ModuleEntryPoint" && where.find(':') == 4 &&
        address.size() == 16)
      symbol = Hex(address);
  }
  ASSERT_TRUE(symbol.has_value()) << "_ModuleEntryPoint not in the linker map";
  // The map gives the address with the preferred base included, while the header holds an offset
  // from that base: 0x180001000 - 0x180000000 = 0x1000.
  EXPECT_EQ(entry, *symbol - base);
}

TEST(ImageHeaders, HasNoImportsAndDir64Relocations) {
  const std::string dump = Readobj("--file-headers");
  EXPECT_EQ(Hex(Field(dump, "ImportTableRVA")), 0u);
  EXPECT_EQ(Hex(Field(dump, "ImportTableSize")), 0u);
  // An image with no base relocations could run only at its preferred base, so an empty table
  // fails here.
  EXPECT_NE(Hex(Field(dump, "BaseRelocationTableSize")), 0u);

  const std::string relocs = Readobj("--coff-basereloc");
  // DIR64 entries patch full 64-bit addresses, the kind an AMD64 image needs to be moved anywhere
  // in memory.
  EXPECT_NE(relocs.find("Type: DIR64"), std::string::npos) << relocs;
}

TEST(ImageHeaders, NoSectionIsBothWritableAndExecutable) {
  const std::string dump = Readobj("--sections");
  std::istringstream in(dump);
  std::string line, name;
  bool write = false, exec = false;
  // Judges the section whose flags have been gathered so far. Before the first section both flags
  // are false, so that call passes.
  auto check = [&] { EXPECT_FALSE(write && exec) << "section " << name << " is writable and executable"; };
  while (std::getline(in, line)) {
    if (line.find("Name: ") != std::string::npos) {
      // A new name ends the previous section, so it is judged before its name and flags are
      // overwritten.
      check();
      name = line.substr(line.find("Name: ") + 6);
      write = exec = false;
    }
    if (line.find("IMAGE_SCN_MEM_WRITE") != std::string::npos) write = true;
    if (line.find("IMAGE_SCN_MEM_EXECUTE") != std::string::npos) exec = true;
  }
  // No further name follows the last section, so it is judged here.
  check();
}

// What this configuration's image may take in a firmware volume.
TEST(ImageHeaders, FitsIn16KiB) {
  // Opening at the end makes tellg give the file size, and binary mode keeps that a plain byte
  // count.
  std::ifstream in(kImage, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(in) << "cannot open " << kImage;
  EXPECT_LE(static_cast<uint64_t>(in.tellg()), 16384u);
  EXPECT_EQ(Field(Readobj("--file-headers"), "FileAlignment"), "512");
}

}  // namespace
