// Serial flash parts as flash tools keep them: name, the JEDEC ID the part answers to 0x9F, size,
// erase sizes with their opcodes, the opcode that enables a status write, and the quirks that an
// ID alone does not tell. Boards name a part (`part = "W25Q64"`) instead of repeating its ID and
// size; a dump booted with --flash-image fits one by name or by ID.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct FlashPartErase {
  uint8_t opcode;
  uint32_t bytes;
};

struct FlashPart {
  const char *name;
  std::array<uint8_t, 3> jedec_id;      // bytes in the order the part sends them
  uint64_t size;
  std::array<FlashPartErase, 2> erase;  // the small (4 KiB) erase first, then the 64 KiB block erase
  uint8_t status_write_enable;          // SPI_OPCODE_WREN or SPI_OPCODE_EWSR
  const char *quirk;                    // what the ID does not tell; "" when nothing
};

// The table, in the order a flash tool lists it.
std::span<const FlashPart> FlashParts();
// By name, ignoring case; nullptr when the table lacks it.
const FlashPart *FindFlashPart(std::string_view name);
// The first part answering these ID bytes; nullptr when none does.
const FlashPart *FindFlashPartById(std::span<const uint8_t> jedec_id);
// "W25Q64, W25Q32, ...", for messages.
std::string FlashPartNames();
// "EF4017": ID bytes as written in board files and on the command line.
std::string JedecIdText(std::span<const uint8_t> jedec_id);

// The opcodes a PCH SPI controller menu needs whatever the part: read ID, 4 KiB erase, read
// status, write status, read, page program, fast read, 64 KiB erase (menu entry 0 reads the ID,
// entry 1 erases, entry 4 reads with an address), and the two prefixes WREN and EWSR.
std::array<uint8_t, 8> CommonOpcodeMenu(uint8_t small_erase = 0x20, uint8_t block_erase = 0xD8);
inline constexpr std::array<uint8_t, 2> kCommonPrefixOpcodes = {0x06, 0x50};

// Serial flash opcodes by name ("RDID", "SE_4K": the names of IndustryStandard/SpiFlashOpcodes.h
// without the SPI_OPCODE_ prefix), with the OPTYPE kind each takes in a controller menu: 0 read
// without address, 1 write without address, 2 read with address, 3 write with address.
struct SpiOpcodeName {
  const char *name;
  uint8_t opcode;
  uint8_t optype;
};
std::span<const SpiOpcodeName> SpiOpcodeNames();
const SpiOpcodeName *FindSpiOpcode(std::string_view name);
const SpiOpcodeName *FindSpiOpcode(uint8_t opcode);
// OPTYPE for a menu of known opcodes; an opcode the list lacks counts as a read without address.
uint16_t OpTypeForMenu(std::span<const uint8_t, 8> menu);

}  // namespace sim
