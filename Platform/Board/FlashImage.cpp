/*
 * Turns one or two flash dump files into the SPI flash of a board configuration. The dump bytes
 * are read and joined first, then the descriptor settles the PCH generation and, for a joined
 * two-part file, where component 1 ends. Each resulting size is matched with a fitted part, and
 * the first part also supplies the flash candidate PCDs when the board's own are not kept. Along
 * the way, findings collect as label and text notes that end up in the board's dump notes. Input
 * that cannot be used ends in a FlashImageError, thrown before the board is changed.
 */
#include "Board/FlashImage.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "Board/BoardConfig.h"
#include "Board/FlashCandidates.h"
#include "Hardware/FlashDescriptor.h"
#include "Hardware/FlashParts.h"
#include "Library/FlashDeviceLib.h"

namespace sim {

namespace {

constexpr uint64_t kSmallestPart = 512ull << 10;
// Also sets the cap on file size in ReadDump: two such parts, 32 MiB.
constexpr uint64_t kLargestPart = 16ull << 20;

// Picks the largest unit that divides the size exactly, so nothing is rounded: 8388608 gives "8
// MiB", 1572864 gives "1536 KiB" and 1000 gives "1000 bytes".
std::string Size(uint64_t bytes) {
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// A power of two has a single bit set, so clearing its lowest set bit leaves zero. 6 MiB fails:
// 0x600000 & 0x5FFFFF is 0x400000. Zero would pass the bit test, but the lower bound has already
// excluded it.
bool IsPartSize(uint64_t bytes) {
  return bytes >= kSmallestPart && bytes <= kLargestPart && (bytes & (bytes - 1)) == 0;
}

std::vector<uint8_t> ReadDump(const std::string &path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw FlashImageError(fmt::format("{}: not a readable file", path));
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // One file holds one part, or both parts of a two-component flash as flashrom reads them.
  if (ec || size > 2 * kLargestPart)
    throw FlashImageError(fmt::format("{}: {} bytes is larger than two 16 MiB flash parts", path, size));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. Stream buffer iterators copy raw bytes, whitespace included.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) throw FlashImageError(fmt::format("{}: error reading the file", path));
  return bytes;
}

// Turns hex text into bytes in the order written: "0xEF4017" becomes EF, 40, 17. Odd lengths, more
// than eight digits and non-hex characters skip the loop, so they reach the same empty-list error
// as text with no digits at all.
std::vector<uint8_t> ParseJedecId(const std::string &text) {
  const std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
  std::vector<uint8_t> id;
  // The character check has to come before std::stoul, which by itself would accept signs and
  // leading blanks and would throw its own exception type on other text.
  if (digits.size() % 2 == 0 && digits.size() <= 8 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
    for (size_t i = 0; i < digits.size(); i += 2) id.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  if (id.empty())
    throw FlashImageError(fmt::format("--jedec-id {}: expected 1 to 4 ID bytes in hex as the part sends them, e.g. EF4017", text));
  return id;
}

// The PCH generation a valid descriptor points to: ICH8-10 place the signature at 0x0, later
// PCHs at 0x10; from the 100 series on FLCOMP holds four-bit densities, which a 0x10 descriptor
// shows when only the four-bit reading of component 1 matches the dump.
struct GenerationGuess {
  PchGeneration generation;
  std::string why;
};

// Prefers the board's own generation whenever it agrees with what the descriptor shows, and falls
// back to one representative generation otherwise. The second member tells the report which of the
// two happened.
GenerationGuess GuessGeneration(const DescriptorInfo &d, uint64_t component1, const PchGeneration &board_pch) {
  if (d.signature_offset == 0) {
    if (board_pch.ich) return {board_pch, "signature at 0x0: ICH8 to ICH10; the board's " + board_pch.Name()};
    return {PchGeneration{true, 9}, "signature at 0x0: ICH8 to ICH10, taken as ICH9"};
  }
  // The same raw FLCOMP field is decoded both ways, because the encoding is what is being
  // determined here.
  const uint64_t three = DensityBytes(DensityField(d.flcomp, 0, DensityEncoding::ThreeBit), DensityEncoding::ThreeBit);
  const uint64_t four = DensityBytes(DensityField(d.flcomp, 0, DensityEncoding::FourBit), DensityEncoding::FourBit);
  // Four-bit needs a match that the three-bit reading lacks. If both readings match, or neither
  // does, the three-bit branch below is taken.
  const bool four_bit = four == component1 && three != component1;
  if (four_bit) {
    if (!board_pch.ich && board_pch.series >= 100)
      return {board_pch, "signature at 0x10, four-bit FLCOMP densities: 100 series on; the board's " + board_pch.Name()};
    return {PchGeneration{false, 100}, "signature at 0x10, four-bit FLCOMP densities: taken as the 100 series"};
  }
  if (!board_pch.ich && board_pch.series < 100)
    return {board_pch, "signature at 0x10, three-bit FLCOMP densities: 5 to 9 series; the board's " + board_pch.Name()};
  return {PchGeneration{false, 6}, "signature at 0x10, three-bit FLCOMP densities: 5 to 9 series, taken as the 6 series"};
}

struct FittedPart {
  SpiFlashChipConfig chip;
  const FlashPart *part = nullptr;  // nullptr: an ID the table lacks
  std::string how;                  // for the report
};

// The table's size must equal the dump's size for this component. A mismatch is refused rather
// than padded or cut.
FittedPart PartFromTable(const FlashPart &part, uint64_t bytes, const std::string &file, const std::string &source) {
  if (part.size != bytes)
    throw FlashImageError(fmt::format("{}: {} holds {}, the dump's part is {}", file, part.name, Size(part.size), Size(bytes)));
  FittedPart f;
  f.part = &part;
  ApplyFlashPart(part, f.chip);
  f.how = fmt::format("{} ({}, {})", part.name, JedecIdText(part.jedec_id), source);
  return f;
}

// A known ID goes through the table and so through its size check. An unknown ID has no size to
// check against: it takes the dump's size and leaves part null, which later selects the generic
// flash candidate and skips the quirk note.
FittedPart PartFromId(const std::vector<uint8_t> &id, uint64_t bytes, const std::string &file, const std::string &source) {
  if (const FlashPart *part = FindFlashPartById(id)) return PartFromTable(*part, bytes, file, source);
  FittedPart f;
  f.chip.name = "generic " + JedecIdText(id);
  f.chip.jedec_id = id;
  f.chip.size = bytes;
  f.how = fmt::format("ID {} ({}), not in the parts table: a generic part of {} with the common opcodes", JedecIdText(id),
                      source, Size(bytes));
  return f;
}

std::string HowToGiveAPart(const std::string &file) {
  return fmt::format(
      "{}: which SPI part holds this dump? Give --part NAME (one of {}) or --jedec-id EF4017 (the ID bytes the part "
      "answers to 0x9F), or name it in the board file ([spi_flash] part = \"W25Q64\")",
      file, FlashPartNames());
}

}  // namespace

void ApplyFlashImage(BoardConfig &board, const FlashImageRequest &request) {
  if (request.files.empty() || request.files.size() > 2)
    throw FlashImageError("--flash-image takes one image, or two (one per part)");
  const std::string &file = request.files[0];
  std::vector<std::vector<uint8_t>> dumps;
  for (const auto &f : request.files) dumps.push_back(ReadDump(f));
  std::vector<std::pair<std::string, std::string>> notes;
  auto taken = [&](std::string label, std::string text) { notes.emplace_back(std::move(label), "from the dump: " + std::move(text)); };
  auto assumed = [&](std::string label, std::string text) { notes.emplace_back(std::move(label), "assumed: " + std::move(text)); };

  std::vector<uint8_t> image;
  // File order is component order, so descriptor offsets apply to the joined image with component
  // 1 at its start.
  for (const auto &d : dumps) image.insert(image.end(), d.begin(), d.end());
  std::string files_text = request.files[0];
  if (request.files.size() == 2) files_text += " + " + request.files[1];
  notes.emplace_back("Files", fmt::format("{} ({})", files_text, Size(image.size())));

  // The descriptor: a first look without a generation, then read again as the PCH will.
  const DescriptorInfo first = ReadDescriptor(image, std::nullopt, DensityEncoding::ThreeBit);
  // Stays the board's generation unless a valid descriptor replaces it below.
  PchGeneration pch = board.flash.pch;
  std::vector<uint64_t> sizes;
  if (first.valid) {
    const uint64_t component1 = dumps.size() == 2 ? dumps[0].size() : image.size();
    const GenerationGuess guess = GuessGeneration(first, component1, board.flash.pch);
    pch = guess.generation;
    taken("PCH generation", fmt::format("{} ({})", pch.Name(), guess.why));
    // The first read assumed three-bit densities. The sizes used from here on come from this
    // second read, made with the chosen generation.
    const DescriptorInfo d = ReadDescriptor(image, pch);
    taken("Descriptor", fmt::format("signature at 0x{:X}, {} component{}, FLCOMP 0x{:08X}", d.signature_offset,
                                    d.components, d.components == 1 ? "" : "s", d.flcomp));
    for (unsigned c = 0; c < std::min(d.components, 2u); ++c)
      taken(fmt::format("Component {} density", c + 1),
            d.density_bytes[c] ? Size(d.density_bytes[c]) : fmt::format("code {} (no size)", d.density_code[c]));
    std::string regions;
    for (size_t i = 0; i < d.regions.size(); ++i)
      if (d.regions[i].region)
        regions += fmt::format("{}{} 0x{:X}-0x{:X}", regions.empty() ? "" : ", ", RegionName(static_cast<int>(i)),
                               d.regions[i].region->base, d.regions[i].region->limit);
    taken("Regions", regions.empty() ? "none used" : regions);
    taken("VSCC table", fmt::format("{} entr{} at 0x{:X}", d.vscc.size(), d.vscc.size() == 1 ? "y" : "ies", d.vtba_offset));
    // A single file of two components splits where component 1's density ends.
    if (dumps.size() == 1 && d.components >= 2 && d.density_bytes[0] != 0 && d.density_bytes[1] != 0 &&
        d.density_bytes[0] + d.density_bytes[1] == image.size()) {
      // For example, a 12 MiB file with densities of 8 MiB and 4 MiB becomes two parts. Unsplit,
      // 12 MiB would fail the power-of-two check below.
      sizes = {d.density_bytes[0], d.density_bytes[1]};
    } else if (dumps.size() == 2 && d.components < 2) {
      notes.emplace_back("Components", fmt::format("the descriptor declares one component; the second file still makes a second part"));
    }
    // File sizes win over the descriptor's densities, and a disagreement is only noted. After a
    // split, sizes is already filled from the descriptor, so there is nothing to compare.
    for (size_t c = 0; c < dumps.size() && c < 2; ++c)
      if (d.density_bytes[c] != 0 && d.density_bytes[c] != dumps[c].size() && sizes.empty())
        assumed(fmt::format("Component {} size", c + 1),
                fmt::format("{} from the file; the descriptor says {}", Size(dumps[c].size()), Size(d.density_bytes[c])));
  } else {
    assumed("Descriptor", fmt::format("no valid descriptor (no signature at 0x0 or 0x10): a descriptor-less part on "
                                      "the board's {}",
                                      pch.Name()));
  }
  // Without a split, each file is one part.
  if (sizes.empty())
    for (const auto &d : dumps) sizes.push_back(d.size());
  for (size_t c = 0; c < sizes.size(); ++c)
    if (!IsPartSize(sizes[c]))
      throw FlashImageError(fmt::format("{}: {} bytes is not the size of a flash part (a power of two from 512 KiB to 16 MiB{})",
                                        request.files[std::min(c, request.files.size() - 1)], sizes[c],
                                        first.valid ? ", or two parts as the descriptor declares them" : ""));

  // The fitted parts: command line first (names, then IDs), then the board's own parts.
  std::vector<FittedPart> parts;
  // One fitted part is chosen per size, in component order. The std::min maps component 2 of a
  // split single file back to that file's name for messages.
  for (size_t c = 0; c < sizes.size(); ++c) {
    const std::string &where = request.files[std::min(c, request.files.size() - 1)];
    if (c < request.parts.size()) {
      const FlashPart *part = FindFlashPart(request.parts[c]);
      if (part == nullptr)
        throw FlashImageError(fmt::format("--part {}: not in the parts table ({}); --jedec-id takes any ID",
                                          request.parts[c], FlashPartNames()));
      parts.push_back(PartFromTable(*part, sizes[c], where, "--part"));
    } else if (c - request.parts.size() < request.jedec_ids.size()) {
      // IDs continue where the names stop: with one --part and one --jedec-id, component 2 has c =
      // 1 and reads jedec_ids[0]. The subtraction cannot wrap, since the branch above has taken
      // every c below parts.size().
      parts.push_back(PartFromId(ParseJedecId(request.jedec_ids[c - request.parts.size()]), sizes[c], where, "--jedec-id"));
    } else if (request.board_given && board.flash.spi_flash && board.flash.spi_flash->part_given &&
               (c == 0 || board.flash.spi_flash->second)) {
      const SpiFlashChipConfig &chip = c == 0 ? board.flash.spi_flash->chip : *board.flash.spi_flash->second;
      // Only the ID is used from the board's chip. The size comes from the dump, and the table
      // entry, if there is one, supplies the rest.
      parts.push_back(PartFromId(chip.jedec_id, sizes[c], where, "the board's [spi_flash]"));
    } else if (c == 1 && !parts.empty() && parts[0].chip.size == sizes[1]) {
      // Component 2 may repeat component 1's part only when both have the same size.
      parts.push_back(parts[0]);
      parts.back().how += "; the same part as component 1";
    } else {
      throw FlashImageError(c == 0 ? HowToGiveAPart(file)
                                   : fmt::format("{}: the dump holds two parts; give a second --part or --jedec-id for "
                                                 "component 2 ({})",
                                                 where, Size(sizes[1])));
    }
  }
  for (size_t c = 0; c < parts.size(); ++c) {
    notes.emplace_back(fmt::format("Part {}", c + 1), parts[c].how);
    // An empty quirk string means there is nothing to report. The test reads its first character,
    // so table entries need a non-null quirk.
    if (parts[c].part && *parts[c].part->quirk) notes.emplace_back(fmt::format("Part {} quirk", c + 1), parts[c].part->quirk);
  }

  // The input checks of this function all lie above this point, so a rejected dump leaves the
  // board as it was.
  SpiFlashBoardConfig flash;
  flash.chip = parts[0].chip;
  if (parts.size() == 2) flash.second = parts[1].chip;
  flash.contents = SpiFlashBoardConfig::Contents::Image;
  // The joined image is moved out here, so later steps must not read it.
  flash.image = std::move(image);
  flash.image_file = files_text;
  flash.part_given = true;

  // Flash candidates: the board's own when it has any; otherwise one for component 1's part.
  PcdConfig &pcd = board.firmware_data.pcd;
  if (request.board_given && HasFlashCandidates(pcd)) {
    notes.emplace_back("Flash candidates", "the board's own");
  } else {
    // Old candidate tokens go first, so that the PCDs added for component 1's part do not sit
    // beside those of another part.
    std::erase_if(pcd.tokens, IsFlashCandidateToken);
    const FittedPart &p = parts[0];
    const FlashCandidate c = p.part ? SpiCandidateForPart(*p.part) : GenericSpiCandidate(p.chip.jedec_id, p.chip.size);
    AddFlashCandidatePcds(c, pcd);
    // Only a hint token without a token space of its own counts. One with the same number in a
    // named space does not stop the insertion below.
    const bool has_hint = std::any_of(pcd.tokens.begin(), pcd.tokens.end(), [](const PcdTokenConfig &t) {
      return !t.space && t.token == PCD_FLASH_DEVICE_TOKEN_HINT;
    });
    if (!has_hint) {
      PcdTokenConfig hint;
      hint.token = PCD_FLASH_DEVICE_TOKEN_HINT;
      hint.type = PcdType::U32;
      pcd.tokens.insert(pcd.tokens.begin(), hint);
    }
    assumed("Flash candidates", fmt::format("{}: SPI, DeviceId 0x{:08X}, {}, the common opcode menu, 4 KiB erase",
                                            PcdTokenName(c.token), c.device_id, Size(c.size)));
  }
  if (!request.board_given) {
    // The built-in board's flash expectations describe its own part, not the dump's.
    std::erase_if(board.expect.values, [](const auto &kv) {
      // rfind with position 0 tests for a prefix. The dot belongs to it, so only keys in the
      // "flash." and "spi." groups are dropped.
      return kv.first.rfind("flash.", 0) == 0 || kv.first.rfind("spi.", 0) == 0;
    });
    board.description = "the built-in default board carrying the flash image " + files_text;
  }
  // Moved only now because the candidate steps above still add notes.
  flash.dump_notes = std::move(notes);
  board.flash.pch = pch;
  // The SPI controller's generation is set together with the flash's, so both follow the dump's
  // descriptor.
  board.flash.spi.generation = pch;
  board.flash.spi_flash = std::move(flash);
  board.flash.spi_reset = nullptr;  // the dump's contents are the board's own, taken at every build
}

}  // namespace sim
