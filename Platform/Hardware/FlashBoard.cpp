/*
 * Turns the flash tables of a board file into a FlashConfig, works out what the SPI flash holds at
 * reset, and builds the hardware models from both. ParseFlash reads the PCH generation first,
 * because the descriptor layout depends on it, then the window, the parallel part and the SPI
 * parts. BuildSpiFlashImage makes the linear contents, and SpiFlashReset keeps that result
 * together with the fields it came from. The FlashHardware constructor reuses it while those
 * fields still match, splits the image between the components, and then wires up the controller
 * and window on the bus.
 */
#include "Hardware/FlashBoard.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "BoardText/BoardFiles.h"
#include "BoardText/TomlReader.h"
#include "Hardware/FlashParts.h"
#include "Hardware/LpcBridge.h"
#include "IndustryStandard/SpiFlashOpcodes.h"

namespace sim {

// Only the first density and a single VSCC entry depend on the part; the other fields keep the
// defaults of DescriptorFields. Callers with a second component add its density and entry
// themselves.
DescriptorFields DefaultDescriptor(const SpiFlashChipConfig &chip) {
  DescriptorFields fields;
  fields.density1 = chip.size;
  fields.vscc = {{VsccJedecId(chip.jedec_id), kDefaultVscc}};
  return fields;
}

// Overwrites the name, ID, size and opcode tables but leaves the timings alone. The part's two
// erase opcodes are joined by chip erase, whose size 0 means the whole part.
void ApplyFlashPart(const FlashPart &part, SpiFlashChipConfig &chip) {
  chip.name = part.name;
  chip.jedec_id.assign(part.jedec_id.begin(), part.jedec_id.end());
  chip.size = part.size;
  chip.erase_opcodes = {{part.erase[0].opcode, part.erase[0].bytes}, {part.erase[1].opcode, part.erase[1].bytes},
                        {SPI_OPCODE_CE, 0}};
  chip.status_write_enable = {part.status_write_enable};
}

SpiFlashBoardConfig MakeSpiFlash(std::vector<uint8_t> jedec_id, uint64_t size) {
  SpiFlashBoardConfig c;
  c.chip.jedec_id = std::move(jedec_id);
  c.chip.size = size;
  // The member's initial descriptor describes a default chip, so it has to be rebuilt once the ID
  // and size are set.
  c.descriptor = DefaultDescriptor(c.chip);
  return c;
}

SpiFlashBoardConfig MakeSpiFlashWithDescriptor(std::vector<uint8_t> jedec_id, uint64_t size, DescriptorFields fields) {
  SpiFlashBoardConfig c = MakeSpiFlash(std::move(jedec_id), size);
  // The generation is copied out before fields is moved from. Setting it pins the layout, so
  // BuildSpiFlashImage does not fall back to the PCH's generation.
  c.descriptor_generation = fields.generation;
  c.descriptor = std::move(fields);
  return c;
}

SpiFlashBoardConfig MakeSpiFlashWithImage(std::vector<uint8_t> jedec_id, uint64_t size, std::vector<uint8_t> image) {
  SpiFlashBoardConfig c = MakeSpiFlash(std::move(jedec_id), size);
  c.contents = SpiFlashBoardConfig::Contents::Image;
  c.image = std::move(image);
  return c;
}

// Produces the contents without their erased tail, so the result is often much shorter than the
// flash and is empty when every byte is 0xFF. Callers must take a missing tail as erased rather
// than expect Bytes() bytes.
std::vector<uint8_t> BuildSpiFlashImage(const SpiFlashBoardConfig &config, const PchGeneration &pch) {
  const uint64_t total = config.Bytes();
  std::vector<uint8_t> image;
  switch (config.contents) {
    case SpiFlashBoardConfig::Contents::Erased: break;
    case SpiFlashBoardConfig::Contents::Image:
      if (config.image.size() > total)
        throw std::invalid_argument(fmt::format("flash image of {} bytes is larger than the flash ({} bytes)",
                                                config.image.size(), total));
      image = config.image;
      break;
    case SpiFlashBoardConfig::Contents::Descriptor: {
      DescriptorFields fields = config.descriptor;
      // The generation inside the fields is always replaced, either by the board's explicit choice
      // or by the PCH's, so setting fields.generation alone has no effect here.
      fields.generation = config.descriptor_generation.value_or(pch);
      // The descriptor is laid out in a full-size buffer first and cut down afterwards if the
      // flash is smaller than that.
      image.assign(kDescriptorSize, 0xFF);
      WriteDescriptor(image, fields, total);
      image.resize(std::min<uint64_t>(total, kDescriptorSize));
      break;
    }
  }
  // The erased tail is left to the parts, which read 0xFF where nothing was written.
  image.erase(std::find_if(image.rbegin(), image.rend(), [](uint8_t b) { return b != 0xFF; }).base(), image.end());
  return image;
}

namespace {

constexpr uint64_t kMaxSpiPart = 16ull << 20;  // three address bytes

// An empty result means the event never happens, which is also what a missing key, false,
// \"never\" or an empty list gives. The code after each Fail relies on it not returning: it
// dereferences values that were just found to be missing.
std::vector<CycleTrigger> Triggers(TomlSection &s, std::string_view key, bool takes_bool) {
  const toml::node *n = s.Node(key);
  if (n == nullptr) return {};
  const char *forms = takes_bool ? "true, false, \"never\", \"always\", \"cycle:N\", \"opcode:0xNN\" or a list of those"
                                 : "\"never\", \"always\", \"cycle:N\", \"opcode:0xNN\" or a list of those";
  if (const auto *b = n->as_boolean()) {
    if (!takes_bool) s.Fail(key, fmt::format("expected {}", forms));
    // True becomes one default-constructed trigger, and false becomes no trigger at all.
    return b->get() ? std::vector<CycleTrigger>{CycleTrigger{}} : std::vector<CycleTrigger>{};
  }
  auto one = [&](const std::string &text) {
    auto t = ParseCycleTrigger(text);
    if (!t) s.Fail(key, fmt::format("'{}' is not a cycle trigger: expected {}", text, forms));
    return *t;
  };
  if (const auto *str = n->as_string()) {
    // As a lone string \"never\" is handled before the trigger parser sees it. Inside a list it is
    // refused below, since it would contradict the other elements.
    if (str->get() == "never") return {};
    return {one(str->get())};
  }
  if (const auto *arr = n->as_array()) {
    std::vector<CycleTrigger> out;
    for (const auto &e : *arr) {
      const auto *item = e.as_string();
      if (item == nullptr || item->get() == "never") s.Fail(key, fmt::format("every list element must be \"always\", \"cycle:N\" or \"opcode:0xNN\""));
      out.push_back(one(item->get()));
    }
    return out;
  }
  s.Fail(key, fmt::format("expected {}", forms));
}

// Accepts a name or a series number. Negative integers are turned away before the cast to
// unsigned, which would make them huge values, and so end in the same error as an unknown name.
PchGeneration Generation(TomlSection &s, std::string_view key, PchGeneration fallback) {
  const toml::node *n = s.Node(key);
  if (n == nullptr) return fallback;
  std::optional<PchGeneration> g;
  if (const auto *str = n->as_string()) g = ParsePchGeneration(str->get());
  else if (const auto *i = n->as_integer(); i != nullptr && i->get() >= 0) g = PchGenerationFromNumber(static_cast<uint64_t>(i->get()));
  if (!g)
    s.Fail(key, "expected a PCH generation: \"ich8\", \"ich9\", \"ich10\", \"5-series\" to \"9-series\", "
                "\"100-series\" and on, or the series number");
  return *g;
}

// The key is in microseconds but the fallback is already in picoseconds: 700 in the file gives
// 700,000,000 ps. The cap of 1,000,000,000 us gives 10^15 ps, which fits easily in 64 bits.
uint64_t Micros(TomlSection &s, std::string_view key, uint64_t fallback_ps) {
  auto us = s.OptU64(key, 1'000'000'000ull);
  return us ? *us * 1'000'000ull : fallback_ps;
}

// Reads the keys shared by both components. The named part is applied first and the single keys
// after it, so that each key overrides just its own value from the parts table; reversing the
// order would lose the overrides.
void ParsePart(TomlSection &s, SpiFlashChipConfig &c, bool first) {
  if (auto name = s.OptStr("part")) {
    const FlashPart *part = FindFlashPart(*name);
    if (part == nullptr) s.Fail("part", fmt::format("'{}' is not in the parts table ({})", *name, FlashPartNames()));
    ApplyFlashPart(*part, c);
  }
  if (auto id = s.OptBytes("jedec_id")) {
    if (id->empty() || id->size() > 8) s.Fail("jedec_id", "a JEDEC id is 1 to 8 bytes");
    c.jedec_id = *id;
  }
  // The fallback is the size set by the part just applied, or the chip's default when no part was
  // named.
  c.size = s.U64("size", c.size, kMaxSpiPart);
  if (c.size < (first ? 0x1000u : 0x100u))
    s.Fail("size", first ? "component 1 holds the descriptor: at least 4 KiB" : "a part of at least 256 bytes");
  if (s.Has("status_write_enable")) {
    // The list replaces the part's own opcodes instead of adding to them, so an empty list leaves
    // none.
    c.status_write_enable.clear();
    for (uint64_t op : s.U64List("status_write_enable")) {
      if (op != SPI_OPCODE_WREN && op != SPI_OPCODE_EWSR)
        s.Fail("status_write_enable", "a status write is enabled by 0x06 or 0x50");
      c.status_write_enable.push_back(static_cast<uint8_t>(op));
    }
  }
  if (const toml::node *n = s.Node("erase_opcodes")) {
    const auto *arr = n->as_array();
    if (arr == nullptr) s.Fail("erase_opcodes", "expected [[opcode, bytes], ...]");
    // Drops the part's erase opcodes, chip erase included, so a board that gives this key has to
    // list every one it wants.
    c.erase_opcodes.clear();
    for (const auto &e : *arr) {
      const auto *pair = e.as_array();
      if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_integer() || !(*pair)[1].is_integer())
        s.Fail("erase_opcodes", "every entry is [opcode, bytes] (bytes 0: the whole part)");
      const int64_t op = (*pair)[0].as_integer()->get();
      const int64_t bytes = (*pair)[1].as_integer()->get();
      // These opcodes already have another meaning to the chip, such as read, program or status
      // access, and an erase entry would clash with them.
      static constexpr uint8_t kTaken[] = {SPI_OPCODE_WRSR, SPI_OPCODE_PP,   SPI_OPCODE_READ,      SPI_OPCODE_WRDI,
                                           SPI_OPCODE_RDSR, SPI_OPCODE_WREN, SPI_OPCODE_FAST_READ, SPI_OPCODE_EWSR,
                                           SPI_OPCODE_RDID};
      if (op < 0 || op > 0xFF || std::find(std::begin(kTaken), std::end(kTaken), op) != std::end(kTaken))
        s.Fail("erase_opcodes", fmt::format("0x{:X} cannot be an erase opcode", op));
      // A power of two shares no bits with the number below it: 4096 & 4095 is 0 and passes, while
      // 384 & 383 is 256 and fails. Zero skips the test because it stands for the whole part.
      if (bytes < 0 || (bytes != 0 && (bytes < 256 || (bytes & (bytes - 1)) != 0)))
        s.Fail("erase_opcodes", fmt::format("erase size {} is not 0 or a power of two from 256", bytes));
      // An opcode listed twice keeps the size from its last entry.
      c.erase_opcodes[static_cast<uint8_t>(op)] = static_cast<uint64_t>(bytes);
    }
  }
  c.page_program_ps = Micros(s, "page_program_us", c.page_program_ps);
  c.write_status_ps = Micros(s, "write_status_us", c.write_status_ps);
  c.erase_4k_ps = Micros(s, "erase_4k_us", c.erase_4k_ps);
  c.erase_32k_ps = Micros(s, "erase_32k_us", c.erase_32k_ps);
  c.erase_64k_ps = Micros(s, "erase_64k_us", c.erase_64k_ps);
  c.chip_erase_ps = Micros(s, "chip_erase_us", c.chip_erase_ps);
  c.busy_at_reset_ps = Micros(s, "busy_us", c.busy_at_reset_ps);
}

// Converts a byte offset to the descriptor's 16-byte units, so 0x40 becomes 0x04. The limit of
// 0xFF0 gives 0xFF, the largest value that fits the returned byte.
uint8_t SectionBase(TomlSection &s, std::string_view key) {
  const uint64_t v = s.RequireU64(key, 0xFF0);
  if (v % 16 != 0) s.Fail(key, "a section base is a flash offset in 16-byte units");
  return static_cast<uint8_t>(v >> 4);
}

void ParseRegions(TomlSection &t, DescriptorFields &fields) {
  // A regions table lists the used regions; the ones it leaves out are unused.
  fields.regions.assign(kRegionCount, std::nullopt);
  // Walks all the region names that exist, which can be more than the kRegionCount slots set up
  // above.
  for (int i = 0; i < kMaxRegionCount; ++i) {
    const std::string key(RegionName(i));
    const toml::node *n = t.Node(key);
    if (n == nullptr) continue;
    const auto *arr = n->as_array();
    if (arr == nullptr || (arr->size() != 0 && arr->size() != 2))
      t.Fail(key, "expected [base, limit] (flash offsets, limit inclusive) or [] for an unused region");
    // The list grows only when the board names a region past its end, even as [], so its length
    // reflects the highest region named.
    if (static_cast<size_t>(i) >= fields.regions.size()) fields.regions.resize(i + 1);
    if (arr->size() == 0) continue;
    const auto *b = (*arr)[0].as_integer();
    const auto *l = (*arr)[1].as_integer();
    if (b == nullptr || l == nullptr || b->get() < 0 || l->get() < 0) t.Fail(key, "base and limit are integers");
    const auto base = static_cast<uint64_t>(b->get());
    const auto limit = static_cast<uint64_t>(l->get());
    // The limit is inclusive: 0x1000 to 0x1FFF is a single 4 KiB block, while a limit of 0x2000 is
    // refused. As base is no larger than limit, the one upper check makes both 32-bit casts below
    // exact.
    if (base % 0x1000 != 0 || (limit & 0xFFF) != 0xFFF || limit < base || limit > 0xFFFFFFFF)
      t.Fail(key, fmt::format("0x{:X}-0x{:X}: the base must be 4 KiB aligned and the limit end a 4 KiB block", base, limit));
    fields.regions[i] = FlashRegion{static_cast<uint32_t>(base), static_cast<uint32_t>(limit)};
  }
  t.Finish();
}

// Lays the table's keys over the defaults already derived from the parts, so a key that is left
// out keeps its derived value. The generation has to be settled first because it decides which
// density codes exist.
void ParseDescriptor(TomlSection &t, SpiFlashBoardConfig &flash, const PchGeneration &pch) {
  DescriptorFields &fields = flash.descriptor;
  if (t.Has("generation")) flash.descriptor_generation = Generation(t, "generation", pch);
  const PchGeneration gen = flash.descriptor_generation.value_or(pch);
  const DensityEncoding enc = gen.Encoding();
  // The fallback is checked as well as a given value, so a part whose size has no density code
  // fails here under density1 even if the board never wrote that key.
  auto density = [&](std::string_view key, uint64_t fallback) {
    const uint64_t v = t.U64(key, fallback);
    if (!DensityCode(v, enc))
      t.Fail(key, fmt::format("0x{:X} bytes has no FLCOMP density code on {} (512 KiB to {} MiB, powers of two)", v,
                              gen.Name(), enc == DensityEncoding::ThreeBit ? 16 : 64));
    return v;
  };
  fields.components = static_cast<unsigned>(t.U64("components", fields.components, 4));
  if (fields.components == 0) t.Fail("components", "a descriptor declares 1 to 4 components");
  fields.density1 = density("density1", fields.density1);
  // A second component has already set density2, and it is then checked even without the key. The
  // 0 only completes the call: if no density is set, the key is present.
  if (t.Has("density2") || fields.density2) fields.density2 = density("density2", fields.density2.value_or(0));
  if (auto raw = t.OptU64("flcomp", 0xFFFFFFFF)) fields.flcomp = static_cast<uint32_t>(*raw);
  fields.flcomp_clocks = static_cast<uint32_t>(t.U64("clocks", fields.flcomp_clocks, 0xFFFFFFFF));
  if (fields.flcomp_clocks & 0xFF) t.Fail("clocks", "the clock fields are FLCOMP bits 31:8; bits 7:0 are the densities");
  fields.flill = static_cast<uint32_t>(t.U64("flill", fields.flill, 0xFFFFFFFF));
  if (const toml::node *n = t.Node("vscc")) {
    const auto *arr = n->as_array();
    if (arr == nullptr) t.Fail("vscc", "expected [[jedec_id, value], ...]");
    // Given entries replace the ones derived from the parts, so the board must repeat the fitted
    // part's entry if it still wants it.
    fields.vscc.clear();
    for (const auto &e : *arr) {
      const auto *pair = e.as_array();
      if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_integer() || !(*pair)[1].is_integer())
        t.Fail("vscc", "every entry is [jedec_id, value]");
      const int64_t id = (*pair)[0].as_integer()->get();
      const int64_t value = (*pair)[1].as_integer()->get();
      if (id < 0 || id > 0xFFFFFFFF || value < 0 || value > 0xFFFFFFFF) t.Fail("vscc", "ids and values are 32-bit");
      fields.vscc.push_back({static_cast<uint32_t>(id), static_cast<uint32_t>(value)});
    }
  }
  fields.vtba = static_cast<uint8_t>(t.U64("vtba", fields.vtba, 0xFF));
  if (auto vtl = t.OptU64("vtl", 0xFF)) fields.vtl = static_cast<uint8_t>(*vtl);
  if (t.Has("masters")) {
    // Like the straps below, the list is taken as a whole: it replaces the default values and its
    // length becomes the number of entries.
    fields.masters.clear();
    for (uint64_t v : t.U64List("masters")) {
      if (v > 0xFFFFFFFF) t.Fail("masters", "FLMSTR values are 32-bit");
      fields.masters.push_back(static_cast<uint32_t>(v));
    }
  }
  if (t.Has("straps")) {
    fields.pch_straps.clear();
    for (uint64_t v : t.U64List("straps")) {
      if (v > 0xFFFFFFFF) t.Fail("straps", "strap values are 32-bit");
      fields.pch_straps.push_back(static_cast<uint32_t>(v));
    }
  }
  if (t.Has("fcba")) fields.fcba = SectionBase(t, "fcba");
  if (t.Has("frba")) fields.frba = SectionBase(t, "frba");
  if (t.Has("fmba")) fields.fmba = SectionBase(t, "fmba");
  if (t.Has("fisba")) fields.fisba = SectionBase(t, "fisba");
  if (t.Has("fmsba")) fields.fmsba = SectionBase(t, "fmsba");
  if (auto nr = t.OptU64("nr", 7)) fields.nr = static_cast<uint8_t>(*nr);
  fields.msl = static_cast<uint8_t>(t.U64("msl", fields.msl, 0xFF));
  if (auto regions = t.OptTable("regions")) ParseRegions(*regions, fields);
  t.Finish();
}

// Reads the parts, derives descriptor defaults from them, and then picks one source for the
// contents. The result is gathered in a local and moved into the configuration only after every
// check, so nothing from an earlier spi_flash carries over.
void ParseSpiFlash(TomlSection &s, FlashConfig &f) {
  if (!s.Bool("fitted", true)) {
    // Any other key would be silently meaningless without a part, so the first one found is
    // reported by its own name.
    for (const auto &key : s.Keys())
      if (key != "fitted") s.Fail(key, "a board without a SPI flash (fitted = false) takes no other [spi_flash] keys");
    f.spi_flash.reset();
    return;
  }
  SpiFlashBoardConfig flash;
  flash.part_given = s.Has("part") || s.Has("jedec_id");
  ParsePart(s, flash.chip, true);
  if (auto second = s.OptTable("second")) {
    // Component 2 starts from the default chip, not from component 1, so the keys it leaves out do
    // not follow the first part.
    SpiFlashChipConfig part;
    ParsePart(*second, part, false);
    second->Finish();
    flash.second = part;
  }
  if (flash.Bytes() > kMaxSpiPart * 2) s.Fail("size", "the two components exceed 32 MiB");

  // Descriptor defaults follow the parts: one entry each in the VSCC table, both densities.
  flash.descriptor = DefaultDescriptor(flash.chip);
  if (flash.second) {
    flash.descriptor.components = 2;
    flash.descriptor.density2 = flash.second->size;
    const uint32_t id2 = VsccJedecId(flash.second->jedec_id);
    // Two parts with the same ID share one entry. Reading element 0 is valid because
    // DefaultDescriptor has just put component 1's entry there.
    if (id2 != flash.descriptor.vscc[0].jedec_id) flash.descriptor.vscc.push_back({id2, kDefaultVscc});
  }

  const bool has_file = s.Has("image_file");
  const bool erased = s.Bool("erased", false);
  const bool has_descriptor = s.Has("descriptor");
  // Here erased = false counts as not given, so it can stand beside either of the others. Without
  // an image file, more than one source can only mean erased together with a descriptor, which is
  // why the error names erased.
  if (int(has_file) + int(erased) + int(has_descriptor) > 1)
    s.Fail(has_file ? "image_file" : "erased", "image_file, erased = true and [spi_flash.descriptor] exclude each other");
  if (has_file) {
    flash.contents = SpiFlashBoardConfig::Contents::Image;
    flash.image_file = BoardRelativePath(s, *s.OptStr("image_file")).string();
    flash.image = *OptBoardFileBytes(s, "image_file");
    // BuildSpiFlashImage makes the same comparison, but checking here lets the error name the key
    // and the file.
    if (flash.image.size() > flash.Bytes())
      s.Fail("image_file", fmt::format("'{}' holds {} bytes; the flash has {}", flash.image_file, flash.image.size(), flash.Bytes()));
  } else if (erased) {
    flash.contents = SpiFlashBoardConfig::Contents::Erased;
  } else {
    flash.contents = SpiFlashBoardConfig::Contents::Descriptor;
    if (auto d = s.OptTable("descriptor")) ParseDescriptor(*d, flash, f.pch);
    // A trial build whose result is thrown away. It turns fields that do not fit into an error on
    // the board file now, instead of an exception when the hardware is built.
    try {
      (void)BuildSpiFlashImage(flash, f.pch);
    } catch (const std::invalid_argument &e) {
      // Without a descriptor table the fields came from the parts, so the size key is the one to
      // blame.
      s.Fail(has_descriptor ? "descriptor" : "size", e.what());
    }
  }
  s.Finish();
  f.spi_flash = std::move(flash);
}

// The size must be read before the offsets, because it sets their upper limits.
void ParseParallel(TomlSection &s, FlashConfig &f) {
  ParallelFlashConfig p;
  const std::string kind = s.RequireStr("kind");
  if (kind == "jedec") p.kind = ParallelFlashKind::Jedec;
  else if (kind == "fwh") p.kind = ParallelFlashKind::Fwh;
  else s.Fail("kind", fmt::format("'{}' is not a parallel part: expected \"jedec\" or \"fwh\"", kind));
  p.id = static_cast<uint16_t>(s.RequireU64("id", 0xFFFF));
  p.size = s.U64("size", p.size, 16ull << 20);
  if (p.size < 0x10000) s.Fail("size", "a parallel part of at least 64 KiB");
  if (auto bytes = OptBoardFileBytes(s, "image_file")) {
    if (bytes->size() > p.size) s.Fail("image_file", fmt::format("the file holds {} bytes; the part has {}", bytes->size(), p.size));
    p.image = std::move(*bytes);
  }
  p.address_mask = static_cast<uint32_t>(s.U64("address_mask", p.address_mask, 0xFFFFFFFF));
  // The ID is 16 bits wide, so its last possible offset is two bytes from the end: 0xFFFE in a 64
  // KiB part. The minimum size above keeps these subtractions from wrapping.
  p.id_offset = static_cast<uint32_t>(s.U64("id_offset", p.id_offset, p.size - 2));
  p.command_offset1 = static_cast<uint32_t>(s.U64("command_offset1", p.command_offset1, p.size - 1));
  p.command_offset2 = static_cast<uint32_t>(s.U64("command_offset2", p.command_offset2, p.size - 1));
  s.Finish();
  f.parallel = std::move(p);
}

}  // namespace

// The order matters: [spi] sets the PCH generation that the SPI flash section and the reset
// contents use, and the reset contents come last, once every field they depend on is final.
void ParseFlash(TomlSection &root, FlashConfig &f) {
  if (auto s = root.OptTable("spi")) {
    f.pch = Generation(*s, "pch", f.pch);
    f.spi.fcerr = Triggers(*s, "fcerr", false);
    f.spi.fcerr_sets_cds = s->Bool("fcerr_sets_cds", f.spi.fcerr_sets_cds);
    f.spi.ael = Triggers(*s, "ael", false);
    f.spi.scip_stuck = Triggers(*s, "scip_stuck", true);
    f.spi.never_completes = Triggers(*s, "never_completes", true);
    f.spi.initial_hsfs = static_cast<uint16_t>(s->U64("initial_hsfs", f.spi.initial_hsfs, 0xFFFF));
    // The mask leaves any bit outside 2:0, so 0x5 passes while 0x9 leaves 0x8 and fails.
    if (f.spi.initial_hsfs & ~0x7u) s->Fail("initial_hsfs", "only FDONE, FCERR and AEL (bits 2:0) can be left set");
    f.spi.initial_ssfs = static_cast<uint8_t>(s->U64("initial_ssfs", f.spi.initial_ssfs, 0xFF));
    if (f.spi.initial_ssfs & ~0x1Cu) s->Fail("initial_ssfs", "only CDS, FCERR and AEL (bits 4:2) can be left set");
    // What earlier firmware programmed, and its locks.
    f.spi.flockdn = s->Bool("flockdn", f.spi.flockdn);
    f.spi.initial_preop = static_cast<uint16_t>(s->U64("preop", f.spi.initial_preop, 0xFFFF));
    f.spi.initial_optype = static_cast<uint16_t>(s->U64("optype", f.spi.initial_optype, 0xFFFF));
    if (s->Has("opmenu")) {
      const auto menu = s->U64List("opmenu");
      if (menu.size() != 2 || menu[0] > 0xFFFFFFFF || menu[1] > 0xFFFFFFFF)
        s->Fail("opmenu", "expected [entries 0-3, entries 4-7], two 32-bit values");
      f.spi.initial_opmenu = {static_cast<uint32_t>(menu[0]), static_cast<uint32_t>(menu[1])};
    }
    f.spi.initial_lvscc = static_cast<uint32_t>(s->U64("lvscc", f.spi.initial_lvscc, 0xFFFFFFFF));
    if (f.spi.initial_lvscc & ~SpiController::kLvsccWritable)
      s->Fail("lvscc", "LVSCC holds BES, WG, WSR, WEWS, EO and VCL (bits 23, 15:8, 4:0)");
    f.spi.initial_uvscc = static_cast<uint32_t>(s->U64("uvscc", f.spi.initial_uvscc, 0xFFFFFFFF));
    if (f.spi.initial_uvscc & ~SpiController::kUvsccWritable)
      s->Fail("uvscc", "UVSCC holds BES, WG, WSR, WEWS and EO (bits 15:8, 4:0)");
    s->Finish();
  }
  // Done outside the [spi] block so that the controller also follows the PCH when the board has no
  // such table.
  f.spi.generation = f.pch;
  if (auto s = root.OptTable("flash_window")) {
    // The highest base allowed still leaves one 4 KiB page below 4 GiB.
    f.window_base = s->U64("base", f.window_base, 0xFFFFF000);
    if (f.window_base % 0x1000 != 0) s->Fail("base", "the flash window base is 4 KiB aligned");
    s->Finish();
  }
  // Only the presence of the table counts here. An explicit [spi_flash] table is tested first
  // below, so a board can have both kinds of part.
  const bool has_parallel = root.Has("parallel_flash");
  if (auto s = root.OptTable("parallel_flash")) ParseParallel(*s, f);
  if (auto s = root.OptTable("spi_flash")) {
    ParseSpiFlash(*s, f);
  } else if (has_parallel) {
    f.spi_flash.reset();  // a board with a parallel part has no SPI flash unless it says so
  } else if (f.spi_flash && root.Has("spi")) {
    // The default part, laid out for the board's PCH.
    try {
      (void)BuildSpiFlashImage(*f.spi_flash, f.pch);
    } catch (const std::invalid_argument &e) {
      // There is no [spi_flash] table to point at, so the error goes to [spi], whose pch key
      // chooses the descriptor layout.
      root.Fail("spi", e.what());
    }
  }
  try {
    f.spi_reset = SpiFlashReset::Of(f);
  } catch (const std::invalid_argument &) {
    f.spi_reset = nullptr;  // the flash hardware meets the same error when it is built
  }
}

// Copies every input that BuildSpiFlashImage reads for these contents, so that Matches can later
// tell whether the result still holds. An input added to that function has to be added here and in
// Matches too.
std::shared_ptr<const SpiFlashReset> SpiFlashReset::Of(const FlashConfig &flash) {
  if (!flash.spi_flash || flash.spi_flash->contents == SpiFlashBoardConfig::Contents::Image) return nullptr;
  const SpiFlashBoardConfig &spi = *flash.spi_flash;
  auto reset = std::make_shared<SpiFlashReset>();
  reset->pch = flash.pch;
  reset->contents = spi.contents;
  reset->size1 = spi.chip.size;
  if (spi.second) reset->size2 = spi.second->size;
  reset->descriptor = spi.descriptor;
  reset->descriptor_generation = spi.descriptor_generation;
  reset->image = BuildSpiFlashImage(spi, flash.pch);
  // Component 1 holds the image up to its size.
  const auto component1 = std::span<const uint8_t>(reset->image).first(std::min<uint64_t>(reset->image.size(), spi.chip.size));
  // The PCH's own generation is used for loading, even when the descriptor was written in the
  // layout of another one.
  reset->loaded = LoadedDescriptor::Load(component1, flash.pch);
  return reset;
}

// Compares only what the stored image depends on. Part IDs, opcodes and timings may differ, since
// an ID reaches the image only through the descriptor's VSCC entries, which are compared.
bool SpiFlashReset::Matches(const FlashConfig &flash) const {
  if (!flash.spi_flash) return false;
  const SpiFlashBoardConfig &spi = *flash.spi_flash;
  const std::optional<uint64_t> second = spi.second ? std::optional<uint64_t>(spi.second->size) : std::nullopt;
  if (flash.pch != pch || spi.contents != contents || spi.chip.size != size1 || second != size2) return false;
  // An erased flash holds no descriptor, whatever its fields say.
  return contents == SpiFlashBoardConfig::Contents::Erased ||
         (spi.descriptor == descriptor && spi.descriptor_generation == descriptor_generation);
}

// The build order follows the dependencies: the chips come first because the controller and window
// take the list of them, and the controller precedes the window because its descriptor supplies
// the BIOS region.
FlashHardware::FlashHardware(Context &ctx, const FlashConfig &config, Bus &bus, const LpcBridge &lpc,
                             const TimingTable &timing)
    : config_(config), lpc_(lpc) {
  std::shared_ptr<const LoadedDescriptor> loaded;
  if (config_.spi_flash) {
    const SpiFlashBoardConfig &flash = *config_.spi_flash;
    // The contents worked out when the board was read, unless the board has changed since.
    std::vector<uint8_t> built;
    // Views either the stored image or built, which is declared outside the branches so that the
    // view stays valid while the chips are constructed.
    std::span<const uint8_t> image;
    if (config_.spi_reset && config_.spi_reset->Matches(config_)) {
      image = config_.spi_reset->image;
      loaded = config_.spi_reset->loaded;
    } else {
      built = BuildSpiFlashImage(flash, config_.pch);
      image = built;
    }
    auto name = [](const SpiFlashChipConfig &chip, std::string_view unnamed) {
      return chip.name == SpiFlashChipConfig::kUnnamed ? unnamed : std::string_view(chip.name);
    };
    if (flash.second) {
      // Component 2 holds what lies past component 1.
      std::span<const uint8_t> second;
      // With two 8 MiB parts and a 9 MiB image, component 2 gets the last 1 MiB and component 1
      // the first 8. A shorter image leaves component 2 an empty span, which reads as erased. The
      // tail has to be taken before image is narrowed.
      if (image.size() > flash.chip.size) {
        second = image.subspan(flash.chip.size);
        image = image.first(flash.chip.size);
      }
      chip_list_.reserve(2);
      // The list points into chips_, inside this object, so the pointers hold only while the
      // hardware stays where it is; its copy operations are deleted.
      chip_list_.push_back(&chips_[0].emplace(ctx, flash.chip, name(flash.chip, "SPI component 1"), image));
      chip_list_.push_back(&chips_[1].emplace(ctx, *flash.second, name(*flash.second, "SPI component 2"), second));
    } else {
      chip_list_.push_back(&chips_[0].emplace(ctx, flash.chip, name(flash.chip, "SPI component 1"), image));
    }
  }
  if (config_.parallel) parallel_.emplace(ctx, *config_.parallel);
  // The loaded descriptor is null unless the stored reset contents were used above.
  spi_.emplace(ctx, config_.spi, config_.pch, timing, chip_list_, std::move(loaded));
  // With a valid descriptor the PCH maps the BIOS region (region 1) at the top of the window.
  std::optional<std::pair<uint64_t, uint64_t>> bios;
  const DescriptorInfo &d = spi_->Descriptor();
  // The size check comes first because a descriptor may list fewer than two regions, and region 1
  // itself may be unused. In either case bios stays empty.
  if (d.valid && d.regions.size() > 1 && d.regions[1].region)
    bios = std::pair<uint64_t, uint64_t>{d.regions[1].region->base, d.regions[1].region->limit};
  window_.emplace(ctx, config_.window_base, Parallel(), chip_list_, bios);
  // Passes a function instead of a range, because the registers move with RCBA. It captures this
  // object, which must therefore stay in place while the bus can call it.
  bus.ClaimMemory("spi", [this] { return SpiBar(); }, *spi_);
  // The window runs from its base to 4 GiB: the default 0xFFA00000 gives 0x600000 bytes, or 6 MiB.
  bus.ClaimMemory("flash-window", Bus::Fixed(config_.window_base, kFourGiB - config_.window_base), *window_);
}

void FlashHardware::EndOfBootChecks(uint64_t now_ps) {
  for (SpiFlashChip *chip : chip_list_) chip->EndOfBootChecks(now_ps);
}

// Computed afresh from the bridge on each call, so a change of RCBA shows at once. With RCBA at
// 0xFED1C000 the registers start at 0xFED1F800; a zero-size RCBA window gives an empty one here.
Window FlashHardware::SpiBar() const {
  const Window rcba = lpc_.RcbaWindow();
  if (rcba.size == 0) return {};
  return {rcba.base + SpiController::kSpiBarOffset, SpiController::kSize};
}

}  // namespace sim
