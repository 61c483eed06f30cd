#include "Firmware/Crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sim {

namespace {

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero bytes, so eight bytes
// fold in per step. The tables take the reflected polynomial the firmware tables use.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

const Tables &CrcTables() {
  static const Tables tables = [] {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
  }();
  return tables;
}

// The running (inverted) remainder over size more bytes.
uint32_t TableSteps(uint32_t crc, const uint8_t *p, size_t size) {
  const Tables &t = CrcTables();
  for (; size >= 8; size -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);  // little-endian host
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; --size, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Carry-less multiplication folding: the message's 16-byte lanes fold into four 128-bit
// remainders, 64 bytes a step, then into one, then a Barrett reduction takes it to 32 bits.
// No table lookups: the slicing tables (8 KiB) are mostly out of the cache by the time a boot
// computes a table header's CRC. The constants are powers of x modulo the reflected polynomial
// for the fold distances (four lanes, one lane, 64 to 32 bits), then the polynomial and its
// Barrett quotient.
constexpr size_t kFoldMin = 64;

#define SIM_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

SIM_FOLD_TARGET inline __m128i Load(const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); }

// a's low half times k's low half, plus a's high half times k's high half, plus next.
SIM_FOLD_TARGET inline __m128i Fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

SIM_FOLD_TARGET uint32_t FoldSteps(uint32_t crc, const uint8_t *p, size_t size) {
  const __m128i by_four = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i by_one = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i to_64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low_32s = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  size -= 64;
  for (; size >= 64; size -= 64, p += 64) {
    x1 = Fold(x1, by_four, Load(p));
    x2 = Fold(x2, by_four, Load(p + 16));
    x3 = Fold(x3, by_four, Load(p + 32));
    x4 = Fold(x4, by_four, Load(p + 48));
  }
  x1 = Fold(x1, by_one, x2);
  x1 = Fold(x1, by_one, x3);
  x1 = Fold(x1, by_one, x4);
  for (; size >= 16; size -= 16, p += 16) x1 = Fold(x1, by_one, Load(p));
  // 128 bits to 64, then to 32 with the Barrett step.
  x2 = _mm_clmulepi64_si128(x1, by_one, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low_32s), to_64, 0x00), x2);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low_32s), barrett, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low_32s), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

#undef SIM_FOLD_TARGET

bool HasFold() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

uint32_t Crc32(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
#if defined(__x86_64__)
  if (size >= kFoldMin && HasFold()) {
    const size_t folded = size & ~size_t{15};
    crc = FoldSteps(crc, p, folded);
    p += folded;
    size -= folded;
  }
#endif
  return TableSteps(crc, p, size) ^ 0xFFFFFFFFu;
}

uint32_t Crc32ByTable(const void *data, size_t size) {
  return TableSteps(0xFFFFFFFFu, static_cast<const uint8_t *>(data), size) ^ 0xFFFFFFFFu;
}

}  // namespace sim
