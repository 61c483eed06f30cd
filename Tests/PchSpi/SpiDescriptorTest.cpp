// SPI initialisation on descriptors nobody on this project wrote (three real boards), and an
// outside check: coreboot's ifdtool dumps the flash image the model holds, and the component
// count, the VSCC entry of the fitted part and the component 1 density it prints are compared
// with what the driver read and programmed.
#include <gtest/gtest.h>

#include <algorithm>

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FlashModel/IfdTool.h"
#include "FlashDevice/FlashCandidates.h"

namespace {

using flashtest::LastSpiWrite;

struct RealDescriptor {
  const char *file;
  const char *pch;
  bool two_chips;
  std::vector<uint8_t> listed;  // a part its VSCC table lists (8 MiB)
  uint32_t listed_id;
};

const RealDescriptor kReal[] = {
    {"descriptors/ich9-t400.bin", "ich9", false, {0xC2, 0x20, 0x17}, 0x001720C2},  // MX25L6405D
    {"descriptors/ibexpeak-x201t.bin", "5-series", false, {0xEF, 0x40, 0x17}, 0x001740EF},  // W25Q64
    {"descriptors/pantherpoint-x230-2chips.bin", "7-series", true, {0xEF, 0x40, 0x17}, 0x001740EF},
};

// A part none of the tables lists.
const std::vector<uint8_t> kSst25vf064c = {0xBF, 0x25, 0x4B};  // 0x004B25BF
const std::vector<uint8_t> kW25X64 = {0xEF, 0x30, 0x17};       // 0x001730EF, listed by the first two

sim::BoardConfig RealBoard(const RealDescriptor &d, const std::vector<uint8_t> &part, uint32_t device_id) {
  flashtest::Entry entry;
  entry.device_id = device_id;
  sim::BoardConfig board = flashtest::OneSpiCandidate(entry);
  board.flash.pch = *sim::ParsePchGeneration(d.pch);
  board.flash.spi.generation = board.flash.pch;
  board.flash.spi_flash = sim::MakeSpiFlashWithImage(part, 8ull << 20, flashtest::ReadTestData(d.file));
  if (d.two_chips) {
    sim::SpiFlashChipConfig second;
    second.name = "W25Q32";
    second.jedec_id = {0xEF, 0x40, 0x16};
    second.size = 4ull << 20;
    board.flash.spi_flash->second = second;
  }
  return board;
}

// The linear flash as the model holds it: component 1, then component 2.
std::vector<uint8_t> FlashImage(sim::Machine &m) {
  std::vector<uint8_t> image;
  for (const auto *chip : m.Flash().SpiChips()) {
    const std::vector<uint8_t> bytes = chip->Array().Bytes(0, chip->Size());
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

// The component count the driver computed: FLMAP0.NC + 1 from its FDOD read.
std::optional<unsigned> DriverComponentCount(sim::Machine &m) {
  std::optional<unsigned> count;
  bool flmap0 = false;
  for (const auto &r : m.Ctx().trace.Records()) {
    if (r.channel != "mmio") continue;
    if (r.U("address") == mSpiBar + PCH_SPI_FDOC && r.op == "Write32") flmap0 = r.U("value") == PCH_SPI_FDOC_FLMAP0;
    if (r.U("address") == mSpiBar + PCH_SPI_FDOD && r.op == "Read32" && flmap0)
      count = ((*r.U("value") & PCH_SPI_FLMAP0_NC_MASK) >> PCH_SPI_FLMAP0_NC_SHIFT) + 1;
  }
  return count;
}

std::optional<uint32_t> IfdVscc(const flashtest::IfdToolDump &dump, uint32_t jedec_id) {
  for (const auto &e : dump.vscc)
    if (e.jedec_id == jedec_id) return e.vscc;
  return std::nullopt;
}

// The built value of the default command table: EO 0x20, WG, WEWS (prefix 06), 4 KiB blocks.
constexpr uint32_t kBuiltDefault = 0x2015;

TEST(SpiDescriptor, RealDescriptorsGiveTheTableValueOrTheBuiltOne) {
  for (const RealDescriptor &d : kReal) {
    struct Part {
      const std::vector<uint8_t> &id;
      uint32_t device_id;
      bool listed;
    } parts[] = {{d.listed, d.listed_id, true}, {kSst25vf064c, 0x004B25BF, false}};
    for (const Part &p : parts) {
      SCOPED_TRACE(testing::Message() << d.file << " with " << std::hex << p.device_id);
      sim::Machine m(RealBoard(d, p.id, p.device_id));
      ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
      ASSERT_TRUE(m.Flash().Spi().DescriptorValid());
      EXPECT_EQ(flashtest::HintValue(m), 1u);
      const uint32_t expected = p.listed ? 0x20052005 : kBuiltDefault;
      EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), expected);
      EXPECT_EQ(LastSpiWrite(m, PCH_SPI_UVSCC), expected) << "no table has an entry keyed 0";
      EXPECT_EQ(DriverComponentCount(m), d.two_chips ? 2u : 1u);
      EXPECT_TRUE(m.Ctx().diags.All().empty());
    }
  }
}

// ifdtool and the driver agree on the images the model builds and the real ones it holds.
TEST(SpiDescriptor, IfdToolAgreesWithWhatTheDriverRead) {
  if (!flashtest::IfdToolPath()) GTEST_SKIP() << "ifdtool (coreboot-utils) was not found";
  struct Case {
    std::string name;
    sim::BoardConfig board;
    uint32_t device_id;
  };
  std::vector<Case> cases;
  for (const RealDescriptor &d : kReal) cases.push_back({d.file, RealBoard(d, d.listed, d.listed_id), d.listed_id});
  cases.push_back({"ich9 with a W25X64, its second entry", RealBoard(kReal[0], kW25X64, 0x001730EF), 0x001730EF});
  cases.push_back({"built: flash-spi.toml", flashtest::ShippedBoard("flash-spi.toml"), 0x001740EF});
  cases.push_back({"built: flash-spi-two-components.toml", flashtest::ShippedBoard("flash-spi-two-components.toml"),
                   0x001740EF});

  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(c.board);
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    const auto dump = flashtest::RunIfdTool(FlashImage(m), flashtest::IfdPlatformFor(m.Flash().Config().pch));
    ASSERT_TRUE(dump.ok) << dump.error;
    EXPECT_EQ(DriverComponentCount(m), dump.components);
    const auto listed = IfdVscc(dump, c.device_id);
    ASSERT_TRUE(listed.has_value()) << "ifdtool lists the fitted part";
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_LVSCC), *listed);
    // The upper search is keyed 0; with no such entry UVSCC takes the lower value.
    const auto upper = dump.components > 1 ? IfdVscc(dump, 0) : std::nullopt;
    EXPECT_EQ(LastSpiWrite(m, PCH_SPI_UVSCC), upper.value_or(*listed));
  }
}

// A sentinel record takes its size from FLCOMP bits 2:0, component 1's density, which is what
// ifdtool prints for it on every one of these generations (the 5 and 7 series descriptors hold
// 0xC in bits 3:0, component 2's field reaching into bit 3).
TEST(SpiDescriptor, SentinelSizeAgainstIfdTool) {
  if (!flashtest::IfdToolPath()) GTEST_SKIP() << "ifdtool (coreboot-utils) was not found";
  for (const RealDescriptor &d : kReal) {
    SCOPED_TRACE(d.file);
    sim::Machine m(RealBoard(d, d.listed, FLASH_DEVICE_ID_FROM_DESCRIPTOR));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    const auto dump = flashtest::RunIfdTool(FlashImage(m), flashtest::IfdPlatformFor(m.Flash().Config().pch));
    ASSERT_TRUE(dump.ok) << dump.error;
    EXPECT_EQ(dump.density1_bytes, 8ull << 20);
    EXPECT_EQ(mSpiCommandTable.Size, dump.density1_bytes);
    EXPECT_EQ(mFlashDevice.SizeCode, 7);
    EXPECT_EQ(mFlashDevice.BlockCount, (8u << 20) / (16 * 256));
    EXPECT_EQ(flashtest::HintValue(m), 1u);
  }
}

}  // namespace
