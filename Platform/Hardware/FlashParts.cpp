/*
 * Two constant tables, one of flash parts and one of SPI opcodes, are searched front to back, and
 * the first match wins. The lookups hand back pointers and spans into those tables, which live as
 * long as the program, so a caller may keep them and must not free them. A miss is a null pointer.
 * The opcode table also feeds OpTypeForMenu, which turns a controller menu into the matching type
 * bits.
 */
#include "Hardware/FlashParts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "IndustryStandard/SpiFlashOpcodes.h"

namespace sim {

namespace {

constexpr FlashPartErase k4K = {SPI_OPCODE_SE_4K, 0x1000};
constexpr FlashPartErase k64K = {SPI_OPCODE_BE_64K, 0x10000};
constexpr uint64_t kMiB = 1ull << 20;

// Row order shows in FlashParts and FlashPartNames, and decides which row an ID finds if two rows
// share one. Each row lists the small erase before the block erase, as the struct requires.
constexpr FlashPart kParts[] = {
    {"W25Q64", {0xEF, 0x40, 0x17}, 8 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN, ""},
    {"W25Q32", {0xEF, 0x40, 0x16}, 4 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN, ""},
    {"W25X64", {0xEF, 0x30, 0x17}, 8 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN, ""},
    {"MX25L6405D", {0xC2, 0x20, 0x17}, 8 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN,
     "the plain MX25L6405 answers the same ID, but its 0x20 erases 64 KiB"},
    {"MX25L3235D", {0xC2, 0x5E, 0x16}, 4 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN, ""},
    {"SST25VF032B", {0xBF, 0x25, 0x4A}, 4 * kMiB, {k4K, k64K}, SPI_OPCODE_EWSR,
     "a status write is enabled by EWSR (0x50)"},
    {"SST25VF064C", {0xBF, 0x25, 0x4B}, 8 * kMiB, {k4K, k64K}, SPI_OPCODE_EWSR,
     "a status write is enabled by EWSR (0x50)"},
    {"SST25VF080B", {0xBF, 0x25, 0x8E}, 1 * kMiB, {k4K, k64K}, SPI_OPCODE_EWSR,
     "a status write is enabled by EWSR (0x50)"},
    {"AT25DF641", {0x1F, 0x48, 0x00}, 8 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN,
     "sectors come up protected: a global unprotect (status write) comes before any program or erase"},
    {"M25PX64", {0x20, 0x71, 0x17}, 8 * kMiB, {k4K, k64K}, SPI_OPCODE_WREN, ""},
};

// The opcode names are the header's: the table spells each macro once and takes its value.
#define SPI_OP(name, optype) {#name, SPI_OPCODE_##name, optype}
// The last number goes straight into a two-bit OPTYPE field, so it must stay within 0 to 3. CE_60
// and CE carry no address and are kind 1, while SE_4K, BE_32K and BE_64K need one and are kind 3.
constexpr SpiOpcodeName kOpcodes[] = {
    SPI_OP(WRSR, 1),   SPI_OP(PP, 3),     SPI_OP(READ, 2), SPI_OP(WRDI, 1),  SPI_OP(RDSR, 0),
    SPI_OP(WREN, 1),   SPI_OP(FAST_READ, 2), SPI_OP(SE_4K, 3), SPI_OP(EWSR, 1), SPI_OP(BE_32K, 3),
    SPI_OP(CE_60, 1),  SPI_OP(RDID, 0),   SPI_OP(CE, 1),   SPI_OP(BE_64K, 3),
};
#undef SPI_OP

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads b for the whole length of
  // a, and would run past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // toupper is undefined for negative values, which a plain char above 0x7F can be, hence
           // the casts.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const FlashPart> FlashParts() { return kParts; }

const FlashPart *FindFlashPart(std::string_view name) {
  for (const auto &p : kParts)
    if (SameName(p.name, name)) return &p;
  return nullptr;
}

// The lengths are compared as well as the bytes, so an ID of two or four bytes, or an empty one,
// finds nothing.
const FlashPart *FindFlashPartById(std::span<const uint8_t> jedec_id) {
  for (const auto &p : kParts)
    if (std::equal(p.jedec_id.begin(), p.jedec_id.end(), jedec_id.begin(), jedec_id.end())) return &p;
  return nullptr;
}

std::string FlashPartNames() {
  std::string out;
  for (const auto &p : kParts) out += (out.empty() ? "" : ", ") + std::string(p.name);
  return out;
}

std::string JedecIdText(std::span<const uint8_t> jedec_id) {
  std::string out;
  for (uint8_t b : jedec_id) out += fmt::format("{:02X}", b);
  return out;
}

// The order is a contract: OpTypeForMenu gives entry i the type bits 2i+1:2i, so moving an opcode
// here moves its type too.
std::array<uint8_t, 8> CommonOpcodeMenu(uint8_t small_erase, uint8_t block_erase) {
  return {SPI_OPCODE_RDID, small_erase, SPI_OPCODE_RDSR, SPI_OPCODE_WRSR,
          SPI_OPCODE_READ, SPI_OPCODE_PP, SPI_OPCODE_FAST_READ, block_erase};
}

std::span<const SpiOpcodeName> SpiOpcodeNames() { return kOpcodes; }

const SpiOpcodeName *FindSpiOpcode(std::string_view name) {
  for (const auto &o : kOpcodes)
    if (SameName(o.name, name)) return &o;
  return nullptr;
}

const SpiOpcodeName *FindSpiOpcode(uint8_t opcode) {
  for (const auto &o : kOpcodes)
    if (o.opcode == opcode) return &o;
  return nullptr;
}

// For the default common menu the kinds are 0, 3, 0, 1, 2, 3, 2, 3 from entry 0 up, which pack to
// 0xEE4C.
uint16_t OpTypeForMenu(std::span<const uint8_t, 8> menu) {
  uint16_t optype = 0;
  for (size_t i = 0; i < menu.size(); ++i) {
    const SpiOpcodeName *o = FindSpiOpcode(menu[i]);
    optype |= static_cast<uint16_t>((o ? o->optype : 0) << (2 * i));
  }
  return optype;
}

}  // namespace sim
