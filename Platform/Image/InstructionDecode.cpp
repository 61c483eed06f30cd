// Zydis decoding of trapped image instructions (see InstructionDecode.h).
#include "InstructionDecode.h"

#include <Zydis/Zydis.h>
#include <fmt/format.h>

#include <algorithm>

namespace sim::image::decode {
namespace {

// Must stay a power of two, because Slot masks with kCacheSize - 1.
constexpr size_t kCacheSize = 512;  // direct-mapped by address

struct Decoders {
  ZydisDecoder decoder;
  ZydisFormatter formatter;
  Decoders() {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  }
};

Decoders &Z() {
  // Built on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static Decoders *z = new Decoders();
  return *z;
}

Op gCache[kCacheSize];
bool gValid[kCacheSize];

// Folding in higher bits separates addresses 512 bytes apart: 0x1200 gives slot 9 and 0x1400 gives
// slot 10.
size_t Slot(uint64_t rip) { return (rip ^ (rip >> 9)) & (kCacheSize - 1); }

// The gregs slot of a general-purpose register of any width (-1: not a GPR).
int GregOf(ZydisRegister reg) {
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg)) {
    case ZYDIS_REGISTER_RAX: return REG_RAX;
    case ZYDIS_REGISTER_RCX: return REG_RCX;
    case ZYDIS_REGISTER_RDX: return REG_RDX;
    case ZYDIS_REGISTER_RBX: return REG_RBX;
    case ZYDIS_REGISTER_RSP: return REG_RSP;
    case ZYDIS_REGISTER_RBP: return REG_RBP;
    case ZYDIS_REGISTER_RSI: return REG_RSI;
    case ZYDIS_REGISTER_RDI: return REG_RDI;
    case ZYDIS_REGISTER_R8: return REG_R8;
    case ZYDIS_REGISTER_R9: return REG_R9;
    case ZYDIS_REGISTER_R10: return REG_R10;
    case ZYDIS_REGISTER_R11: return REG_R11;
    case ZYDIS_REGISTER_R12: return REG_R12;
    case ZYDIS_REGISTER_R13: return REG_R13;
    case ZYDIS_REGISTER_R14: return REG_R14;
    case ZYDIS_REGISTER_R15: return REG_R15;
    default: return -1;
  }
}

// GregOf maps AH and AL to the same RAX slot, so this flag is what tells bits 15:8 from bits 7:0.
bool High8(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH ||
         reg == ZYDIS_REGISTER_BH;
}

// Two bytes give 0xFFFF. Eight is handled apart because shifting a 64-bit value by 64 is undefined
// in C++.
uint64_t Mask(uint8_t bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// Fills the register operand of op; false when it is not a GPR.
bool SetRegister(Op &op, const ZydisDecodedOperand &o) {
  int g = GregOf(o.reg.value);
  if (g < 0) return false;
  op.reg = static_cast<int8_t>(g);
  op.high8 = High8(o.reg.value);
  op.reg_size = static_cast<uint8_t>(o.size / 8);
  return true;
}

// Fills the memory operand of op; false for forms a volatile access never takes (FS/GS, VSIB).
bool SetMemory(Op &op, const ZydisDecodedInstruction &insn, const ZydisDecodedOperand &o) {
  if (o.mem.type != ZYDIS_MEMOP_TYPE_MEM) return false;
  if (o.mem.segment == ZYDIS_REGISTER_FS || o.mem.segment == ZYDIS_REGISTER_GS) return false;
  op.width = static_cast<uint8_t>(o.size / 8);
  // A RIP base has no gregs index here; EffectiveAddress adds the address of the next instruction
  // instead.
  op.rip_relative = o.mem.base == ZYDIS_REGISTER_RIP || o.mem.base == ZYDIS_REGISTER_EIP;
  if (!op.rip_relative && o.mem.base != ZYDIS_REGISTER_NONE) {
    op.base = static_cast<int8_t>(GregOf(o.mem.base));
    if (op.base < 0) return false;
  }
  if (o.mem.index != ZYDIS_REGISTER_NONE) {
    op.index = static_cast<int8_t>(GregOf(o.mem.index));
    if (op.index < 0) return false;
    op.scale = o.mem.scale;
  }
  op.disp = o.mem.disp.has_displacement ? o.mem.disp.value : 0;
  op.address32 = insn.address_width == 32;
  return true;
}

// Sets op.kind last in the port and MOV cases. An early return leaves kind untouched although
// other fields may already be filled, so kind has to be checked before they are used.
void Classify(Op &op, const ZydisDecodedInstruction &insn, const ZydisDecodedOperand *ops) {
  uint8_t n = insn.operand_count_visible;
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_CLI: op.kind = Kind::Cli; return;
    case ZYDIS_MNEMONIC_STI: op.kind = Kind::Sti; return;
    case ZYDIS_MNEMONIC_RDTSC: op.kind = Kind::Rdtsc; return;
    case ZYDIS_MNEMONIC_HLT: op.kind = Kind::Hlt; return;
    case ZYDIS_MNEMONIC_PUSHFQ: op.kind = Kind::Pushf; return;
    case ZYDIS_MNEMONIC_POPFQ: op.kind = Kind::Popf; return;
    case ZYDIS_MNEMONIC_PAUSE: op.kind = Kind::Pause; return;
    case ZYDIS_MNEMONIC_IN:
    case ZYDIS_MNEMONIC_OUT: {
      if (n != 2) return;
      bool in = insn.mnemonic == ZYDIS_MNEMONIC_IN;
      // IN lists the data register first and the port second; OUT lists them the other way round.
      const ZydisDecodedOperand &data = ops[in ? 0 : 1];
      const ZydisDecodedOperand &port = ops[in ? 1 : 0];
      if (data.type != ZYDIS_OPERAND_TYPE_REGISTER) return;
      op.width = static_cast<uint8_t>(data.size / 8);
      if (port.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        op.port_imm = true;
        op.port = static_cast<uint16_t>(port.imm.value.u & 0xFF);
      } else if (port.type != ZYDIS_OPERAND_TYPE_REGISTER || port.reg.value != ZYDIS_REGISTER_DX) {
        return;
      }
      op.kind = in ? Kind::PortIn : Kind::PortOut;
      return;
    }
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD: {
      if (n != 2) return;
      if (ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY) {
        if (!SetRegister(op, ops[0]) || !SetMemory(op, insn, ops[1])) return;
        // 0 is a plain MOV, 1 zero-extends and 2 sign-extends (MOVSX and MOVSXD). WriteLoadResult
        // acts on 2 alone, as masking the value already zero-extends it.
        op.extend = insn.mnemonic == ZYDIS_MNEMONIC_MOVZX   ? 1
                    : insn.mnemonic == ZYDIS_MNEMONIC_MOV ? 0
                                                          : 2;
        op.kind = Kind::MmioLoad;
      } else if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY) {
        if (!SetMemory(op, insn, ops[0])) return;
        if (ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER) {
          if (!SetRegister(op, ops[1])) return;
        } else if (ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
          // Keeps just the bytes the store writes, so StoreValue can return the immediate as it
          // is.
          op.imm = ops[1].imm.value.u & Mask(op.width);
        } else {
          return;
        }
        op.kind = Kind::MmioStore;
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

// Decodes the instruction at rip, reading no byte at or past limit, and caches it. The pointer
// aims into the cache, so a later Lookup that lands in the same slot overwrites what it shows. A
// hit compares the address and not the code bytes, so Flush is needed after code changes. Failed
// decodes return nullptr and are not cached.
const Op *Lookup(uint64_t rip, uint64_t limit) {
  size_t slot = Slot(rip);
  if (gValid[slot] && gCache[slot].rip == rip) return &gCache[slot];
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  size_t avail = limit > rip ? std::min<uint64_t>(limit - rip, ZYDIS_MAX_INSTRUCTION_LENGTH) : 0;
  if (avail == 0 ||
      !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Z().decoder, reinterpret_cast<const void *>(rip), avail, &insn, ops)))
    return nullptr;
  Op op;
  op.rip = rip;
  op.length = insn.length;
  Classify(op, insn, ops);
  gCache[slot] = op;
  gValid[slot] = true;
  return &gCache[slot];
}

void Flush() { std::fill(std::begin(gValid), std::end(gValid), false); }

// Adds the parts modulo 2^64, so a negative displacement works as an unsigned sum. RIP-relative
// example: rip 0x1000, length 7 and disp 0x20 give 0x1027. A negative base or index means there is
// none, and 32-bit addressing truncates the sum.
uint64_t EffectiveAddress(const Op &op, const greg_t *g) {
  uint64_t ea = static_cast<uint64_t>(op.disp);
  if (op.rip_relative) ea += op.rip + op.length;
  if (op.base >= 0) ea += static_cast<uint64_t>(g[op.base]);
  if (op.index >= 0) ea += static_cast<uint64_t>(g[op.index]) * op.scale;
  return op.address32 ? static_cast<uint32_t>(ea) : ea;
}

void WriteLoadResult(const Op &op, greg_t *g, uint64_t value) {
  value &= Mask(op.width);
  if (op.extend == 2 && op.width < 8) {
    uint64_t sign = 1ull << (8 * op.width - 1);
    // Flipping the sign bit and subtracting it extends the sign: for one byte, 0x80 becomes
    // 0xFFFFFFFFFFFFFF80 while 0x7F stays 0x7F.
    value = (value ^ sign) - sign;
  }
  uint64_t old = static_cast<uint64_t>(g[op.reg]);
  uint64_t result;
  // Byte and word destinations keep the other bits of the register, as x86 does. Loading 0x56 into
  // AH with RAX at 0x1234 gives 0x5634.
  if (op.high8)
    result = (old & ~0xFF00ull) | ((value & 0xFF) << 8);
  else if (op.reg_size >= 4)
    result = value & Mask(op.reg_size);  // 32-bit destinations clear bits 63:32
  else
    result = (old & ~Mask(op.reg_size)) | (value & Mask(op.reg_size));
  g[op.reg] = static_cast<greg_t>(result);
}

uint64_t StoreValue(const Op &op, const greg_t *g) {
  // A negative reg marks an immediate store, whose value Classify has already masked.
  if (op.reg < 0) return op.imm;
  uint64_t r = static_cast<uint64_t>(g[op.reg]);
  if (op.high8) r >>= 8;
  return r & Mask(op.width);
}

// Stores the result of a port read in AL, AX or EAX by width. As with loads, a 4-byte result
// clears the upper half of RAX, while 1 and 2 bytes merge into the old value.
void WriteAccumulator(greg_t *g, uint8_t width, uint32_t value) {
  uint64_t rax = static_cast<uint64_t>(g[REG_RAX]);
  if (width == 4)
    rax = value;
  else
    rax = (rax & ~Mask(width)) | (value & Mask(width));
  g[REG_RAX] = static_cast<greg_t>(rax);
}

std::string Format(uint64_t rip, uint64_t limit) {
  size_t avail = limit > rip ? std::min<uint64_t>(limit - rip, ZYDIS_MAX_INSTRUCTION_LENGTH) : 0;
  return FormatBytes(reinterpret_cast<const uint8_t *>(rip), avail, rip);
}

// Decodes from p but prints relative operands as if the code sat at rip, so p may be a copy held
// elsewhere. If decoding or formatting fails it shows up to four raw bytes, such as "(bytes 0f
// ff)".
std::string FormatBytes(const uint8_t *p, size_t avail, uint64_t rip) {
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (avail != 0 && ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Z().decoder, p, avail, &insn, ops))) {
    char text[128];
    if (ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&Z().formatter, &insn, ops, insn.operand_count_visible, text,
                                                     sizeof text, rip, nullptr)))
      return text;
  }
  std::string bytes;
  for (size_t i = 0; i < std::min<size_t>(avail, 4); ++i) bytes += fmt::format("{}{:02x}", i ? " " : "", p[i]);
  return fmt::format("(bytes {})", bytes);
}

// Sweeps the range from base in one pass and collects the PUSHFQ, PAUSE and POPFQ sites in address
// order. It bypasses the Lookup cache. Each round moves forward by the instruction length, or by
// one byte when nothing decodes, so the loop ends.
std::vector<Scanned> ScanSites(uint64_t base, uint64_t limit) {
  std::vector<Scanned> out;
  ZydisDecodedInstruction insn;
  for (uint64_t at = base; at < limit;) {
    // Capping at limit keeps an instruction cut off by the end of the range from being decoded
    // with bytes beyond it.
    size_t avail = std::min<uint64_t>(limit - at, ZYDIS_MAX_INSTRUCTION_LENGTH);
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&Z().decoder, nullptr, reinterpret_cast<const void *>(at), avail,
                                                    &insn))) {
      ++at;  // padding or data: resynchronise on the next byte
      continue;
    }
    Kind kind = insn.mnemonic == ZYDIS_MNEMONIC_PUSHFQ  ? Kind::Pushf
                : insn.mnemonic == ZYDIS_MNEMONIC_PAUSE ? Kind::Pause
                : insn.mnemonic == ZYDIS_MNEMONIC_POPFQ ? Kind::Popf
                                                        : Kind::Other;
    if (kind != Kind::Other) out.push_back({at, kind, insn.length});
    at += insn.length;
  }
  return out;
}

}  // namespace sim::image::decode
