// SPI flash initialisation against the controller, the SPI part and the descriptor it holds:
// what the controller holds afterwards, the JEDEC id check, the VSCC values from the table or
// built from the command table, and the size fields of a sentinel record.
#include <gtest/gtest.h>

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FlashDevice/FlashCandidates.h"
#include "Hardware/LpcBridge.h"
#include "Library/HardwareAccessLib.h"

namespace {

using flashtest::LastSpiWrite;
using flashtest::SpiRegister;
using flashtest::SpiWrites;

// Descriptor reads (FDATA0 cycles with entry 4) and their addresses.
std::vector<uint32_t> DescriptorReadAddresses(sim::Machine &m) {
  std::vector<uint32_t> out;
  for (const auto &c : m.Flash().Spi().Cycles())
    if (c.menu_entry == 4) out.push_back(c.address);
  return out;
}

size_t PostCodes(sim::Machine &m) {
  size_t n = 0;
  for (const auto &w : m.Hw().post_codes.Writes()) n += w.port == 0x80 && w.value == PCH_SPI_INIT_POST_CODE;
  return n;
}

TEST(SpiFlashInit, ProgramsTheControllerForTheFittedPart) {
  sim::BoardConfig board = flashtest::ShippedBoard("flash-spi.toml");
  board.flash.spi.initial_hsfs = PCH_SPI_HSFS_FDONE | PCH_SPI_HSFS_FCERR | PCH_SPI_HSFS_AEL;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  ASSERT_EQ(flashtest::HintValue(m), 1u);

  EXPECT_EQ(SpiRegister(m, PCH_SPI_OPMENU0, 4), 0x0105209Fu);
  EXPECT_EQ(SpiRegister(m, PCH_SPI_OPMENU1, 4), 0xD80B0203u);
  EXPECT_EQ(SpiRegister(m, PCH_SPI_OPTYPE, 2), 0xEE4Cu);
  EXPECT_EQ(SpiRegister(m, PCH_SPI_PREOP, 2), 0x5006u);
  EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), 0x20052005u) << "the VSCC table's value, written as found";
  EXPECT_EQ(LastSpiWrite(m, PCH_SPI_UVSCC), 0x20052005u);
  EXPECT_EQ(SpiRegister(m, PCH_SPI_LVSCC, 4), 0x2005u) << "the bits LVSCC keeps";
  EXPECT_EQ(m.Hw().lpc.BiosCntl(), 0x00) << "SRC cleared";
  EXPECT_EQ(SpiRegister(m, PCH_SPI_HSFS, 2) & 0x7, 0u) << "leftover FDONE, FCERR, AEL cleared";
  EXPECT_EQ(mFlashDevice.BlockCount, 2048) << "a record with a real id keeps its geometry";

  // The post code comes first, on port 0x80 and in CMOS 0x6F.
  ASSERT_EQ(PostCodes(m), 1u);
  EXPECT_EQ(m.Hw().cmos.Byte(CMOS_POST_CODE_INDEX), PCH_SPI_INIT_POST_CODE);
  const auto &records = m.Ctx().trace.Records();
  auto post = std::find_if(records.begin(), records.end(),
                           [](const auto &r) { return r.channel == "port" && r.U("port") == 0x80u; });
  auto spi = std::find_if(records.begin(), records.end(),
                          [&](const auto &r) { return r.channel == "mmio" && r.U("address") == mSpiBar + PCH_SPI_HSFS; });
  ASSERT_NE(post, records.end());
  EXPECT_LT(post->seq, spi->seq);
}

struct BuiltCase {
  const char *name;
  uint32_t opmenu_low;
  uint16_t prefixes;
  uint8_t wsr, wg, no_prefix;
  uint32_t erase;
  uint32_t vscc;
};

// A part the descriptor's table does not list gets a value built from its command table.
TEST(SpiFlashInit, BuildsTheVsccValueFromTheCommandTable) {
  const BuiltCase cases[] = {
      {"D8 erase, 64 KiB, prefix 06 wins over 50", 0x0105D89F, 0x5006, 0, 0, 0, 0x10000, 0xD813},
      {"the same without the prefix test", 0x0105D89F, 0x5006, 0, 0, 1, 0x10000, 0xD803},
      {"prefixes 50 and 00 give WSR, no WEWS", 0x0105209F, 0x0050, 0, 0, 0, 0x1000, 0x2009},
      {"8 KiB erase has no code: BES 0", 0x0105209F, 0x0006, 0, 0, 0, 0x2000, 0x2010},
      {"WSR and WG from the flags, no prefix test, 256-byte erase", 0x0105209F, 0x5006, 1, 1, 1, 0x100, 0x200C},
      {"WSR from the flags stays with prefix 06", 0x0105209F, 0x0006, 1, 0, 0, 0x1000, 0x2019},
  };
  for (const BuiltCase &c : cases) {
    SCOPED_TRACE(c.name);
    flashtest::SpiCommands commands;
    commands.opmenu_low = c.opmenu_low;
    commands.prefixes = c.prefixes;
    commands.write_status_required = c.wsr;
    commands.write_granularity_64 = c.wg;
    commands.no_prefix_write_status = c.no_prefix;
    commands.erase_block_size = c.erase;
    sim::BoardConfig board = flashtest::OneSpiCandidate({}, commands);
    board.flash.spi_flash->descriptor.vscc.clear();
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(flashtest::HintValue(m), 1u);
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), c.vscc);
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_UVSCC), c.vscc);
  }
}

struct IdCase {
  const char *name;
  std::vector<uint8_t> part_id;
  uint32_t device_id;
  uint8_t read_id_bytes;
  bool identified;
  bool fcerr = false;  // every cycle ends with FCERR
};

// The id is compared as FDATA0 holds it after the read: first byte lowest, bytes beyond the
// read zero. A table that reads no id bytes cannot identify a part and runs no id cycle.
TEST(SpiFlashInit, JedecIdCheck) {
  const IdCase cases[] = {
      {"3 bytes match", {0x12, 0x34, 0x56}, 0x00563412, 3, true},
      {"byte order matters", {0x12, 0x34, 0x56}, 0x12345600, 3, false},
      {"2 bytes read", {0x12, 0x34, 0x56}, 0x00003412, 2, true},
      {"2 bytes read, 3 expected", {0x12, 0x34, 0x56}, 0x00563412, 2, false},
      {"an all-zero id matches DeviceId 0", {0x00, 0x00, 0x00}, 0, 3, true},
      {"no id bytes", {0x12, 0x34, 0x56}, 0x00563412, 0, false},
      {"a failed id cycle identifies nothing, not even DeviceId 0", {0x12, 0x34, 0x56}, 0, 3, false, true},
  };
  for (const IdCase &c : cases) {
    SCOPED_TRACE(c.name);
    flashtest::Entry entry;
    entry.device_id = c.device_id;
    flashtest::SpiCommands commands;
    commands.read_id_bytes = c.read_id_bytes;
    sim::BoardConfig board = flashtest::OneSpiCandidate(entry, commands);
    board.flash.spi_flash->chip.jedec_id = c.part_id;
    if (c.fcerr) board.flash.spi.fcerr = {sim::CycleTrigger{}};
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(flashtest::HintValue(m), c.identified ? 1u : 0u);
    if (!c.identified) {
      EXPECT_TRUE(SpiWrites(m, PCH_SPI_LVSCC).empty()) << "nothing programmed for a part not read";
    }
    const auto &cycles = m.Flash().Spi().Cycles();
    if (c.read_id_bytes == 0) {
      EXPECT_TRUE(cycles.empty()) << "no cycle with a wrapped byte count";
    } else {
      ASSERT_FALSE(cycles.empty());
      EXPECT_EQ(cycles.front().opcode, 0x9F);
      EXPECT_EQ(cycles.front().data.size(), c.fcerr ? 0u : c.read_id_bytes) << "a blocked cycle moves no data";
    }
  }
}

// A candidate whose id does not match leaves its opcode settings in the controller and changes
// nothing else: BIOS_CNTL, LVSCC, UVSCC and the record are as they were.
TEST(SpiFlashInit, IdMismatchTouchesNothingPastTheOpcodeMenu) {
  flashtest::Entry entry;
  entry.device_id = 0x001840EF;  // a W25Q128 is expected, a W25Q64 is fitted
  flashtest::SpiCommands commands;
  commands.opmenu_high = 0xC70B0203;
  sim::BoardConfig board = flashtest::OneSpiCandidate(entry, commands);
  board.hardware.lpc.bios_cntl = 0x0B;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(flashtest::HintValue(m), 0u);
  EXPECT_EQ(SpiRegister(m, PCH_SPI_OPMENU1, 4), 0xC70B0203u);
  EXPECT_EQ(SpiRegister(m, PCH_SPI_PREOP, 2), 0x5006u);
  EXPECT_EQ(m.Hw().lpc.BiosCntl(), 0x0B);
  EXPECT_TRUE(SpiWrites(m, PCH_SPI_LVSCC).empty());
  EXPECT_TRUE(SpiWrites(m, PCH_SPI_UVSCC).empty());
  EXPECT_TRUE(SpiWrites(m, PCH_SPI_FDOC).empty()) << "the descriptor is not read";
  EXPECT_EQ(m.Flash().Spi().Cycles().size(), 1u) << "the id read only";
  EXPECT_EQ(mFlashDevice.DeviceId, 0x001840EFu);
  EXPECT_EQ(mFlashDevice.SizeCode, 7);
  EXPECT_EQ(mFlashDevice.BlockCount, 2048);
  EXPECT_EQ(mSpiCommandTable.Size, 0x800000u);
}

struct SentinelCase {
  const char *name;
  std::optional<uint64_t> density;   // descriptor density1 (bytes)
  std::optional<uint32_t> flcomp;    // or a raw FLCOMP
  uint16_t block_size;
  uint32_t size;
  uint8_t size_code;
  uint16_t block_count;
};

// DeviceId 0x12345678: no id is read and the size fields come from component 1's density.
TEST(SpiFlashInit, SentinelRecordTakesItsSizeFromTheDescriptor) {
  const SentinelCase cases[] = {
      {"16 MiB, 4 KiB blocks", 16ull << 20, {}, 16, 0x1000000, 8, 4096},
      {"8 MiB, 64 KiB blocks", 8ull << 20, {}, 256, 0x800000, 7, 128},
      {"512 KiB", 512ull << 10, {}, 16, 0x80000, 3, 128},
      {"density code 7: no size", {}, 0x00000007, 16, 0, 0xFF, 0},
      {"16 MiB in 256-byte blocks: the count is held at 0xFFFF", 16ull << 20, {}, 1, 0x1000000, 8, 0xFFFF},
      {"no block size: the count is left", 16ull << 20, {}, 0, 0x1000000, 8, 77},
  };
  for (const SentinelCase &c : cases) {
    SCOPED_TRACE(c.name);
    flashtest::Entry entry;
    entry.device_id = FLASH_DEVICE_ID_FROM_DESCRIPTOR;
    entry.block_size = c.block_size;
    entry.block_count = 77;
    sim::BoardConfig board = flashtest::OneSpiCandidate(entry);
    auto &flash = *board.flash.spi_flash;
    flash.chip.size = 16ull << 20;
    if (c.density) flash.descriptor.density1 = *c.density;
    flash.descriptor.flcomp = c.flcomp;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(flashtest::HintValue(m), 1u) << "a sentinel record cannot fail";
    EXPECT_EQ(mSpiCommandTable.Size, c.size);
    EXPECT_EQ(mFlashDevice.SizeCode, c.size_code);
    EXPECT_EQ(mFlashDevice.BlockCount, c.block_count);
    EXPECT_EQ(mFlashDevice.BlockSize, c.block_size);
    ASSERT_FALSE(m.Flash().Spi().Cycles().empty());
    EXPECT_EQ(m.Flash().Spi().Cycles().front().menu_entry, 4) << "no id cycle: the first is a descriptor read";
  }
}

// Without a valid descriptor (HSFS.FDV clear) nothing is derived: the sentinel record keeps its
// fields, no upper search is made, and both VSCC registers get the built value.
TEST(SpiFlashInit, InvalidDescriptorLeavesTheRecordAndBuildsTheValue) {
  flashtest::Entry entry;
  entry.device_id = FLASH_DEVICE_ID_FROM_DESCRIPTOR;
  entry.block_count = 100;
  sim::BoardConfig board = flashtest::OneSpiCandidate(entry);
  board.flash.spi_flash->contents = sim::SpiFlashBoardConfig::Contents::Erased;
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  ASSERT_FALSE(m.Flash().Spi().DescriptorValid());
  EXPECT_EQ(flashtest::HintValue(m), 1u);
  EXPECT_EQ(mFlashDevice.BlockCount, 100);
  EXPECT_EQ(mSpiCommandTable.Size, 16u * 100 * 256) << "the size from the entry";
  EXPECT_TRUE(SpiWrites(m, PCH_SPI_FDOC).empty());
  EXPECT_EQ(DescriptorReadAddresses(m), (std::vector<uint32_t>{0xEFC})) << "FLUMAP1 reads erased: the search ends";
  EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), 0x2015u);
  EXPECT_EQ(LastSpiWrite(m, PCH_SPI_UVSCC), 0x2015u);
}

struct TableCase {
  const char *name;
  std::vector<sim::VsccEntry> entries;
  std::optional<uint8_t> vtl;
  uint32_t lvscc;
  std::vector<uint32_t> table_reads;  // offsets from the table base
};

// The lower search walks whole entries of VTL dwords and stops at the first erased id dword.
TEST(SpiFlashInit, VsccTableSearch) {
  const uint32_t id = 0x001740EF, built = 0x2015;
  const TableCase cases[] = {
      {"first entry", {{id, 0x11112222}}, {}, 0x11112222, {0, 4}},
      {"second entry", {{0x001720C2, 0x33}, {id, 0x44}}, {}, 0x44, {0, 8, 12}},
      {"VTL 1: no whole entry", {{id, 0x55}}, 1, built, {}},
      {"VTL 5: the dword at 16 is not read", {{0x1, 0x1}, {0x2, 0x2}, {id, 0x66}}, 5, built, {0, 8}},
      {"an erased id ends the search", {{0xFFFFFFFF, 0x77}, {id, 0x88}}, {}, built, {0}},
      {"an erased value is not found", {{id, 0xFFFFFFFF}}, {}, built, {0, 4}},
  };
  for (const TableCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig board = flashtest::OneSpiCandidate();
    auto &descriptor = board.flash.spi_flash->descriptor;
    descriptor.vscc = c.entries;
    descriptor.vtl = c.vtl;
    descriptor.vtba = 0xDF;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), c.lvscc);
    std::vector<uint32_t> reads;
    for (uint32_t a : DescriptorReadAddresses(m))
      if (a != PCH_SPI_FLUMAP1_OFFSET) reads.push_back(a - 0xDF0);
    EXPECT_EQ(reads, c.table_reads);
  }
}

// Two components: the upper value is the entry keyed 0, or the lower value when the table has
// none.
TEST(SpiFlashInit, UpperVsccOfTwoComponents) {
  const std::vector<sim::VsccEntry> unkeyed = {{0x001740EF, 0x20152015}, {0x001640EF, 0x20052005}};
  struct Case {
    const char *name;
    std::vector<sim::VsccEntry> entries;
    uint32_t lvscc, uvscc;
    std::vector<sim::CycleTrigger> fcerr;
  } cases[] = {
      {"no entry keyed 0", unkeyed, 0x20152015, 0x20152015, {}},
      {"an entry keyed 0", {{0x001740EF, 0x20152015}, {0, 0x0000D815}}, 0x20152015, 0x0000D815, {}},
      // Cycles: 1 id, 2-4 lower search (FLUMAP1, entry 0 id, its value), 5 FLUMAP1, 6-7 the
      // upper search's id reads. Failed reads find nothing, they do not read as an id of 0.
      {"FCERR on the upper search's table reads", unkeyed, 0x20152015, 0x20152015,
       {{sim::CycleTrigger::Kind::Cycle, 6}, {sim::CycleTrigger::Kind::Cycle, 7}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardConfig board = flashtest::ShippedBoard("flash-spi-two-components.toml");
    board.flash.spi_flash->descriptor.vscc = c.entries;
    board.flash.spi.fcerr = c.fcerr;
    sim::Machine m(board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), c.lvscc);
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_UVSCC), c.uvscc);
  }
}

// Once boot services have ended, initialisation leaves BIOS_CNTL alone; it still programs the
// controller and emits its post code.
TEST(SpiFlashInit, AfterExitBootServicesBiosControlIsNotTouched) {
  sim::Machine m(flashtest::ShippedBoard("flash-spi.toml"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_FALSE(SpiExitBootServicesSeen());
  ASSERT_EQ(m.BootServices().PlatformExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(SpiExitBootServicesSeen());
  MmioStore8(0xE0000000 + PCH_LPC_BIOS_CNTL, 0x08);  // SRC set again behind the driver's back
  ASSERT_EQ(m.Hw().lpc.BiosCntl(), 0x08);
  EXPECT_EQ(SpiFlashInit(&mFlashDevice), EFI_SUCCESS);
  EXPECT_EQ(m.Hw().lpc.BiosCntl(), 0x08);
  EXPECT_EQ(PostCodes(m), 2u);
  EXPECT_EQ(SpiWrites(m, PCH_SPI_LVSCC).size(), 2u);
}

}  // namespace
