// The flash sections of a board file, and the flash hardware built from them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <unistd.h>

#include "Board/BoardConfig.h"
#include "BoardText/TomlReader.h"
#include "FlashModel/IfdTool.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/Hardware.h"

namespace sim {
namespace {

// Parses small TOML boards, builds the flash hardware from them, and checks the result through the
// same bus reads and writes that firmware would make. Parse turns text into a BoardConfig, Rig
// puts that board's SPI and parallel flash on a fresh bus, and the tests then look at SPI
// registers, the flash window, the descriptor information and the chip arrays. Most expectations
// follow from one chain: the chosen PCH generation decides where the descriptor signature must be,
// a valid descriptor supplies the regions and densities, and those decide the window mapping and
// the component boundary. The last test stops at the parser and checks how errors are located.
constexpr uint64_t kMiB = 1ull << 20;

// Fills in just the flash part of the board; the rest keeps its defaults, so hardware timing is
// the same in every parsed board. A bad value leaves as a BoardError carrying the given file name,
// and that name also gives the directory for a relative image_file.
BoardConfig Parse(const std::string &text, const std::string &file = "board.toml") {
  const toml::table doc = ParseTomlText(text, file);
  TomlSection root(doc, file, "");
  BoardConfig board;
  ParseFlash(root, board.flash);
  root.Finish();
  return board;
}

// A machine's bus and LPC bridge with the board's flash hardware on them (the rig keeps the
// board, which the flash hardware borrows).
struct Rig {
  explicit Rig(BoardConfig b)
      : board(std::move(b)), hw(ctx, board.hardware), flash(ctx, board.flash, hw.bus, hw.lpc, board.hardware.timing) {}
  uint64_t Spi(uint64_t offset, unsigned width) { return hw.bus.MemoryRead(kSpiBar + offset, width); }
  void SpiWrite(uint64_t offset, unsigned width, uint64_t v) { hw.bus.MemoryWrite(kSpiBar + offset, width, v); }
  // A JEDEC id read at a flash address, run to its end.
  uint32_t ReadId(uint32_t address, bool atomic = false) {
    SpiWrite(0x98, 4, 0x9F);
    SpiWrite(0x10, 4, 0);
    SpiWrite(0x08, 4, address);
    SpiWrite(0x91, 2, 0x4200 | (atomic ? 0x4 : 0) | 0x2);
    ctx.clock.Advance(1'000'000'000);
    return static_cast<uint32_t>(Spi(0x10, 4));
  }
  static constexpr uint64_t kSpiBar = 0xFED1C000 + 0x3800;
  BoardConfig board;
  Context ctx;
  Hardware hw;
  FlashHardware flash;
};

TEST(FlashBoard, EveryKeyReachesTheHardware) {
  // Component 1 covers linear addresses 0 to 0x3FFFFF and component 2 covers 0x400000 to 0x7FFFFF.
  // The regions are laid over the same split, with BIOS exactly on component 2, so a wrong
  // boundary shows up in both the ID reads and the window reads.
  const BoardConfig b = Parse(R"(
[spi]
pch = "ich9"
fcerr = ["cycle:3", "opcode:0x9F"]
ael = "never"
scip_stuck = false
never_completes = "cycle:7"
fcerr_sets_cds = true
initial_hsfs = 0x7
initial_ssfs = 0x1C

[spi_flash]
jedec_id = "BF254A"
size = 0x400000
status_write_enable = [0x50]
erase_opcodes = [[0x20, 4096], [0xC7, 0]]
page_program_us = 10

[spi_flash.second]
jedec_id = [0xEF, 0x40, 0x16]
size = 0x400000

[spi_flash.descriptor]
vscc = [[0x004A25BF, 0x2005], [0x001640EF, 0x20052005]]
flill = 0xC7

[spi_flash.descriptor.regions]
descriptor = [0, 0xFFF]
bios = [0x400000, 0x7FFFFF]
me = [0x1000, 0x3FFFFF]

[flash_window]
base = 0xFF800000
)");
  const FlashConfig &f = b.flash;
  EXPECT_EQ(f.pch, *ParsePchGeneration("ich9"));
  EXPECT_EQ(f.spi.fcerr, (std::vector<CycleTrigger>{*ParseCycleTrigger("cycle:3"), *ParseCycleTrigger("opcode:0x9F")}));
  // The word "never" and the boolean false both parse to an empty trigger list.
  EXPECT_TRUE(f.spi.ael.empty());
  EXPECT_TRUE(f.spi.scip_stuck.empty());
  EXPECT_EQ(f.spi.never_completes, std::vector<CycleTrigger>{*ParseCycleTrigger("cycle:7")});
  EXPECT_TRUE(f.spi.fcerr_sets_cds);
  EXPECT_EQ(f.spi.initial_hsfs, 0x7);
  EXPECT_EQ(f.spi.initial_ssfs, 0x1C);
  ASSERT_TRUE(f.spi_flash);
  EXPECT_EQ(f.spi_flash->chip.jedec_id, (std::vector<uint8_t>{0xBF, 0x25, 0x4A}));
  EXPECT_EQ(f.spi_flash->chip.status_write_enable, std::vector<uint8_t>{0x50});
  EXPECT_EQ(f.spi_flash->chip.erase_opcodes.size(), 2u);
  // The key is in microseconds and the stored value in picoseconds: 10 us becomes 10,000,000 ps.
  EXPECT_EQ(f.spi_flash->chip.page_program_ps, 10'000'000u);
  EXPECT_EQ(f.spi_flash->descriptor.components, 2u) << "two parts fitted";
  EXPECT_EQ(f.window_base, 0xFF800000u);

  Rig rig(b);
  const DescriptorInfo &d = rig.flash.Descriptor();
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.signature_offset, 0u);
  EXPECT_EQ(d.components, 2u);
  EXPECT_EQ(d.density_bytes[0], 4 * kMiB);
  EXPECT_EQ(d.density_bytes[1], 4 * kMiB);
  EXPECT_EQ(d.flill, 0xC7u);
  EXPECT_EQ(d.vscc, (std::vector<VsccEntry>{{0x004A25BF, 0x2005}, {0x001640EF, 0x20052005}}));
  // A region register holds 4 KiB block numbers, the base in the low half and the limit in the
  // high half: 0x400000 gives 0x400 and 0x7FFFFF gives 0x7FF.
  EXPECT_EQ(rig.Spi(0x58, 4), 0x07FF0400u) << "FREG1: BIOS 0x400000-0x7FFFFF";
  EXPECT_EQ(rig.Spi(0x5C, 4), 0x03FF0001u) << "FREG2: ME";
  EXPECT_EQ(rig.Spi(0x04, 2), 0x6007u) << "FDV, FDOPSS and the leftover FDONE/FCERR/AEL";
  // Component 2 starts where the descriptor's component 1 density ends.
  rig.SpiWrite(0x90, 1, 0x1C);
  // The first ID byte lands in the lowest register byte, so BF 25 4A reads as 0x4A25BF. The value
  // comes back although the board raises FCERR on opcode 0x9F.
  EXPECT_EQ(rig.ReadId(0x000000), 0x4A25BFu);
  // Writes ones to bits 2 to 4, which clears the done and error flags left by the previous cycle.
  rig.SpiWrite(0x90, 1, 0x1C);
  EXPECT_EQ(rig.ReadId(0x400000), 0x1640EFu);
  ASSERT_EQ(rig.flash.SpiChips().size(), 2u);
  // The window shows the BIOS region (0x400000-0x7FFFFF, all of component 2), its last byte at
  // 4 GiB - 1; the descriptor and ME regions below it are not mapped.
  EXPECT_EQ(rig.hw.bus.MemoryRead(0xFFFFFFFF, 1), rig.flash.SpiChips()[1]->Array().back());
  // The BIOS region is 4 MiB long, so its first byte appears at 4 GiB - 4 MiB = 0xFFC00000. The
  // window itself starts 4 MiB lower, and that lower half reads as 0xFF.
  EXPECT_EQ(rig.hw.bus.MemoryRead(0xFFC00000, 4), ImageDword(rig.flash.SpiChips()[1]->Array().Bytes(0, 4), 0));
  EXPECT_EQ(rig.hw.bus.MemoryRead(0xFF800000, 4), 0xFFFFFFFFu) << "the descriptor region is not in the window";
}

// The flash window: with a valid descriptor the BIOS region, its last byte at 4 GiB - 1, and
// nothing below it; without one the whole flash. The keys of a start state reach the hardware.
TEST(FlashBoard, WindowShowsTheBiosRegionAndStartStatesReachTheHardware) {
  struct Probe {
    uint64_t address;
    int64_t linear;  // -1: nothing mapped there, reads 0xFF
  };
  // Each board text is paired with the CPU addresses to probe and the flash offsets expected
  // behind them.
  struct Case {
    const char *name;
    const char *board;
    std::vector<Probe> probes;
  } cases[] = {
      {"BIOS region in the middle of the part", "[spi_flash.descriptor.regions]\nbios = [0x200000, 0x5FFFFF]\n",
       {{0xFFFFFFFF, 0x5FFFFF}, {0xFFC00000, 0x200000}, {0xFFBFFFFF, -1}}},
      {"no descriptor: the whole part", "[spi_flash]\nerased = true\n",
       {{0xFFFFFFFF, 0x7FFFFF}, {0xFFA00000, 0x200000}}},
  };
  // An address maps to the region limit minus its distance from 0xFFFFFFFF. For the middle region
  // 0xFFC00000 lies 0x3FFFFF below the top, and 0x5FFFFF - 0x3FFFFF = 0x200000.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Parse(c.board));
    FlashArray &array = rig.flash.SpiChips()[0]->MutableArray();
    // Marks each mapped offset with its own value (0x50, 0x51 and so on), so two addresses that
    // reach the wrong cells cannot pass by holding equal bytes.
    for (size_t i = 0; i < c.probes.size(); ++i)
      if (c.probes[i].linear >= 0) array.Set(static_cast<uint64_t>(c.probes[i].linear), static_cast<uint8_t>(0x50 + i));
    for (size_t i = 0; i < c.probes.size(); ++i)
      EXPECT_EQ(rig.hw.bus.MemoryRead(c.probes[i].address, 1), c.probes[i].linear >= 0 ? 0x50u + i : 0xFFu)
          << std::hex << c.probes[i].address;
  }

  // The lock bit and the register contents are given together, as if earlier firmware had
  // programmed and locked the controller before this point.
  Rig locked(Parse("[spi]\nflockdn = true\npreop = 0x0006\noptype = 0x5ACC\nopmenu = [0x0205209F, 0xC7010B03]\n"
                   "lvscc = 0x802005\nuvscc = 0x2005\n[spi_flash]\nbusy_us = 500\n"));
  EXPECT_EQ(locked.Spi(0x04, 2) & 0x8000, 0x8000u) << "FLOCKDN from reset";
  EXPECT_EQ(locked.Spi(0x94, 2), 0x0006u);
  EXPECT_EQ(locked.Spi(0x96, 2), 0x5ACCu);
  EXPECT_EQ(locked.Spi(0x98, 4), 0x0205209Fu);
  EXPECT_EQ(locked.Spi(0x9C, 4), 0xC7010B03u);
  EXPECT_EQ(locked.Spi(0xC4, 4), 0x802005u);
  EXPECT_EQ(locked.Spi(0xC8, 4), 0x2005u);
  EXPECT_EQ(locked.flash.SpiChips()[0]->Status(0) & 0x01, 0x01) << "busy from reset";
  // Status takes a time in picoseconds, so 500'000'000 is exactly 500 us. Busy has already ended
  // at that instant.
  EXPECT_EQ(locked.flash.SpiChips()[0]->Status(500'000'000) & 0x01, 0x00) << "until 500 us";
}

TEST(FlashBoard, ImageFileIsRelativeToTheBoardFileAndPadded) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("flash-board-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto region = flashtest::ReadTestData("descriptors/ich9-t400.bin");
  {
    // The enclosing block closes the stream, so the bytes are on disk before the board is parsed.
    std::ofstream out(dir / "t400.bin", std::ios::binary);
    out.write(reinterpret_cast<const char *>(region.data()), static_cast<std::streamsize>(region.size()));
  }
  // No board.toml is ever written there. Its path serves only to resolve t400.bin against the
  // board file's directory.
  const BoardConfig b = Parse("[spi]\npch = \"ich9\"\n[spi_flash]\nimage_file = \"t400.bin\"\n", (dir / "board.toml").string());
  // The directory can go before the hardware is built because parsing has already loaded the image
  // into the configuration.
  std::filesystem::remove_all(dir);

  Rig rig(b);
  const std::vector<uint8_t> array = rig.flash.SpiChips()[0]->Array().Bytes(0, rig.flash.SpiChips()[0]->Size());
  EXPECT_TRUE(std::equal(region.begin(), region.end(), array.begin()));
  EXPECT_TRUE(std::all_of(array.begin() + 4096, array.end(), [](uint8_t v) { return v == 0xFF; }));
  EXPECT_TRUE(rig.flash.Descriptor().valid);
  EXPECT_EQ(rig.flash.Descriptor().flcomp, 0x00300024u);
  rig.Spi(0xB0, 4);
  // Selects what the descriptor observability data register at 0xB4 shows: 0x1000 picks section 1,
  // the component section, at index 0. Its first dword is FLCOMP.
  rig.SpiWrite(0xB0, 4, 0x1000);
  EXPECT_EQ(rig.Spi(0xB4, 4), 0x00300024u);
}

TEST(FlashBoard, DefaultsAndWhatEachContentsKeyGives) {
  // signature_offset is compared only in rows with a valid descriptor; the zeros in the other rows
  // are fillers.
  struct Case {
    const char *name;
    const char *text;
    size_t spi_parts;
    bool parallel;
    bool descriptor_valid;
    uint32_t signature_offset;
  } cases[] = {
      {"no flash sections: a W25Q64 with a 7-series descriptor", "", 1, false, true, 0x10},
      {"an ICH9 board", "[spi]\npch = \"ich9\"\n", 1, false, true, 0x00},
      {"an erased part", "[spi_flash]\nerased = true\n", 1, false, false, 0},
      {"a parallel part only", "[parallel_flash]\nkind = \"fwh\"\nid = 0x2CAD\n", 0, true, false, 0},
      {"no SPI part", "[spi_flash]\nfitted = false\n", 0, false, false, 0},
      {"the part's own size and id", "[spi_flash]\njedec_id = [0xC2, 0x20, 0x16]\nsize = 0x400000\n", 1, false, true, 0x10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Parse(c.text));
    EXPECT_EQ(rig.flash.SpiChips().size(), c.spi_parts);
    EXPECT_EQ(rig.flash.Parallel() != nullptr, c.parallel);
    EXPECT_EQ(rig.flash.Descriptor().valid, c.descriptor_valid);
    // Bit 14 of the hardware sequencing status is the descriptor-valid flag, which has to agree
    // with what the reader found.
    EXPECT_EQ((rig.Spi(0x04, 2) & 0x4000) != 0, c.descriptor_valid);
    // Also guards the access to the first chip below, since some rows fit no SPI part at all.
    if (c.descriptor_valid) {
      const DescriptorInfo &d = rig.flash.Descriptor();
      const auto &part = rig.flash.SpiChips()[0]->Config();
      EXPECT_EQ(d.signature_offset, c.signature_offset);
      EXPECT_EQ(d.density_bytes[0], part.size);
      ASSERT_EQ(d.vscc.size(), 1u);
      EXPECT_EQ(d.vscc[0], (VsccEntry{VsccJedecId(part.jedec_id), kDefaultVscc}));
      // The default BIOS region runs from 4 KiB to the end of the part.
      ASSERT_GT(d.regions.size(), 1u);
      ASSERT_TRUE(d.regions[1].region.has_value());
      // The limit is the last byte, not one past it: a 4 MiB part gives 0x3FFFFF.
      EXPECT_EQ(d.regions[1].region->limit, part.size - 1);
    }
  }
}

TEST(FlashBoard, WithoutAPartNothingAnswers) {
  Rig rig(Parse("[spi_flash]\nfitted = false\n"));
  // Three bytes of 0xFF arrive; the fourth stays zero because ReadId cleared the register.
  EXPECT_EQ(rig.ReadId(0), 0xFFFFFFu) << "MISO floats high";
  rig.SpiWrite(0x90, 1, 0x1C);
  // An atomic cycle waits for the part's busy bit to clear. A floating line returns 0xFF, whose
  // bit 0 looks busy at every poll, so the in-progress bit checked next stays set.
  rig.ReadId(0, true);
  EXPECT_EQ(rig.Spi(0x90, 1) & 0x01, 0x01) << "an atomic cycle polls a floating status for ever";
  EXPECT_EQ(rig.flash.Spi().Cycles().back().result, "stuck");
}

TEST(FlashBoard, ProgrammaticBoardsWithDescriptors) {
  // What other suites do: a part holding a descriptor built from fields.
  BoardConfig board;
  DescriptorFields fields;
  fields.generation = *ParsePchGeneration("7-series");
  fields.components = 2;
  fields.density1 = 8 * kMiB;
  fields.density2 = 4 * kMiB;
  fields.vscc = {{0x001720C2, 0x20152015}};
  board.flash.spi_flash = MakeSpiFlashWithDescriptor({0xC2, 0x20, 0x17}, 8 * kMiB, fields);
  Rig rig(board);
  EXPECT_EQ(rig.flash.Descriptor().components, 2u);
  EXPECT_EQ(rig.flash.Descriptor().density_bytes[1], 4 * kMiB);

  // A real descriptor region as the part's contents, on a PCH that looks elsewhere for it.
  board.flash.spi_flash = MakeSpiFlashWithImage({0xEF, 0x30, 0x17}, 8 * kMiB,
                                                flashtest::ReadTestData("descriptors/ich9-t400.bin"));
  // The generation is still the default 7-series, which expects the signature at 0x10, while an
  // ICH9 descriptor has it at 0x00. Without a valid descriptor, region register 0 reads zero.
  Rig other(board);
  EXPECT_FALSE(other.flash.Descriptor().valid);
  EXPECT_EQ(other.Spi(0x54, 4), 0u);
}

TEST(FlashBoard, ABoardChangedAfterItWasReadHoldsWhatItSaysThen) {
  // The contents worked out as the board was read must not outlive a change to the fields they
  // came from: each board is compared with the same board built from its fields alone.
  struct Case {
    const char *name;
    std::function<void(BoardConfig &)> change;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](BoardConfig &) {}},
      {"a VSCC value", [](BoardConfig &b) { b.flash.spi_flash->descriptor.vscc[0].vscc = 0x20152015; }},
      {"the BIOS region", [](BoardConfig &b) { b.flash.spi_flash->descriptor.regions = {FlashRegion{0, 0xFFF}, FlashRegion{0x2000, 0x3FFFFF}}; }},
      {"erased", [](BoardConfig &b) { b.flash.spi_flash->contents = SpiFlashBoardConfig::Contents::Erased; }},
      {"the PCH", [](BoardConfig &b) { b.flash.pch = *ParsePchGeneration("ich9"); }},
      {"the descriptor's generation", [](BoardConfig &b) { b.flash.spi_flash->descriptor_generation = *ParsePchGeneration("ich9"); }},
      {"the part's size", [](BoardConfig &b) { b.flash.spi_flash->chip.size = 4 * kMiB; }},
      {"a second part", [](BoardConfig &b) {
         b.flash.spi_flash->second = SpiFlashChipConfig{};
         b.flash.spi_flash->descriptor.components = 2;
         b.flash.spi_flash->descriptor.density2 = 8 * kMiB;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BoardConfig read = Parse("[spi]\npch = \"7-series\"\n[spi_flash]\npart = \"W25Q64\"\n");
    c.change(read);
    BoardConfig fields = read;
    fields.flash.spi_reset = nullptr;
    Rig rig(read), built(fields);
    const DescriptorInfo &d = rig.flash.Descriptor(), &want = built.flash.Descriptor();
    EXPECT_EQ(d.valid, want.valid);
    EXPECT_EQ(d.signature_offset, want.signature_offset);
    EXPECT_EQ(d.density_bytes, want.density_bytes);
    EXPECT_EQ(d.vscc, want.vscc);
    ASSERT_EQ(rig.flash.SpiChips().size(), built.flash.SpiChips().size());
    for (size_t i = 0; i < rig.flash.SpiChips().size(); ++i) {
      const FlashArray &a = rig.flash.SpiChips()[i]->Array(), &b = built.flash.SpiChips()[i]->Array();
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(a.Bytes(0, 0x2000), b.Bytes(0, 0x2000)) << "part " << i + 1;
    }
    for (uint64_t reg : {0x00u, 0x04u, 0x54u, 0x58u})
      EXPECT_EQ(rig.Spi(reg, 4), built.Spi(reg, 4)) << fmt::format("SPIBAR + 0x{:X}", reg);
  }
}

TEST(FlashBoard, BadValuesNameFileLineAndKey) {
  // key is the full dotted path. line is normally the line of the offending key, but it falls back
  // to the section header when a required key is absent or when the descriptor as a whole cannot
  // be built.
  struct Case {
    const char *text;
    const char *key;
    int line;
  } cases[] = {
      {"[spi]\nclock = 1\n", "spi.clock", 2},
      {"[spi]\nfcerr = \"cycle:0\"\n", "spi.fcerr", 2},
      {"[spi]\nfcerr = true\n", "spi.fcerr", 2},
      {"[spi]\nael = [\"always\", \"never\"]\n", "spi.ael", 2},
      {"[spi]\npch = \"ich11\"\n", "spi.pch", 2},
      {"[spi]\ninitial_ssfs = 0x01\n", "spi.initial_ssfs", 2},
      {"[spi]\nopmenu = [0x9F]\n", "spi.opmenu", 2},
      {"[spi]\nlvscc = 0x1000000\n", "spi.lvscc", 2},
      {"[spi]\nuvscc = 0x800000\n", "spi.uvscc", 2},  // VCL lives in LVSCC
      {"[spi_flash]\nbusy_us = \"long\"\n", "spi_flash.busy_us", 2},
      {"[spi_flash]\njedec_id = []\n", "spi_flash.jedec_id", 2},
      {"[spi_flash]\nsize = 0x2000000\n", "spi_flash.size", 2},
      {"[spi_flash]\nsize = 0x300000\n", "spi_flash.size", 2},  // no density code for the default descriptor
      {"[spi_flash]\nimage_file = \"x.bin\"\nerased = true\n", "spi_flash.image_file", 2},
      {"[spi_flash]\nimage_file = \"missing.bin\"\n", "spi_flash.image_file", 2},
      {"[spi_flash]\nerase_opcodes = [[0x03, 4096]]\n", "spi_flash.erase_opcodes", 2},
      {"[spi_flash]\nstatus_write_enable = [0x01]\n", "spi_flash.status_write_enable", 2},
      {"[spi_flash]\nfitted = false\nsize = 4096\n", "spi_flash.size", 3},
      {"[spi_flash.second]\nimage_file = \"x\"\n", "spi_flash.second.image_file", 2},
      {"[spi_flash.descriptor]\ndensity1 = 0x300000\n", "spi_flash.descriptor.density1", 2},
      {"[spi_flash.descriptor]\nfcba = 0x34\n", "spi_flash.descriptor.fcba", 2},
      {"[spi_flash.descriptor]\nvtba = 0xEF\nvscc = [[1, 2], [3, 4]]\n", "spi_flash.descriptor", 1},
      {"[spi_flash.descriptor.regions]\nbios = [0x1800, 0x7FFFFF]\n", "spi_flash.descriptor.regions.bios", 2},
      {"[spi_flash.descriptor.regions]\nregion5 = [0x1000, 0x1FFF]\n", "spi_flash.descriptor", 1},
      {"[parallel_flash]\nkind = \"nor\"\nid = 1\n", "parallel_flash.kind", 2},
      {"[parallel_flash]\nkind = \"fwh\"\n", "parallel_flash.id", 1},
      {"[flash_window]\nbase = 0xFFA00800\n", "flash_window.base", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)Parse(c.text);
      // Reached only when Parse returns normally, which means the bad value was let through.
      ADD_FAILURE() << "accepted";
    } catch (const BoardError &e) {
      EXPECT_EQ(e.Key(), c.key) << e.what();
      EXPECT_EQ(e.Line(), c.line) << e.what();
      // Parse's default file name, since these cases pass none.
      EXPECT_EQ(e.File(), "board.toml");
    }
  }
}

}  // namespace
}  // namespace sim
