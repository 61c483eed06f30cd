// CRC-32 (IEEE 802.3, reflected), as CalculateCrc32 and the UEFI and SMM table headers use it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

// Folds with carry-less multiplication where the processor has it, by table otherwise.
uint32_t Crc32(const void *data, size_t size);
// By table alone: what the folding path must agree with.
uint32_t Crc32ByTable(const void *data, size_t size);

}  // namespace sim
