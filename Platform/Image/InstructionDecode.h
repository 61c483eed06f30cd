// What a trapped image instruction is, decoded once per address with Zydis and kept in a small
// cache, and the x86 rules for writing its result into the interrupted register context.
#pragma once
#include <ucontext.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim::image::decode {

enum class Kind : uint8_t {
  Other,      // nothing the engine performs
  PortIn,     // IN AL/AX/EAX, DX or imm8
  PortOut,    // OUT DX or imm8, AL/AX/EAX
  Cli,
  Sti,
  Rdtsc,
  Hlt,        // a rewritten site, a breakpoint, or a real HLT
  MmioLoad,   // MOV/MOVZX/MOVSX/MOVSXD reg, [mem]
  MmioStore,  // MOV [mem], reg/imm
  Pushf,      // the kinds rewritten at load
  Pause,
  Popf,
};

struct Op {
  uint64_t rip = 0;
  Kind kind = Kind::Other;
  uint8_t length = 0;
  uint8_t width = 0;      // bytes accessed (port or memory)
  bool port_imm = false;  // IN/OUT with an imm8 port
  uint16_t port = 0;
  // The register operand: load destination or store source (-1: an immediate source).
  int8_t reg = -1;
  bool high8 = false;    // AH, CH, DH, BH
  uint8_t reg_size = 0;  // bytes
  uint8_t extend = 0;    // loads: 0 as is, 1 zero-extend, 2 sign-extend to reg_size
  uint64_t imm = 0;      // store source when reg < 0
  // The memory operand.
  int8_t base = -1, index = -1;
  uint8_t scale = 0;
  bool rip_relative = false;
  bool address32 = false;
  int64_t disp = 0;
};

// The instruction at rip (reading no byte at or past limit); nullptr when it does not decode.
const Op *Lookup(uint64_t rip, uint64_t limit);
void Flush();  // after code bytes change

uint64_t EffectiveAddress(const Op &op, const greg_t *g);
// A load's result into its destination: 32-bit destinations zero-extend into the full
// register, 8- and 16-bit ones keep the other bits.
void WriteLoadResult(const Op &op, greg_t *g, uint64_t value);
uint64_t StoreValue(const Op &op, const greg_t *g);
// IN's result: AL/AX keep the rest of RAX, EAX zero-extends.
void WriteAccumulator(greg_t *g, uint8_t width, uint32_t value);

// "mov byte ptr [rax], 0x1" (Intel syntax), or "(bytes ..)" when it does not decode.
std::string Format(uint64_t rip, uint64_t limit);
// The same for instruction bytes kept elsewhere (a rewritten site's original), as if at rip.
std::string FormatBytes(const uint8_t *bytes, size_t length, uint64_t rip);

struct Scanned {
  uint64_t address;
  Kind kind;  // Pushf, Pause or Popf
  uint8_t length;
};
// A linear decode of [base, limit): every PUSHFQ, PAUSE and POPFQ.
std::vector<Scanned> ScanSites(uint64_t base, uint64_t limit);

}  // namespace sim::image::decode
