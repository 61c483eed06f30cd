// Flash candidates described by fields instead of hex: a board's [[flash_candidate]] entries (a
// part of the parts table, or the fields of one), built into the two PCD values the driver's
// discovery reads under one token number: the device entry (gFlashDeviceTokenSpaceGuid) and the
// command table (gFlashCommandTokenSpaceGuid), in the layouts of Library/FlashDeviceLib.h.
//
// Board keys, [[flash_candidate]] (every key optional but a type or a part):
//   part     = "W25Q64"              a SPI part of Hardware/FlashParts.h: its ID, size and erase
//                                     opcodes; the keys below override them
//   type     = "spi" | "jedec" | "fwh" | "parallel"      (a part implies "spi")
//   token    = 1                      nonzero; absent: the lowest number no candidate uses
//   device_id = "EF4017"              SPI: the ID bytes as the part sends them (1 to 4, as
//                                     jedec_id is written); parallel: the 16-bit ID as read
//   id_from_descriptor = true         SPI: DeviceId 0x12345678, no ID check, size from the descriptor
//   size, block_size                  bytes; block_size a multiple of 256 (default 0x1000)
//   SPI: erase_block (default 0x1000), opmenu = ["RDID", "SE_4K", ...] (eight opcodes, names of
//        IndustryStandard/SpiFlashOpcodes.h without SPI_OPCODE_, or numbers), optype (default:
//        from the menu), prefix = ["WREN", "EWSR"], write_status_required, write_granularity_64
//        (default true), read_id_bytes (default: the ID's length), no_prefix_write_status
//   parallel: id_address, command_address1, command_address2 (absolute; default: the part at the
//        top of 4 GiB, offsets 0, 0x5555 and 0x2AAA)
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Firmware/PcdDatabase.h"

namespace sim {

class TomlSection;
struct FlashPart;

struct FlashCandidate {
  uint64_t token = 1;
  uint8_t device_type = 3;            // FLASH_DEVICE_TYPE_*
  uint32_t device_id = 0;             // DeviceId as the entry holds it (SPI: FDATA0 order)
  uint64_t size = 0;
  uint32_t block_size = 0x1000;       // bytes, a multiple of 256
  // SPI command table
  std::array<uint8_t, 8> opmenu{};
  std::optional<uint16_t> optype;     // absent: from the menu's opcodes
  std::array<uint8_t, 2> prefix{};
  bool write_status_required = false;
  bool write_granularity_64 = true;
  unsigned read_id_bytes = 3;
  bool no_prefix_write_status = false;
  uint32_t erase_block = 0x1000;
  // Parallel command table
  uint64_t id_address = 0, command_address1 = 0, command_address2 = 0;
};

// DeviceId from ID bytes as the part sends them: first byte in bits 7:0 (FDATA0 order).
uint32_t SpiDeviceId(const std::vector<uint8_t> &id_bytes);
// A SPI candidate for a part of the table: its ID, size, 4 KiB erase and the common opcodes.
FlashCandidate SpiCandidateForPart(const FlashPart &part);
// The same for an ID the table lacks: that ID and size, the common opcodes, 4 KiB erase.
FlashCandidate GenericSpiCandidate(const std::vector<uint8_t> &id_bytes, uint64_t size);

// The two PCD values; throws std::invalid_argument for a size that is not a whole number of
// blocks or does not fit the entry.
std::vector<uint8_t> FlashDeviceEntryBytes(const FlashCandidate &c);
std::vector<uint8_t> FlashCommandTableBytes(const FlashCandidate &c);
// Adds both values as ptr tokens under the candidate's token number.
void AddFlashCandidatePcds(const FlashCandidate &c, PcdConfig &pcd);
// Whether a token is half of a flash candidate (a value in either flash token space), and
// whether the PCD list holds any.
bool IsFlashCandidateToken(const PcdTokenConfig &token);
bool HasFlashCandidates(const PcdConfig &pcd);

// Reads the board's [[flash_candidate]] entries into the PCD list (after [[pcd]]).
void ParseFlashCandidates(TomlSection &root, PcdConfig &pcd);

}  // namespace sim
