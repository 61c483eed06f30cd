// The flash sections of a board and the flash hardware built from them: the PCH's SPI
// controller (at RCBA + 0x3800, following the live RCBA), the fitted SPI flash parts, a
// parallel JEDEC or FWH part, and the memory-mapped flash window.
//
// Board file keys (every key optional; unknown keys are errors):
//   [spi]            pch = "7-series" ("ich8".."ich10", "5-series".."9-series", "100-series"..., or
//                    the series number), fcerr / ael / scip_stuck / never_completes = "never" |
//                    "always" | "cycle:N" | "opcode:0xNN" or a list of those (scip_stuck and
//                    never_completes also take true/false), fcerr_sets_cds, initial_hsfs,
//                    initial_ssfs; what earlier firmware programmed and locked: flockdn = true
//                    (OPMENU, OPTYPE, PREOP, PRn, FRAP grants and BBAR then ignore writes),
//                    preop, optype, opmenu = [entries 0-3, entries 4-7], lvscc (bit 23 VCL
//                    locks LVSCC and UVSCC), uvscc. The SPI clock is [timing] spi_clock_hz.
//   [spi_flash]      fitted, part = "W25Q64" (a part of Hardware/FlashParts.h: its ID, size, erase
//                    opcodes and status write enable; the keys below override them), jedec_id
//                    ([0xEF,0x40,0x17] or "EF4017"), size, image_file (relative
//                    to the board file, padded with 0xFF) | erased = true | a descriptor built
//                    from [spi_flash.descriptor] (the default), status_write_enable, erase_opcodes
//                    = [[opcode, bytes], ...] (0 bytes: whole part), page_program_us,
//                    write_status_us, erase_4k_us, erase_32k_us, erase_64k_us, chip_erase_us,
//                    busy_us (write in progress from reset for that long, as after another
//                    master's erase: the part answers only RDSR, every other command reads 0xFF)
//   [spi_flash.second]  a second component: the same part keys but image_file/erased
//   [spi_flash.descriptor]  generation, components, density1, density2, flcomp, clocks, flill,
//                    vscc = [[jedec_id, value], ...], vtba, vtl, masters, straps, fcba, frba,
//                    fmba, fisba, fmsba (flash offsets), nr, msl
//   [spi_flash.descriptor.regions]  descriptor / bios / me / gbe / platform = [base, limit]
//   [parallel_flash] kind = "jedec" | "fwh", id (16-bit, as read), size, image_file, id_offset,
//                    command_offset1, command_offset2, address_mask
//   [flash_window]   base (default 0xFFA00000; the window ends at 4 GiB)
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Hardware/Bus.h"
#include "Hardware/FlashDescriptor.h"
#include "Hardware/FlashWindow.h"
#include "Hardware/ParallelFlash.h"
#include "Hardware/SpiController.h"
#include "Hardware/SpiFlashChip.h"

namespace sim {

class LpcBridge;
class TomlSection;
struct FlashPart;

// The descriptor fields a board gets when it says nothing: one component of the part's size,
// descriptor and BIOS regions, and a VSCC entry for the part (erase 0x20, 4 KiB, 64-byte writes).
DescriptorFields DefaultDescriptor(const SpiFlashChipConfig &chip);
inline constexpr uint32_t kDefaultVscc = 0x20052005;

// The fitted SPI flash: component 1, an optional component 2, and what the flash holds.
struct SpiFlashBoardConfig {
  enum class Contents { Descriptor, Erased, Image };
  SpiFlashChipConfig chip;                     // chip.image is ignored; see contents
  std::optional<SpiFlashChipConfig> second;
  Contents contents = Contents::Descriptor;
  DescriptorFields descriptor = DefaultDescriptor(SpiFlashChipConfig{});
  // Descriptor fields laid out as this generation does; absent: the PCH's ([spi] pch).
  std::optional<PchGeneration> descriptor_generation;
  std::vector<uint8_t> image;                  // Contents::Image: the linear flash, unpadded
  std::string image_file;                      // where the image came from, for the report
  bool part_given = false;                     // the board named the part (part or jedec_id)
  // What --flash-image took from a dump and what it assumed, for the report (label, text).
  std::vector<std::pair<std::string, std::string>> dump_notes;

  uint64_t Bytes() const { return chip.size + (second ? second->size : 0); }
};

// The chip model of a part of the parts table: its ID, size, erase opcodes and status write enable.
void ApplyFlashPart(const FlashPart &part, SpiFlashChipConfig &chip);

// A SPI part with the default descriptor for its id and size (what a board gets from
// [spi_flash] jedec_id and size alone).
SpiFlashBoardConfig MakeSpiFlash(std::vector<uint8_t> jedec_id, uint64_t size);
// The same part holding a descriptor built from `fields` (its generation is used as given).
SpiFlashBoardConfig MakeSpiFlashWithDescriptor(std::vector<uint8_t> jedec_id, uint64_t size, DescriptorFields fields);
// The same part holding `image` (a descriptor region or a whole image; padded with 0xFF).
SpiFlashBoardConfig MakeSpiFlashWithImage(std::vector<uint8_t> jedec_id, uint64_t size, std::vector<uint8_t> image);

struct SpiFlashReset;

struct FlashConfig {
  PchGeneration pch;                           // [spi] pch
  SpiControllerConfig spi;                     // its generation is replaced by pch
  // A W25Q64 with a default descriptor unless the board says otherwise; absent: no SPI part.
  std::optional<SpiFlashBoardConfig> spi_flash = SpiFlashBoardConfig{};
  std::optional<ParallelFlashConfig> parallel;
  uint64_t window_base = 0xFFA00000;
  // The SPI flash's contents at reset as they were worked out when the board was read (ParseFlash).
  std::shared_ptr<const SpiFlashReset> spi_reset;
};

// What the board's SPI flash holds at reset, worked out once as the board is read: the linear
// image and the descriptor the PCH loads from component 1. It keeps the fields it was made from,
// and the flash hardware takes it only while the board's fields still match them, so a board
// changed after it was read is built from what it says then.
struct SpiFlashReset {
  // What it was made from.
  PchGeneration pch;
  SpiFlashBoardConfig::Contents contents = SpiFlashBoardConfig::Contents::Descriptor;
  uint64_t size1 = 0;
  std::optional<uint64_t> size2;
  DescriptorFields descriptor;
  std::optional<PchGeneration> descriptor_generation;
  // What it is.
  std::vector<uint8_t> image;                      // BuildSpiFlashImage
  std::shared_ptr<const LoadedDescriptor> loaded;  // as the board's PCH loads it

  // For contents built from the board (a descriptor, or erased); nullptr for an image file and
  // for a board without a SPI part. Throws what BuildSpiFlashImage throws.
  static std::shared_ptr<const SpiFlashReset> Of(const FlashConfig &flash);
  bool Matches(const FlashConfig &flash) const;
};

// The linear flash contents (component 1 then component 2) as the board describes them, up to
// the last byte that is not erased (0xFF): the parts read the rest as erased.
// Throws std::invalid_argument for descriptor fields that do not fit or an image too large.
std::vector<uint8_t> BuildSpiFlashImage(const SpiFlashBoardConfig &config, const PchGeneration &pch);

// Reads [spi], [spi_flash] (with .second, .descriptor, .descriptor.regions), [parallel_flash]
// and [flash_window] from the board file's root table into `flash`, finishing each table it opens.
// A bad value is a BoardError naming file, line and key.
void ParseFlash(TomlSection &root, FlashConfig &flash);

class FlashHardware {
 public:
  // Borrows the configuration, which outlives the hardware (the machine's board holds it).
  FlashHardware(Context &ctx, const FlashConfig &config, Bus &bus, const LpcBridge &lpc, const TimingTable &timing);
  FlashHardware(Context &, FlashConfig &&, Bus &, const LpcBridge &, const TimingTable &) = delete;
  FlashHardware(const FlashHardware &) = delete;
  FlashHardware &operator=(const FlashHardware &) = delete;

  const FlashConfig &Config() const { return config_; }
  SpiController &Spi() { return *spi_; }
  // The SPI parts, component 1 first; empty when none is fitted.
  const std::vector<SpiFlashChip *> &SpiChips() const { return chip_list_; }
  ParallelFlash *Parallel() { return parallel_ ? &*parallel_ : nullptr; }
  FlashWindow &WindowModel() { return *window_; }
  // Where the SPI registers decode now: RCBA + 0x3800 while RCBA is enabled.
  Window SpiBar() const;
  // The descriptor of the flash as fitted, read as the board's PCH reads it.
  const DescriptorInfo &Descriptor() const { return spi_->Descriptor(); }
  // Checks at the end of a boot (the parts' write-enable latches).
  void EndOfBootChecks(uint64_t now_ps);

 private:
  const FlashConfig &config_;
  const LpcBridge &lpc_;
  // The models live in the hardware itself: none is an allocation of its own at every build.
  std::array<std::optional<SpiFlashChip>, 2> chips_;
  std::vector<SpiFlashChip *> chip_list_;
  std::optional<ParallelFlash> parallel_;
  std::optional<SpiController> spi_;
  std::optional<FlashWindow> window_;
};

}  // namespace sim
