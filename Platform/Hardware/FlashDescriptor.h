// The Intel flash descriptor: the PCH generations that place and encode it differently, a
// builder that lays a descriptor into a flash image from fields, and a reader that parses one
// back out of an image (the report shows the descriptor's true fields next to what the driver
// read through the controller).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "IndustryStandard/PchSpiRegisters.h"

namespace sim {

// Descriptor items the firmware reads too come from the one map (IndustryStandard/PchSpiRegisters.h).
inline constexpr uint32_t kDescriptorSignature = PCH_SPI_DESCRIPTOR_SIGNATURE;
inline constexpr uint32_t kDescriptorSize = 0x1000;
inline constexpr uint32_t kFlumap1Offset = PCH_SPI_FLUMAP1_OFFSET;
inline constexpr uint32_t kUnusedRegion = 0x00001FFF;  // base 0x1FFF above limit 0 (13-bit fields)

// Component density fields of FLCOMP: three bits each (ICH8-10 and the 5 to 9 series: component
// 1 in 2:0, component 2 in 5:3) or four bits each (100 series on: 3:0 and 7:4).
enum class DensityEncoding { ThreeBit, FourBit };

// Where the descriptor sits and how its fields are encoded depends on the PCH generation.
struct PchGeneration {
  bool ich = false;  // ICH8, ICH9, ICH10
  int series = 7;    // 8..10 for an ICH; 5..9 or 100, 200, ... for a PCH

  // The signature sits at flash offset 0x0 on ICH8-10 and at 0x10 from the 5 series on.
  uint32_t SignatureOffset() const { return ich ? 0x0 : 0x10; }
  DensityEncoding Encoding() const {
    return (!ich && series >= 100) ? DensityEncoding::FourBit : DensityEncoding::ThreeBit;
  }
  std::string Name() const;  // "ich9", "7-series", "100-series"
  bool operator==(const PchGeneration &) const = default;
};

// "ich8", "ich9", "ich10", "5-series" ... "9-series", "100-series", "200-series", ...; nullopt
// when the text names no generation.
std::optional<PchGeneration> ParsePchGeneration(std::string_view text);
// A bare number names a PCH series: 5..9, or a multiple of 100 from 100 on.
std::optional<PchGeneration> PchGenerationFromNumber(uint64_t number);

// Size in bytes that a density code stands for; 0 for a reserved or unused code.
uint64_t DensityBytes(unsigned code, DensityEncoding encoding);
// The code of a density in bytes; nullopt when the encoding has none for it.
std::optional<unsigned> DensityCode(uint64_t bytes, DensityEncoding encoding);
// The density code of component (0 or 1) in an FLCOMP value.
unsigned DensityField(uint32_t flcomp, int component, DensityEncoding encoding);
// "8MB", "512KB", "reserved", as a datasheet table would print it.
std::string DensityName(unsigned code, DensityEncoding encoding);

// A flash region as byte offsets, limit inclusive (a multiple of 4 KiB minus one).
struct FlashRegion {
  uint32_t base = 0;
  uint32_t limit = 0;
  bool operator==(const FlashRegion &) const = default;
};
// FLREGn encoding, in 4 KiB units: base 12:0 and limit 28:16 on three-bit generations, base 14:0
// and limit 30:16 on four-bit ones. An unused region has its base above its limit.
uint32_t EncodeRegion(const std::optional<FlashRegion> &region,
                      DensityEncoding encoding = DensityEncoding::ThreeBit);
std::optional<FlashRegion> DecodeRegion(uint32_t flreg, DensityEncoding encoding = DensityEncoding::ThreeBit);

struct VsccEntry {
  uint32_t jedec_id = 0;  // vendor 7:0, device bytes 15:8 and 23:16
  uint32_t vscc = 0;
  bool operator==(const VsccEntry &) const = default;
};
// The JEDEC id dword of a VSCC table entry from the id bytes a part answers to 0x9F.
uint32_t VsccJedecId(std::span<const uint8_t> id_bytes);

// Regions by index: 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform data; four-bit generations
// add regions 5 to 8.
inline constexpr int kRegionCount = 5;
inline constexpr int kMaxRegionCount = 9;
inline int RegionCount(DensityEncoding encoding) { return encoding == DensityEncoding::ThreeBit ? kRegionCount : kMaxRegionCount; }
std::string_view RegionName(int index);  // "descriptor", "bios", "me", "gbe", "platform", "region5"...

// The fields a descriptor is built from. Defaults describe a plain one-component part: the
// descriptor in the first 4 KiB, the BIOS region in the rest, the other regions unused.
struct DescriptorFields {
  PchGeneration generation;
  unsigned components = 1;                  // NC + 1, 1 to 4 (real parts: 1 or 2)
  uint64_t density1 = 8ull << 20;           // bytes; must have a code in the generation's encoding
  std::optional<uint64_t> density2;         // absent: the field holds the "unused" code (0xF on
                                            // four-bit generations) or 0 on three-bit ones
  std::optional<uint32_t> flcomp;           // raw FLCOMP: replaces the density and clock fields
  uint32_t flcomp_clocks = 0;               // FLCOMP bits 31:8: clocks and fast-read support
  uint32_t flill = 0;                       // four forbidden opcodes
  // FLREG0..; absent entries are unused. Empty: descriptor 0-0xFFF and BIOS 0x1000-end.
  std::vector<std::optional<FlashRegion>> regions;
  std::vector<uint32_t> masters = {0xFFFF0000, 0x0C0D0000, 0x08080118};  // FLMSTR1..
  std::vector<uint32_t> pch_straps = {};    // ISL dwords at FISBA
  std::vector<VsccEntry> vscc;
  uint8_t vtba = 0xDF;                      // VSCC table at VTBA << 4
  std::optional<uint8_t> vtl;               // raw VTL; absent: two dwords per entry
  // Section bases (value << 4 is the flash offset); absent: the usual layout for the generation.
  std::optional<uint8_t> fcba, frba, fmba, fisba, fmsba;
  std::optional<uint8_t> nr;                // FLMAP0 NR; absent: number of regions - 1
  uint8_t msl = 0;                          // FLMAP2 MSL
  bool operator==(const DescriptorFields &) const = default;
};

// Writes the descriptor into the first 4 KiB of image (which must hold at least 4 KiB); bytes it
// does not define are left as they are (erased images hold 0xFF). Throws std::invalid_argument
// for fields that do not fit.
void WriteDescriptor(std::span<uint8_t> image, const DescriptorFields &fields);
// The same into the first 4 KiB of a flash of flash_size bytes (the default regions span it).
void WriteDescriptor(std::span<uint8_t> image, const DescriptorFields &fields, uint64_t flash_size);
// An erased image of `size` bytes holding the descriptor.
std::vector<uint8_t> BuildDescriptorImage(const DescriptorFields &fields, uint64_t size);

struct DescriptorRegionInfo {
  uint32_t raw = 0;                      // FLREGn as stored
  std::optional<FlashRegion> region;     // nullopt: unused
};

// A descriptor as parsed from an image.
struct DescriptorInfo {
  bool valid = false;                    // signature found where looked for
  uint32_t signature_offset = 0;
  DensityEncoding encoding = DensityEncoding::ThreeBit;
  uint32_t flmap0 = 0, flmap1 = 0, flmap2 = 0;
  uint32_t fcba = 0, frba = 0, fmba = 0, fisba = 0, fmsba = 0;  // absolute flash offsets
  unsigned components = 0;               // NC + 1
  unsigned nr = 0, nm = 0, isl = 0, msl = 0;
  uint32_t flcomp = 0, flill = 0;
  std::array<unsigned, 2> density_code{};
  std::array<uint64_t, 2> density_bytes{};  // 0 for a reserved or unused code
  std::vector<DescriptorRegionInfo> regions;  // FLREG0..4 (0..8 on four-bit generations)
  std::vector<uint32_t> masters;         // FLMSTR1..NM
  uint32_t flumap1 = 0xFFFFFFFF;
  uint32_t vtba_offset = 0;              // VTBA << 4
  unsigned vtl = 0;                      // dwords
  std::vector<VsccEntry> vscc;           // VTL / 2 entries, as stored (an odd dword is not one)
};

// Parses the descriptor at the start of image. With a generation the signature is looked for at
// its offset only, as that PCH does; without one, at 0x10 and then at 0x0, and the density fields
// are read with `encoding`.
DescriptorInfo ReadDescriptor(std::span<const uint8_t> image, std::optional<PchGeneration> generation,
                              DensityEncoding encoding = DensityEncoding::ThreeBit);

// A little-endian dword of the image; 0xFFFFFFFF past its end (erased flash reads all ones).
uint32_t ImageDword(std::span<const uint8_t> image, uint64_t offset);

}  // namespace sim
