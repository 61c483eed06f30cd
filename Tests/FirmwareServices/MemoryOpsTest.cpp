// Byte-buffer operations: results, overlap handling and the exact bytes each one touches.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "Library/MemoryLib.h"

namespace {

struct CompareCase {
  const char *name;
  std::vector<UINT8> first, second;
  INTN expected;
};

TEST(MemCompare, ReturnsDifferenceOfFirstDifferingPair) {
  const CompareCase cases[] = {
      {"equal", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"ab-ac", {0x61, 0x62}, {0x61, 0x63}, -1},
      {"bytes-unsigned-high-first", {0xFF}, {0x00}, 255},
      {"bytes-unsigned-high-second", {0x00}, {0xFF}, -255},
      {"first-difference-wins", {0x10, 0x00, 0xFF}, {0x20, 0xFF, 0x00}, -0x10},
      {"difference-in-last-byte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x40}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x41}, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(MemCompare(c.first.data(), c.second.data(), c.first.size()), c.expected) << c.name;
}

TEST(MemCompare, ZeroLengthOrSameAddressReadsNothing) {
  UINT8 a = 1, b = 2;
  EXPECT_EQ(MemCompare(&a, &b, 0), 0);
  // A length far beyond the byte proves that nothing is read for the same address.
  EXPECT_EQ(MemCompare(&a, &a, UINTN(1) << 40), 0);
  EXPECT_EQ(MemCompare(nullptr, nullptr, 16), 0);
}

// Every overlap shape around the word size, checked against memmove.
TEST(MemCopy, MatchesMemmoveForEveryOverlap) {
  for (size_t length = 0; length <= 20; ++length) {
    for (int shift = -10; shift <= 10; ++shift) {
      std::vector<UINT8> buffer(64), expected(64);
      std::iota(buffer.begin(), buffer.end(), UINT8(1));
      expected = buffer;
      size_t src = 24, dst = size_t(int(src) + shift);
      std::memmove(expected.data() + dst, expected.data() + src, length);
      VOID *result = MemCopy(buffer.data() + dst, buffer.data() + src, length);
      EXPECT_EQ(result, buffer.data() + dst);
      EXPECT_EQ(buffer, expected) << "length " << length << " shift " << shift;
    }
  }
}

TEST(MemCopy, ShiftByOneWithinOneBuffer) {
  UINT8 up[17], down[17];
  for (int i = 0; i < 17; ++i) up[i] = down[i] = UINT8(0x10 + i);
  MemCopy(up + 1, up, 16);  // destination one byte above: bytes move up, none repeated
  MemCopy(down, down + 1, 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(up[i + 1], 0x10 + i);
    EXPECT_EQ(down[i], 0x11 + i);
  }
}

// One 8-byte word and five bytes, at an odd address: exactly 13 bytes change.
TEST(MemZeroAndMemCopy, TouchExactlyLengthBytes) {
  std::vector<UINT8> zeroed(32, 0xCC);
  EXPECT_EQ(MemZero(zeroed.data() + 3, 13), zeroed.data() + 3);
  std::vector<UINT8> source(32, 0x5A), copied(32, 0xCC);
  MemCopy(copied.data() + 3, source.data() + 1, 13);
  for (size_t i = 0; i < 32; ++i) {
    bool inside = i >= 3 && i < 16;
    EXPECT_EQ(zeroed[i], inside ? 0x00 : 0xCC) << i;
    EXPECT_EQ(copied[i], inside ? 0x5A : 0xCC) << i;
  }
}

TEST(MemSet, FillsLengthBytesAndZeroLengthWritesNothing) {
  std::vector<UINT8> buffer(16, 0xCC);
  EXPECT_EQ(MemSet(buffer.data() + 1, 0, 0x11), buffer.data() + 1);
  EXPECT_EQ(buffer, std::vector<UINT8>(16, 0xCC));
  MemSet(buffer.data() + 1, 9, 0x11);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], (i >= 1 && i < 10) ? 0x11 : 0xCC) << i;
}

TEST(GuidEqual, ComparesAllSixteenBytesAtAnyAlignment) {
  alignas(8) UINT8 storage[40] = {};
  UINT8 *a = storage + 1, *b = storage + 19;  // unaligned
  for (int i = 0; i < 16; ++i) a[i] = b[i] = UINT8(0xA0 + i);
  EXPECT_TRUE(GuidEqual((EFI_GUID *)a, (EFI_GUID *)b));
  b[15] ^= 1;
  EXPECT_FALSE(GuidEqual((EFI_GUID *)a, (EFI_GUID *)b)) << "last byte differs";
  b[15] ^= 1;
  b[0] ^= 0x80;
  EXPECT_FALSE(GuidEqual((EFI_GUID *)a, (EFI_GUID *)b)) << "first byte differs";
}

TEST(LoadUnaligned, ReadsLittleEndianAtOddAddresses) {
  const UINT8 bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xEE};
  EXPECT_EQ(LoadUnalignedU16(bytes + 1), 0x0201);
  EXPECT_EQ(LoadUnalignedU64(bytes + 1), 0x0807060504030201ULL);
}

}  // namespace
