// Decoding an EDID for the report: the base block's vendor and product, the preferred timing
// (the first detailed timing), the image size, the display name and whether the checksums and
// the size hold, so a record's bytes can be read without a hex dump.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct EdidTiming {
  uint32_t pixel_clock_khz = 0;
  unsigned h_active = 0, h_blank = 0, v_active = 0, v_blank = 0;
  unsigned width_mm = 0, height_mm = 0;
  double RefreshHz() const;  // pixel clock / (total pixels per frame)
};

struct EdidInfo {
  size_t size = 0;                 // bytes looked at
  bool header_valid = false;       // 00 FF FF FF FF FF FF 00
  std::string manufacturer;        // three letters of the PNP ID
  uint16_t product = 0;
  uint32_t serial = 0;
  unsigned week = 0, year = 0;
  unsigned version = 0, revision = 0;
  unsigned width_cm = 0, height_cm = 0;  // 0: not given (projector or aspect ratio only)
  std::optional<EdidTiming> preferred;
  std::string name;                // display product name descriptor (0xFC); empty when absent
  unsigned extensions = 0;         // byte 126
  bool checksum_valid = false;     // every whole block present sums to 0 mod 256
  uint8_t checksum = 0, checksum_expected = 0;  // block 0's byte 127 and what it should be
  std::vector<std::string> problems;  // a bad checksum, a size that is not the blocks', ...
};

// nullopt when there are fewer than 128 bytes (no base block to decode).
std::optional<EdidInfo> DecodeEdid(std::span<const uint8_t> edid);
// Problems of a size alone: fewer than 128 bytes, or not the 128 × (1 + extensions) the EDID says.
std::vector<std::string> EdidSizeProblems(std::span<const uint8_t> edid);
// One line: "SIM product 0x1080 "SIM PANEL", 1920x1080 @ 60.000 Hz (148.500 MHz), 34 x 19 cm,
// EDID 1.4, checksum valid".
std::string EdidInfoText(const EdidInfo &info);

}  // namespace sim
