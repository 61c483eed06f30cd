// Flash candidates for the flash suites: the two PCD values of a candidate built from fields,
// boards that carry them, and the trace queries the suites share.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "Guids.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/Hardware.h"
#include "Firmware/PcdDatabase.h"
#include "Library/FlashDeviceLib.h"
#include "Library/PchSpiLib.h"

namespace flashtest {

template <typename T>
void Put(std::vector<uint8_t> &bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T), 0);
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

struct Entry {
  uint8_t type = FLASH_DEVICE_TYPE_SPI;
  uint32_t device_id = 0x001740EF;  // W25Q64: EF 40 17
  uint16_t block_size = 16;         // 4 KiB
  uint16_t block_count = 2048;      // 8 MiB

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(16, 0);
    b[0] = type;
    Put(b, 4, device_id);
    Put(b, 12, block_size);
    Put(b, 14, block_count);
    return b;
  }
};

// A SPI command table: menu 9F (JEDEC id), 20 (4 KiB erase), 05, 01 | 03 (read), 02, 0B, D8;
// entry 4 a read with address.
struct SpiCommands {
  uint32_t opmenu_low = 0x0105209F;
  uint32_t opmenu_high = 0xD80B0203;
  uint16_t optype = 0xEE4C;
  uint16_t prefixes = 0x5006;  // prefix 0 = 06, prefix 1 = 50
  uint8_t write_status_required = 0;
  uint8_t write_granularity_64 = 1;
  uint8_t read_id_bytes = 3;
  uint8_t no_prefix_write_status = 0;
  uint32_t erase_block_size = 0x1000;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(FLASH_COMMAND_SPI_SIZE, 0);
    Put(b, FLASH_COMMAND_SPI_OPMENU_LOW, opmenu_low);
    Put(b, FLASH_COMMAND_SPI_OPMENU_HIGH, opmenu_high);
    Put(b, FLASH_COMMAND_SPI_OPTYPE, optype);
    Put(b, FLASH_COMMAND_SPI_PREFIX_OPCODES, prefixes);
    b[16] = write_status_required;
    b[19] = write_granularity_64;
    b[20] = read_id_bytes;
    b[22] = no_prefix_write_status;
    Put(b, FLASH_COMMAND_SPI_ERASE_BLOCK_SIZE, erase_block_size);
    return b;
  }
};

// A parallel command table for a 1 MiB part at the top of 4 GiB.
struct ParallelCommands {
  uint64_t id_address = 0xFFF00000;
  uint64_t command1 = 0xFFF05555;
  uint64_t command2 = 0xFFF02AAA;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(FLASH_COMMAND_PARALLEL_SIZE, 0);
    Put(b, FLASH_COMMAND_PARALLEL_ID_ADDRESS, id_address);
    Put(b, FLASH_COMMAND_PARALLEL_COMMAND1, command1);
    Put(b, FLASH_COMMAND_PARALLEL_COMMAND2, command2);
    return b;
  }
};

inline sim::PcdTokenConfig PtrToken(const EFI_GUID &space, uint64_t token, std::vector<uint8_t> bytes) {
  sim::PcdTokenConfig t;
  t.space = space;
  t.token = token;
  t.type = sim::PcdType::Ptr;
  t.max_size = bytes.size();
  t.bytes = std::move(bytes);
  return t;
}

inline void AddEntry(sim::BoardConfig &board, uint64_t token, std::vector<uint8_t> entry) {
  board.firmware_data.pcd.tokens.push_back(PtrToken(gFlashDeviceTokenSpaceGuid, token, std::move(entry)));
}
inline void AddCommands(sim::BoardConfig &board, uint64_t token, std::vector<uint8_t> commands) {
  board.firmware_data.pcd.tokens.push_back(PtrToken(gFlashCommandTokenSpaceGuid, token, std::move(commands)));
}
inline void AddCandidate(sim::BoardConfig &board, uint64_t token, const Entry &entry, std::vector<uint8_t> commands) {
  AddEntry(board, token, entry.Bytes());
  AddCommands(board, token, std::move(commands));
}

inline void AddHint(sim::BoardConfig &board, uint32_t value) {
  sim::PcdTokenConfig t;
  t.token = PCD_FLASH_DEVICE_TOKEN_HINT;
  t.type = sim::PcdType::U32;
  t.value = value;
  board.firmware_data.pcd.tokens.push_back(t);
}

// A board with the default SPI part (W25Q64, descriptor with its VSCC entry) and no candidates.
inline sim::BoardConfig SpiBoard(uint32_t hint = 0) {
  sim::BoardConfig board;
  board.name = "flash-test";
  AddHint(board, hint);
  return board;
}

// A board with one SPI candidate (token 1) for the given part and table.
inline sim::BoardConfig OneSpiCandidate(const Entry &entry = {}, const SpiCommands &commands = {}) {
  sim::BoardConfig board = SpiBoard();
  AddCandidate(board, 1, entry, commands.Bytes());
  return board;
}

inline std::string BoardPath(const std::string &name) { return fmt::format("{}/{}", EDID_BOARDS_DIR, name); }
inline sim::BoardConfig ShippedBoard(const std::string &name) { return sim::ReadBoardFile(BoardPath(name)); }

inline uint32_t HintValue(sim::Machine &m) {
  return static_cast<uint32_t>(m.Pcd().Value(nullptr, PCD_FLASH_DEVICE_TOKEN_HINT).value_or(0xDEADBEEF));
}

// Tokens tried by discovery, in order: one GetSize of the entry space per trial.
inline std::vector<uint64_t> Trials(sim::Machine &m) {
  std::vector<uint64_t> tokens;
  for (const auto *r : m.Ctx().trace.Select("pcd", "GetSize"))
    if (r->S("guid") == "gFlashDeviceTokenSpaceGuid") tokens.push_back(*r->U("token"));
  return tokens;
}

// Memory-mapped accesses to one SPI register (offset from the SPI BAR), in order.
struct MmioAccess {
  std::string op;  // "Read16", "Write32", ...
  uint64_t value;
  uint64_t seq;
};
inline std::vector<MmioAccess> SpiAccesses(sim::Machine &m, uint64_t offset, const std::string &op_prefix = "") {
  std::vector<MmioAccess> out;
  const uint64_t address = m.Flash().SpiBar().base + offset;
  for (const auto &r : m.Ctx().trace.Records()) {
    if (r.channel != "mmio" || r.U("address") != address) continue;
    if (!op_prefix.empty() && r.op.rfind(op_prefix, 0) != 0) continue;
    out.push_back({std::string(r.op), r.U("value").value_or(0), r.seq});
  }
  return out;
}
inline std::vector<uint64_t> SpiWrites(sim::Machine &m, uint64_t offset) {
  std::vector<uint64_t> values;
  for (const auto &a : SpiAccesses(m, offset, "Write")) values.push_back(a.value);
  return values;
}
// The last value the driver wrote to a SPI register; nullopt when it wrote none.
inline std::optional<uint64_t> LastSpiWrite(sim::Machine &m, uint64_t offset) {
  auto w = SpiWrites(m, offset);
  if (w.empty()) return std::nullopt;
  return w.back();
}
inline uint64_t SpiRegister(sim::Machine &m, uint64_t offset, unsigned width) {
  return m.Flash().Spi().Peek(offset, width);
}

}  // namespace flashtest
