#include "Hardware/FlashDescriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <stdexcept>

namespace sim {

// The result parses back through ParsePchGeneration: "ich9" by its prefix, "7-series" by its
// suffix.
std::string PchGeneration::Name() const {
  return ich ? fmt::format("ich{}", series) : fmt::format("{}-series", series);
}

// Accepts 5 to 9 and the round hundreds 100 to 900, so 150 or 10 gives nullopt. ICH generations
// don't come from here, since a bare number carries no prefix.
std::optional<PchGeneration> PchGenerationFromNumber(uint64_t number) {
  if ((number >= 5 && number <= 9) || (number >= 100 && number <= 900 && number % 100 == 0))
    return PchGeneration{false, static_cast<int>(number)};
  return std::nullopt;
}

std::optional<PchGeneration> ParsePchGeneration(std::string_view text) {
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // text such as "7x".
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
  };
  if (text.starts_with("ich")) {
    auto v = number(text.substr(3));
    if (v && *v >= 8 && *v <= 10) return PchGeneration{true, static_cast<int>(*v)};
    return std::nullopt;
  }
  constexpr std::string_view kSuffix = "-series";
  // The suffix is optional: "7-series" and "7" both reach the number check as "7".
  if (text.ends_with(kSuffix)) text.remove_suffix(kSuffix.size());
  if (auto v = number(text)) return PchGenerationFromNumber(*v);
  return std::nullopt;
}

// Each code doubles 512 KiB: code 4 is 512 KiB << 4 = 8 MiB. Three-bit codes end at 5 (16 MiB),
// four-bit ones at 7 (64 MiB). A larger code returns 0, which callers take as "no size".
uint64_t DensityBytes(unsigned code, DensityEncoding encoding) {
  const unsigned largest = encoding == DensityEncoding::ThreeBit ? 5 : 7;
  return code <= largest ? (512ull << 10) << code : 0;
}

// Inverts DensityBytes by trying each code, so the two can't drift apart. Only exact sizes match:
// 8 MiB gives 4, 6 MiB gives nullopt. Zero is refused because it would otherwise match the first
// reserved code.
std::optional<unsigned> DensityCode(uint64_t bytes, DensityEncoding encoding) {
  for (unsigned code = 0; code < 16; ++code)
    if (DensityBytes(code, encoding) == bytes && bytes != 0) return code;
  return std::nullopt;
}

// The component index is zero-based. The fields are packed from bit 0, so component 1's code sits
// at bit 3 or bit 4 depending on the encoding.
unsigned DensityField(uint32_t flcomp, int component, DensityEncoding encoding) {
  return encoding == DensityEncoding::ThreeBit ? (flcomp >> (3 * component)) & 0x7
                                               : (flcomp >> (4 * component)) & 0xF;
}

std::string DensityName(unsigned code, DensityEncoding encoding) {
  const uint64_t bytes = DensityBytes(code, encoding);
  if (bytes == 0) return (encoding == DensityEncoding::FourBit && code == 0xF) ? "unused" : "reserved";
  return bytes < (1u << 20) ? fmt::format("{}KB", bytes >> 10) : fmt::format("{}MB", bytes >> 20);
}

namespace {
// Region fields count 4 KiB blocks: 13 bits reach 32 MiB, 15 bits reach 128 MiB.
uint32_t RegionFieldMask(DensityEncoding encoding) { return encoding == DensityEncoding::ThreeBit ? 0x1FFF : 0x7FFF; }
}  // namespace

// Packs the limit block in the upper half and the base block in the lower: 0x1000-0x7FFFFF becomes
// 0x07FF0001. An absent region gets the highest base and limit 0, and DecodeRegion reads base
// above limit as absent.
uint32_t EncodeRegion(const std::optional<FlashRegion> &region, DensityEncoding encoding) {
  const uint32_t mask = RegionFieldMask(encoding);
  if (!region) return mask;
  return ((region->limit >> 12) & mask) << 16 | ((region->base >> 12) & mask);
}

// The limit is inclusive, so its low 12 bits are filled with ones. Equal fields still mean one
// block: a zero dword decodes to 0x0-0xFFF, not to an absent region.
std::optional<FlashRegion> DecodeRegion(uint32_t flreg, DensityEncoding encoding) {
  const uint32_t mask = RegionFieldMask(encoding);
  const uint32_t base = flreg & mask;
  const uint32_t limit = (flreg >> 16) & mask;
  if (base > limit) return std::nullopt;
  return FlashRegion{base << 12, (limit << 12) | 0xFFF};
}

// The first ID byte lands in the low byte: EF 40 17 becomes 0x001740EF. Bytes after the third are
// dropped, and a shorter ID leaves the upper bytes zero.
uint32_t VsccJedecId(std::span<const uint8_t> id_bytes) {
  uint32_t id = 0;
  for (size_t i = 0; i < id_bytes.size() && i < 3; ++i) id |= static_cast<uint32_t>(id_bytes[i]) << (8 * i);
  return id;
}

std::string_view RegionName(int index) {
  static constexpr std::string_view kNames[kMaxRegionCount] = {"descriptor", "bios",    "me",      "gbe",    "platform",
                                                               "region5",    "region6", "region7", "region8"};
  return index >= 0 && index < kMaxRegionCount ? kNames[index] : std::string_view("?");
}

// Reads little-endian and byte by byte, so the offset need not be aligned and a dword crossing the
// end of the image takes 0xFF for the missing bytes. The 64-bit position keeps the sum from
// wrapping.
uint32_t ImageDword(std::span<const uint8_t> image, uint64_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t at = offset + static_cast<uint64_t>(i);
    const uint32_t byte = at < image.size() ? image[at] : 0xFF;
    v |= byte << (8 * i);
  }
  return v;
}

namespace {

// Section offsets as the map stores them, in 16-byte units: 0x04 stands for offset 0x40.
struct Layout {
  uint8_t fcba, frba, fmba, fisba, fmsba;
};

Layout DefaultLayout(const PchGeneration &generation) {
  // The map ends 16 bytes after the signature; the component section follows it on ICH parts
  // and sits at 0x30 on the PCHs, as their reference descriptors have it. Four-bit generations
  // have more regions, so their masters start at 0x80.
  if (generation.ich) return Layout{0x01, 0x04, 0x06, 0x10, 0x20};
  if (generation.Encoding() == DensityEncoding::FourBit) return Layout{0x03, 0x04, 0x08, 0x10, 0x20};
  return Layout{0x03, 0x04, 0x06, 0x10, 0x20};
}

// Places dwords in the descriptor and refuses two fields on the same bytes.
class DescriptorWriter {
 public:
  explicit DescriptorWriter(std::span<uint8_t> image) : image_(image) { owners_.reserve(32); }

  // `what` names the field, followed by `index` when it is one of a table ("FLREG1").
  void Put(uint32_t offset, uint32_t value, const char *what, int index = -1) {
    if (offset % 4 != 0 || offset + 4 > kDescriptorSize)
      throw std::invalid_argument(fmt::format("descriptor field {} at 0x{:X} lies outside the 4 KiB descriptor",
                                              Name({offset, what, index}), offset));
    if (taken_[offset / 4]) {
      const Owner &o = *std::find_if(owners_.begin(), owners_.end(), [&](const Owner &e) { return e.offset == offset; });
      throw std::invalid_argument(
          fmt::format("descriptor fields {} and {} both sit at 0x{:X}", Name(o), Name({offset, what, index}), offset));
    }
    taken_[offset / 4] = true;
    owners_.push_back({offset, what, index});
    for (int i = 0; i < 4; ++i) image_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  struct Owner {
    uint32_t offset;
    const char *what;
    int index;
  };
  static std::string Name(const Owner &o) { return o.index < 0 ? std::string(o.what) : fmt::format("{}{}", o.what, o.index); }

  std::span<uint8_t> image_;
  std::bitset<kDescriptorSize / 4> taken_;  // dwords written so far
  std::vector<Owner> owners_;               // who wrote them
};

unsigned RequireDensityCode(uint64_t bytes, DensityEncoding encoding, const char *field) {
  auto code = DensityCode(bytes, encoding);
  if (!code)
    throw std::invalid_argument(fmt::format("{} 0x{:X} has no density code in this generation's FLCOMP encoding", field, bytes));
  return *code;
}

// The limit is the last byte, hence the 0xFFF check. The upper bound is computed in 64 bits from
// the field mask; without it EncodeRegion would silently cut off the high address bits.
void CheckRegion(const FlashRegion &r, int index, DensityEncoding encoding) {
  const uint64_t top = (uint64_t{RegionFieldMask(encoding)} + 1) << 12;
  if (r.base % 0x1000 != 0 || (r.limit & 0xFFF) != 0xFFF || r.limit < r.base || r.limit >= top)
    throw std::invalid_argument(fmt::format(
        "region {} ({}) 0x{:X}-0x{:X}: base must be 4 KiB aligned and limit end a 4 KiB block, below {} MiB",
        index, RegionName(index), r.base, r.limit, top >> 20));
}

}  // namespace

void WriteDescriptor(std::span<uint8_t> image, const DescriptorFields &fields) {
  WriteDescriptor(image, fields, image.size());
}

void WriteDescriptor(std::span<uint8_t> image, const DescriptorFields &fields, uint64_t flash_size) {
  if (image.size() < kDescriptorSize) throw std::invalid_argument("a flash image holding a descriptor needs at least 4 KiB");
  if (fields.components < 1 || fields.components > 4) throw std::invalid_argument("components must be 1 to 4");
  const DensityEncoding enc = fields.generation.Encoding();
  const Layout def = DefaultLayout(fields.generation);
  const Layout lay{fields.fcba.value_or(def.fcba), fields.frba.value_or(def.frba), fields.fmba.value_or(def.fmba),
                   fields.fisba.value_or(def.fisba), fields.fmsba.value_or(def.fmsba)};
  const uint32_t sig = fields.generation.SignatureOffset();

  std::vector<std::optional<FlashRegion>> regions = fields.regions;
  if (regions.empty()) {
    const uint64_t end = std::max<uint64_t>(flash_size, 0x2000);
    regions = {FlashRegion{0, 0xFFF}, FlashRegion{0x1000, static_cast<uint32_t>(std::min<uint64_t>(end, 0x2000000) - 1)}};
  }
  const int region_count = RegionCount(enc);
  if (regions.size() > static_cast<size_t>(region_count))
    throw std::invalid_argument(fmt::format("at most {} regions on this generation", region_count));
  regions.resize(region_count);
  for (int i = 0; i < region_count; ++i)
    if (regions[i]) CheckRegion(*regions[i], i, enc);
  if (fields.masters.size() > 8) throw std::invalid_argument("at most eight masters");
  if (fields.pch_straps.size() > 255) throw std::invalid_argument("at most 255 strap dwords");
  if (fields.msl != 0 && fields.fmsba == 0) throw std::invalid_argument("MSL set without a processor strap section");
  const unsigned vtl = fields.vtl.value_or(static_cast<unsigned>(fields.vscc.size() * 2));
  if (vtl > 255) throw std::invalid_argument("the VSCC table holds at most 127 entries (VTL is 8 bits)");

  uint32_t flcomp;
  if (fields.flcomp) {
    flcomp = *fields.flcomp;
  } else {
    const unsigned c1 = RequireDensityCode(fields.density1, enc, "density1");
    unsigned c2 = enc == DensityEncoding::FourBit ? 0xF : 0;
    if (fields.density2) c2 = RequireDensityCode(*fields.density2, enc, "density2");
    const unsigned width = enc == DensityEncoding::ThreeBit ? 3 : 4;
    flcomp = (fields.flcomp_clocks & 0xFFFFFF00u) | (c2 << width) | c1;
  }

  DescriptorWriter w(image);
  w.Put(sig, kDescriptorSignature, "FLVALSIG");
  const uint32_t nr = fields.nr.value_or(std::min(region_count - 1, 7));
  if (nr > 7) throw std::invalid_argument("NR is three bits");
  w.Put(sig + 4, lay.fcba | (fields.components - 1) << PCH_SPI_FLMAP0_NC_SHIFT | static_cast<uint32_t>(lay.frba) << 16 | nr << 24, "FLMAP0");
  const uint32_t nm = fields.masters.empty() ? 0 : static_cast<uint32_t>(fields.masters.size() - 1);
  w.Put(sig + 8, lay.fmba | nm << 8 | static_cast<uint32_t>(lay.fisba) << 16 |
                     static_cast<uint32_t>(fields.pch_straps.size()) << 24, "FLMAP1");
  w.Put(sig + 12, lay.fmsba | static_cast<uint32_t>(fields.msl) << 8, "FLMAP2");

  const uint32_t fcba = static_cast<uint32_t>(lay.fcba) << 4;
  w.Put(fcba, flcomp, "FLCOMP");
  w.Put(fcba + 4, fields.flill, "FLILL");
  w.Put(fcba + 8, 0, "FLPB");
  const uint32_t frba = static_cast<uint32_t>(lay.frba) << 4;
  for (int i = 0; i < region_count; ++i) w.Put(frba + 4 * i, EncodeRegion(regions[i], enc), "FLREG", i);
  const uint32_t fmba = static_cast<uint32_t>(lay.fmba) << 4;
  for (size_t i = 0; i < fields.masters.size(); ++i) w.Put(fmba + 4 * i, fields.masters[i], "FLMSTR", static_cast<int>(i + 1));
  const uint32_t fisba = static_cast<uint32_t>(lay.fisba) << 4;
  for (size_t i = 0; i < fields.pch_straps.size(); ++i) w.Put(fisba + 4 * i, fields.pch_straps[i], "PCHSTRP", static_cast<int>(i));

  w.Put(kFlumap1Offset, fields.vtba | vtl << PCH_SPI_FLUMAP1_VTL_SHIFT, "FLUMAP1");
  const uint32_t table = static_cast<uint32_t>(fields.vtba) << 4;
  for (size_t i = 0; i < fields.vscc.size(); ++i) {
    w.Put(table + PCH_SPI_VSCC_ENTRY_SIZE * i, fields.vscc[i].jedec_id, "VSCC table JID", static_cast<int>(i));
    w.Put(table + PCH_SPI_VSCC_ENTRY_SIZE * i + 4, fields.vscc[i].vscc, "VSCC table VSCC", static_cast<int>(i));
  }
}

// Starts from erased flash, so whatever the descriptor doesn't set reads 0xFF. A size below 4 KiB
// throws.
std::vector<uint8_t> BuildDescriptorImage(const DescriptorFields &fields, uint64_t size) {
  std::vector<uint8_t> image(size, 0xFF);
  WriteDescriptor(image, fields);
  return image;
}

// A given generation overrides the encoding argument and fixes the one offset where the signature
// may sit. Without it both offsets are tried, 0x10 first, and the caller's encoding is used.
DescriptorInfo ReadDescriptor(std::span<const uint8_t> image, std::optional<PchGeneration> generation,
                              DensityEncoding encoding) {
  DescriptorInfo info;
  if (generation) {
    encoding = generation->Encoding();
    info.signature_offset = generation->SignatureOffset();
    info.valid = ImageDword(image, info.signature_offset) == kDescriptorSignature;
  } else {
    for (uint32_t at : {0x10u, 0x0u}) {
      if (ImageDword(image, at) == kDescriptorSignature) {
        info.valid = true;
        info.signature_offset = at;
        break;
      }
    }
  }
  info.encoding = encoding;

  if (info.valid) {
    const uint32_t sig = info.signature_offset;
    info.flmap0 = ImageDword(image, sig + 4);
    info.flmap1 = ImageDword(image, sig + 8);
    info.flmap2 = ImageDword(image, sig + 12);
    // Map bytes are in 16-byte units, so the shift turns them into byte offsets. They come from
    // the image unchecked; ImageDword copes with those that point past its end.
    info.fcba = (info.flmap0 & 0xFF) << 4;
    info.components = ((info.flmap0 & PCH_SPI_FLMAP0_NC_MASK) >> PCH_SPI_FLMAP0_NC_SHIFT) + 1;
    info.frba = ((info.flmap0 >> 16) & 0xFF) << 4;
    info.nr = (info.flmap0 >> 24) & 7;
    info.fmba = (info.flmap1 & 0xFF) << 4;
    info.nm = (info.flmap1 >> 8) & 7;
    info.fisba = ((info.flmap1 >> 16) & 0xFF) << 4;
    info.isl = info.flmap1 >> 24;
    info.fmsba = (info.flmap2 & 0xFF) << 4;
    info.msl = (info.flmap2 >> 8) & 0xFF;
    info.flcomp = ImageDword(image, info.fcba);
    info.flill = ImageDword(image, info.fcba + 4);
    // Both codes are decoded whatever the component count says, so check components before using
    // the second size.
    for (int c = 0; c < 2; ++c) {
      info.density_code[c] = DensityField(info.flcomp, c, encoding);
      info.density_bytes[c] = DensityBytes(info.density_code[c], encoding);
    }
    // The count comes from the encoding, not from the NR field, which is only reported.
    for (int i = 0; i < RegionCount(encoding); ++i) {
      const uint32_t raw = ImageDword(image, info.frba + 4 * i);
      info.regions.push_back({raw, DecodeRegion(raw, encoding)});
    }
    for (unsigned i = 0; i <= info.nm; ++i) info.masters.push_back(ImageDword(image, info.fmba + 4 * i));
  }

  // FLUMAP1 and the VSCC table are flash data at fixed places, read whatever the signature says.
  info.flumap1 = ImageDword(image, kFlumap1Offset);
  // An erased dword would otherwise decode as the largest table length and yield entries made of
  // unrelated data.
  if (info.flumap1 != PCH_SPI_ERASED_DWORD) {
    info.vtba_offset = (info.flumap1 & PCH_SPI_FLUMAP1_VTBA_MASK) * PCH_SPI_FLUMAP1_VTBA_UNIT;
    info.vtl = (info.flumap1 & PCH_SPI_FLUMAP1_VTL_MASK) >> PCH_SPI_FLUMAP1_VTL_SHIFT;
    // VTL is in dwords, so halving gives whole entries, and an odd last dword is ignored.
    for (unsigned i = 0; i < info.vtl / 2; ++i) {
      const uint32_t entry = info.vtba_offset + PCH_SPI_VSCC_ENTRY_SIZE * i;
      info.vscc.push_back({ImageDword(image, entry), ImageDword(image, entry + 4)});
    }
  }
  return info;
}

}  // namespace sim
