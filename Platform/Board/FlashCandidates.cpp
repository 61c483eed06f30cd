/*
 * Builds flash candidates from board fields or from a known part, and encodes each as two byte
 * tables stored as PCD tokens. ParseFlashCandidates reads each entry through ParseCandidate,
 * settles its token number, and hands the results to AddFlashCandidatePcds, which calls the two
 * encoders. The device entry and the command table share one token number in two different token
 * spaces, so that number is what ties the halves together. Code that already has a FlashPart or an
 * ID can skip the parser and start from SpiCandidateForPart or GenericSpiCandidate.
 */
#include "Board/FlashCandidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "BoardText/TomlReader.h"
#include "Guids.h"
#include "Hardware/FlashParts.h"
#include "Library/FlashDeviceLib.h"

namespace sim {

namespace {

// Writes the value least significant byte first: 0x1000 at width 2 becomes 00 10. Bits above the
// width are dropped and the buffer is not grown, so callers check the range and size it
// beforehand.
void Put(std::vector<uint8_t> &b, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A token without a space matches neither flash space.
bool SameSpace(const std::optional<EFI_GUID> &space, const EFI_GUID &guid) {
  return space && std::memcmp(&*space, &guid, sizeof guid) == 0;
}

// Numbers are tried first, then names. Nothing is returned after the final Fail, so this relies on
// Fail not coming back.
uint8_t Opcode(TomlSection &s, std::string_view key, const toml::node &n) {
  if (const auto *i = n.as_integer(); i != nullptr && i->get() >= 0 && i->get() <= 0xFF)
    return static_cast<uint8_t>(i->get());
  if (const auto *str = n.as_string())
    if (const SpiOpcodeName *o = FindSpiOpcode(str->get())) return o->opcode;
  std::string names;
  for (const auto &o : SpiOpcodeNames()) {
    if (!names.empty()) names += ' ';
    names += o.name;
  }
  s.Fail(key, fmt::format("every opcode is a number 0-0xFF or a name ({})", names));
}

template <size_t N>
std::array<uint8_t, N> Opcodes(TomlSection &s, std::string_view key, std::array<uint8_t, N> fallback) {
  const toml::node *n = s.Node(key);
  // An absent key keeps the whole fallback; a list that is present must have exactly N entries and
  // replaces all of it.
  if (n == nullptr) return fallback;
  const auto *arr = n->as_array();
  if (arr == nullptr || arr->size() != N) s.Fail(key, fmt::format("expected a list of {} opcodes", N));
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = Opcode(s, key, *arr->get(i));
  return out;
}

FlashCandidate ParseCandidate(TomlSection &s) {
  FlashCandidate c;
  std::string type = "spi";
  if (auto name = s.OptStr("part")) {
    const FlashPart *part = FindFlashPart(*name);
    if (part == nullptr) s.Fail("part", fmt::format("'{}' is not in the parts table ({})", *name, FlashPartNames()));
    // This replaces the whole candidate, so it has to come before any other key is read; the keys
    // below then override the part's values.
    c = SpiCandidateForPart(*part);
    if (auto t = s.OptStr("type"); t && *t != "spi") s.Fail("type", "a part of the table is a SPI part");
  } else {
    type = s.RequireStr("type");
    // The size starts at 0 here, and the check on size below refuses 0, which makes that key
    // required when no part is named.
    if (type == "spi") c = GenericSpiCandidate({}, 0);
    else if (type == "jedec") c.device_type = FLASH_DEVICE_TYPE_JEDEC;
    else if (type == "fwh") c.device_type = FLASH_DEVICE_TYPE_FWH;
    else if (type == "parallel") c.device_type = FLASH_DEVICE_TYPE_PARALLEL;
    else s.Fail("type", fmt::format("'{}' is not a flash type: expected \"spi\", \"jedec\", \"fwh\" or \"parallel\"", type));
  }
  const bool spi = c.device_type == FLASH_DEVICE_TYPE_SPI;
  if (s.Has("token")) {
    c.token = s.RequireU64("token", UINT32_MAX);
    if (c.token == 0) s.Fail("token", "a flash candidate's token number is nonzero");
  }
  if (spi) {
    // The ID comes from the descriptor marker, from explicit bytes or from the named part, in that
    // order. Asking for both of the first two is an error, and a SPI candidate with none of them
    // is refused.
    if (s.Bool("id_from_descriptor", false)) {
      if (s.Has("device_id")) s.Fail("id_from_descriptor", "give device_id or id_from_descriptor = true, not both");
      c.device_id = FLASH_DEVICE_ID_FROM_DESCRIPTOR;
    } else if (auto id = s.OptBytes("device_id")) {
      if (id->empty() || id->size() > 4) s.Fail("device_id", "a SPI device ID is 1 to 4 bytes as the part sends them (\"EF4017\")");
      c.device_id = SpiDeviceId(*id);
      // The ID length sets how many bytes are read back; an explicit read_id_bytes further down
      // still overrides it.
      c.read_id_bytes = static_cast<unsigned>(id->size());
    } else if (!s.Has("part")) {
      s.Fail("device_id", "a SPI candidate needs device_id (\"EF4017\") or id_from_descriptor = true");
    }
  } else {
    if (!s.Has("device_id")) s.Fail("device_id", "a parallel candidate needs device_id (the 16-bit ID as read)");
    c.device_id = static_cast<uint32_t>(s.RequireU64("device_id", 0xFFFF));
  }
  c.size = s.U64("size", c.size, UINT32_MAX);
  if (c.size == 0) s.Fail("size", "required size is missing (the part's size in bytes)");
  // The device entry stores the block size as a 16-bit count of 256-byte units, hence the upper
  // limit and the multiple of 256.
  c.block_size = static_cast<uint32_t>(s.U64("block_size", c.block_size, 0xFFFF * 256ull));
  if (c.block_size == 0 || c.block_size % 256 != 0) s.Fail("block_size", "a block is a nonzero multiple of 256 bytes");
  // The block count is a 16-bit field too: 8 MiB in 0x1000-byte blocks is 2048, while 256 MiB
  // would be 65536 and is refused.
  if (c.size % c.block_size != 0 || c.size / c.block_size > 0xFFFF)
    s.Fail("size", fmt::format("0x{:X} bytes is not a whole number (at most 65535) of 0x{:X}-byte blocks", c.size,
                               c.block_size));
  if (spi) {
    c.erase_block = static_cast<uint32_t>(s.U64("erase_block", c.erase_block, UINT32_MAX));
    c.opmenu = Opcodes(s, "opmenu", c.opmenu);
    if (auto optype = s.OptU64("optype", 0xFFFF)) c.optype = static_cast<uint16_t>(*optype);
    c.prefix = Opcodes(s, "prefix", c.prefix);
    c.write_status_required = s.Bool("write_status_required", c.write_status_required);
    c.write_granularity_64 = s.Bool("write_granularity_64", c.write_granularity_64);
    c.read_id_bytes = static_cast<unsigned>(s.U64("read_id_bytes", c.read_id_bytes, 7));
    if (c.read_id_bytes == 0) s.Fail("read_id_bytes", "the ID read takes 1 to 7 bytes");
    c.no_prefix_write_status = s.Bool("no_prefix_write_status", c.no_prefix_write_status);
  } else {
    // The part is taken to end at 4 GiB: for 1 MiB the base is 0xFFF00000 and the first command
    // address 0xFFF05555.
    const uint64_t base = (1ull << 32) - c.size;
    c.id_address = s.U64("id_address", base);
    c.command_address1 = s.U64("command_address1", base + 0x5555);
    c.command_address2 = s.U64("command_address2", base + 0x2AAA);
  }
  s.Finish();
  return c;
}

}  // namespace

uint32_t SpiDeviceId(const std::vector<uint8_t> &id_bytes) {
  uint32_t id = 0;
  // EF 40 17 becomes 0x001740EF. Bytes past the fourth are ignored, as they have no room in 32
  // bits.
  for (size_t i = 0; i < id_bytes.size() && i < 4; ++i) id |= static_cast<uint32_t>(id_bytes[i]) << (8 * i);
  return id;
}

FlashCandidate SpiCandidateForPart(const FlashPart &part) {
  FlashCandidate c = GenericSpiCandidate({part.jedec_id.begin(), part.jedec_id.end()}, part.size);
  // Erase entry 0 supplies both an opcode of the menu and the erase block size, so these two must
  // keep coming from the same entry.
  c.opmenu = CommonOpcodeMenu(part.erase[0].opcode, part.erase[1].opcode);
  c.erase_block = part.erase[0].bytes;
  return c;
}

FlashCandidate GenericSpiCandidate(const std::vector<uint8_t> &id_bytes, uint64_t size) {
  FlashCandidate c;
  c.device_type = FLASH_DEVICE_TYPE_SPI;
  c.device_id = SpiDeviceId(id_bytes);
  // With no ID bytes the read length falls back to 3; longer IDs stop at 4, as SpiDeviceId does.
  c.read_id_bytes = id_bytes.empty() ? 3 : static_cast<unsigned>(std::min<size_t>(id_bytes.size(), 4));
  c.size = size;
  c.opmenu = CommonOpcodeMenu();
  c.prefix = kCommonPrefixOpcodes;
  return c;
}

std::vector<uint8_t> FlashDeviceEntryBytes(const FlashCandidate &c) {
  // The parser's limits are checked again because candidates can also be built directly, without
  // passing through ParseCandidate.
  if (c.block_size == 0 || c.block_size % 256 != 0 || c.block_size / 256 > 0xFFFF || c.size % c.block_size != 0 ||
      c.size / c.block_size > 0xFFFF)
    throw std::invalid_argument(
        fmt::format("0x{:X} bytes in 0x{:X}-byte blocks do not fit a flash device entry", c.size, c.block_size));
  std::vector<uint8_t> b(sizeof(FLASH_DEVICE_TABLE_ENTRY), 0);
  b[OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, DeviceType)] = c.device_type;
  Put(b, OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, DeviceId), c.device_id, 4);
  // Both fields hold counts, not bytes: an 8 MiB part in 0x1000-byte blocks is written as 16 and
  // 2048.
  Put(b, OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, BlockSize), c.block_size / 256, 2);
  Put(b, OFFSET_OF(FLASH_DEVICE_TABLE_ENTRY, BlockCount), c.size / c.block_size, 2);
  return b;
}

std::vector<uint8_t> FlashCommandTableBytes(const FlashCandidate &c) {
  // Every type other than SPI shares the parallel layout, which holds just three 64-bit addresses.
  if (c.device_type != FLASH_DEVICE_TYPE_SPI) {
    std::vector<uint8_t> b(FLASH_COMMAND_PARALLEL_SIZE, 0);
    Put(b, FLASH_COMMAND_PARALLEL_ID_ADDRESS, c.id_address, 8);
    Put(b, FLASH_COMMAND_PARALLEL_COMMAND1, c.command_address1, 8);
    Put(b, FLASH_COMMAND_PARALLEL_COMMAND2, c.command_address2, 8);
    return b;
  }
  std::vector<uint8_t> b(FLASH_COMMAND_SPI_SIZE, 0);
  for (size_t i = 0; i < 8; ++i) b[FLASH_COMMAND_SPI_OPMENU_LOW + i] = c.opmenu[i];
  // An optype given by the board wins; otherwise it is derived from the menu, so that it follows a
  // changed menu.
  Put(b, FLASH_COMMAND_SPI_OPTYPE, c.optype.value_or(OpTypeForMenu(c.opmenu)), 2);
  b[FLASH_COMMAND_SPI_PREFIX_OPCODES] = c.prefix[0];
  b[FLASH_COMMAND_SPI_PREFIX_OPCODES + 1] = c.prefix[1];
  // One byte per flag field, in the field's low bits.
  uint8_t *flags = &b[FLASH_COMMAND_SPI_FLAG_BYTES];
  // The indexes are byte positions within the flag area; the positions skipped here keep the zero
  // they were created with.
  flags[0] = c.write_status_required ? 1 : 0;
  flags[3] = c.write_granularity_64 ? 1 : 0;
  flags[4] = static_cast<uint8_t>(c.read_id_bytes & SPI_FLAG_READ_ID_BYTE_COUNT_MASK);
  flags[6] = c.no_prefix_write_status ? 1 : 0;
  // Offset 28 holds the size as firmware tables do; the driver computes it from the entry.
  Put(b, 28, c.size, 4);
  Put(b, FLASH_COMMAND_SPI_ERASE_BLOCK_SIZE, c.erase_block, 4);
  return b;
}

void AddFlashCandidatePcds(const FlashCandidate &c, PcdConfig &pcd) {
  // Both values are encoded before the loop body runs, so a candidate that FlashDeviceEntryBytes
  // refuses adds neither half.
  for (const auto &[guid, bytes] : {std::pair{&gFlashDeviceTokenSpaceGuid, FlashDeviceEntryBytes(c)},
                                    std::pair{&gFlashCommandTokenSpaceGuid, FlashCommandTableBytes(c)}}) {
    PcdTokenConfig t;
    t.space = *guid;
    t.token = c.token;
    t.type = PcdType::Ptr;
    t.bytes = bytes;
    t.max_size = bytes.size();
    pcd.tokens.push_back(std::move(t));
  }
}

bool IsFlashCandidateToken(const PcdTokenConfig &token) {
  return SameSpace(token.space, gFlashDeviceTokenSpaceGuid) || SameSpace(token.space, gFlashCommandTokenSpaceGuid);
}

bool HasFlashCandidates(const PcdConfig &pcd) {
  return std::any_of(pcd.tokens.begin(), pcd.tokens.end(), IsFlashCandidateToken);
}

void ParseFlashCandidates(TomlSection &root, PcdConfig &pcd) {
  // Numbers used by flash tokens already in the PCD list count as taken, so an entry cannot reuse
  // one of them.
  std::set<uint64_t> taken;
  for (const auto &t : pcd.tokens)
    if (IsFlashCandidateToken(t)) taken.insert(t.token);
  std::vector<TomlSection> entries = root.TableArray("flash_candidate");
  std::vector<FlashCandidate> candidates;
  for (TomlSection &s : entries) {
    // A candidate without a token key starts at 1 and moves up past taken numbers: with 1 and 2 in
    // use it gets 3.
    FlashCandidate c = ParseCandidate(s);
    if (!s.Has("token"))
      while (taken.contains(c.token)) ++c.token;
    if (!taken.insert(c.token).second)
      s.Fail("token", fmt::format("token {} already holds a flash candidate", c.token));
    candidates.push_back(c);
  }
  // Tokens are added only after every entry has parsed, so a refused entry leaves the PCD list as
  // it was.
  for (const auto &c : candidates) AddFlashCandidatePcds(c, pcd);
}

}  // namespace sim
