// CRC-32 (IEEE 802.3, reflected), as CalculateCrc32 and the UEFI and SMM table headers use it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

uint32_t Crc32(const void *data, size_t size);

}  // namespace sim
