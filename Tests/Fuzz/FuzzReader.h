// Splits a fuzz input into bytes and length-limited pieces; a read past the end gives zeros or a
// shorter piece, so every input is usable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

struct Reader {
  const uint8_t *data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  uint32_t U32() { return Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24; }
  std::vector<uint8_t> Piece(size_t length) {
    length = length < size ? length : size;
    std::vector<uint8_t> out(data, data + length);
    data += length;
    size -= length;
    return out;
  }
};

}  // namespace fuzz
