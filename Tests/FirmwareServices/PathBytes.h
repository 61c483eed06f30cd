// Building raw device paths for tests, well-formed or not.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Protocol/DevicePath.h"

namespace test {

using Bytes = std::vector<uint8_t>;

// A node with the given body; `length` overrides the Length field (to make a malformed node).
inline Bytes Node(uint8_t type, uint8_t subtype, Bytes body = {}, int length = -1) {
  uint16_t len = length < 0 ? uint16_t(body.size() + 4) : uint16_t(length);
  Bytes out(4 + body.size());
  out[0] = type;
  out[1] = subtype;
  out[2] = uint8_t(len);
  out[3] = uint8_t(len >> 8);
  for (size_t i = 0; i < body.size(); ++i) out[4 + i] = body[i];
  return out;
}
inline Bytes Ctrl(uint8_t n) { return Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {n, 0, 0, 0}); }
inline Bytes End(int length = 4) { return Node(0x7F, 0xFF, Bytes(length > 4 ? length - 4 : 0, 0), length); }
inline Bytes EndInstance(int length = 4) { return Node(0x7F, 0x01, Bytes(length > 4 ? length - 4 : 0, 0), length); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  size_t size = 0;
  for (const auto &p : parts) size += p.size();
  Bytes out(size);
  size_t at = 0;
  for (const auto &p : parts)
    for (uint8_t b : p) out[at++] = b;
  return out;
}
// The path at an odd address, as a node may start at any byte.
struct OddPath {
  explicit OddPath(const Bytes &bytes) : storage(bytes.size() + 1) {
    std::copy(bytes.begin(), bytes.end(), storage.begin() + 1);
  }
  EFI_DEVICE_PATH_PROTOCOL *Path() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(storage.data() + 1); }
  Bytes Contents() const { return Bytes(storage.begin() + 1, storage.end()); }
  Bytes storage;
};

}  // namespace test
