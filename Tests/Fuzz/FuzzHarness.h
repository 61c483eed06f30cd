// The places outside bytes reach the simulator (board text, SMM communicate buffers, the driver
// image file) and the driver's own inputs: the device paths and record GetEdid compares, the
// flash candidates in the PCDs, the flash descriptor, a whole board, the TSC frequency entry and
// the boot script state block.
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

// data[0]: flags (bit 0 the record has the fuzzed path, bit 1 its EdidSize is the fuzzed one,
// bit 2 the source answers an error, bit 3 a warning instead, bit 4 the child's path is the
// fuzzed one); then a length byte and the child path, a length byte and the record path, the
// record's EdidSize (2 bytes), its attributes (1 byte), and the EDID bytes. Two GetEdid calls.
int FuzzGetEdid(const uint8_t *data, size_t size);

// data[0]: bit 7 a hint byte follows, bits 0-2 the number of candidates less one; per
// candidate a token byte, a length byte and the device entry, a length byte and the command
// table. Discovery, selection and SPI initialisation on the W25Q64 model.
int FuzzFlashCandidates(const uint8_t *data, size_t size);

// The first 4 KiB of the SPI part (the descriptor region), the rest erased: descriptor reads,
// VSCC search and size derivation for the one SPI candidate.
int FuzzDescriptor(const uint8_t *data, size_t size);

// The bytes as a board file; a board the reader accepts is booted to its verdict.
int FuzzBoardBoot(const uint8_t *data, size_t size);

// data[0] % 17 is the size of the TSC frequency configuration table entry, the rest its bytes.
int FuzzTscEntry(const uint8_t *data, size_t size);

// data[0]: flags (script_length given, table_space given, image in SMM, ready-to-lock step,
// S3 resume step); then ScriptLength, table space (4 bytes each), Sealed, SmmOwned, table bytes.
int FuzzBootScriptState(const uint8_t *data, size_t size);

}  // namespace fuzz
