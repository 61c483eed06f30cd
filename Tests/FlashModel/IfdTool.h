// Outside check of flash descriptors: runs coreboot's `ifdtool -d` (Debian coreboot-utils) on an
// image and returns the fields it printed. Link `flash_test_support` to use it from any suite.
//
//   auto dump = flashtest::RunIfdTool(image);
//   ASSERT_TRUE(dump.ok) << dump.error;
//   EXPECT_EQ(dump.components, 2u);
//
// ifdtool prints at most eight VSCC table entries; `vscc` holds what it printed.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Hardware/FlashDescriptor.h"

namespace flashtest {

struct IfdToolDump {
  bool ok = false;
  std::string error;      // why ok is false: no ifdtool, it failed, or its output lacked a field
  std::string output;     // everything it printed
  std::string revision;   // "ICH9", "5 series Ibex Peak", ...
  uint32_t flmap0 = 0, flmap1 = 0, flmap2 = 0, flcomp = 0, flumap1 = 0;
  unsigned components = 0;                // its "NC:" line, a count of components
  std::string density1, density2;         // "8MB", "512KB", as printed
  uint64_t density1_bytes = 0, density2_bytes = 0;  // 0 when it printed no size
  std::vector<uint32_t> flreg;            // FLREG0.. as printed
  std::vector<sim::VsccEntry> vscc;       // JIDn / VSCCn pairs
};

// The ifdtool found when the build was configured; nullopt when there was none.
std::optional<std::string> IfdToolPath();

// Writes the image to a temporary file, runs `ifdtool -d` on it and parses its output. ifdtool
// reads the older layouts by itself; four-bit generations need a platform ("sklkbl" for the
// 100/200 series: `-p sklkbl`). IfdPlatformFor() picks it.
IfdToolDump RunIfdTool(std::span<const uint8_t> image, const std::string &platform = {});
std::string IfdPlatformFor(const sim::PchGeneration &generation);

// "512KB", "8MB" -> bytes; 0 for anything else.
uint64_t IfdDensityBytes(const std::string &text);

// A file of Tests/Data (for example "descriptors/ich9-t400.bin"); fails the calling test when it
// cannot be read.
std::vector<uint8_t> ReadTestData(const std::string &relative);

// `region` padded with 0xFF to `size` bytes.
std::vector<uint8_t> PadImage(std::vector<uint8_t> region, uint64_t size);

}  // namespace flashtest
