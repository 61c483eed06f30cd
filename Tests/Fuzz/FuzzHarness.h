// The places outside bytes reach the simulator: board text, SMM communicate buffers and the
// driver image file.
// Each harness answers 0 when the input was handled or refused as it should be, and 1 when a
// rule was broken (an unexpected exception, a write past what CommSize allowed); memory faults
// show under AddressSanitizer. The same functions serve the corpus replay and libFuzzer.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fuzz {

// The bytes as a board file named "fuzz.toml": a BoardConfig, or BoardError / runtime_error.
int FuzzBoardText(const uint8_t *data, size_t size);

// data[0] selects how the buffer is handed over, data[1] is its parameter, the rest is the
// communicate buffer (header, then the lock box request):
//   bits 0-1  0: CommSize = the buffer's size
//             1: CommSize NULL (when the header's MessageLength fits the buffer; else as 0)
//             2: CommSize = the buffer's size less data[1] (the rest stays the caller's)
//             3: the buffer zero-padded past the largest size the SMM side takes, by data[1]
//   bit 2     the save request's Buffer points at 16 bytes of machine memory
//   bit 3     the save request's Length is data[1] & 0x1F
int FuzzLockBox(const uint8_t *data, size_t size);

// The bytes as a driver image file: parsed, and when accepted placed into fresh memory and
// protected (never run). A parse that accepts must lead to a placement that does.
int FuzzPeImage(const uint8_t *data, size_t size);

}  // namespace fuzz
