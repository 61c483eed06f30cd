// Booting a whole SPI flash image as flashrom reads it (dxesim boot --flash-image): the dump's
// descriptor says what it can (the PCH generation from where the signature sits and how FLCOMP
// encodes the densities, the components and their sizes, the regions), the fitted part comes
// from the command line or the board, and a board without flash candidates gets one built from
// that part. What was taken from the dump and what was assumed goes to the report.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct BoardConfig;

struct FlashImageRequest {
  std::vector<std::string> files;      // one image, or one per part (component 1 first)
  std::vector<std::string> parts;      // --part NAME, one per component in order
  std::vector<std::string> jedec_ids;  // --jedec-id EF4017, after the named parts
  bool board_given = false;            // false: the built-in default board carries the dump
};

// Bad input (a size no flash part has, an unknown part, no part at all): the message says what
// to give instead. dxesim exits 2 on it.
struct FlashImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Replaces the board's SPI flash with the dump. Throws FlashImageError.
void ApplyFlashImage(BoardConfig &board, const FlashImageRequest &request);

}  // namespace sim
