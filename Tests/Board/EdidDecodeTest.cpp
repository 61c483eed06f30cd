// EDID decoding for the report, checked against Debian's edid-decode on the EDIDs of
// Tests/Data/edid (see its README for where each comes from), and the problems it reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Board/EdidDecode.h"

namespace {

// A file that cannot be opened gives an empty vector instead of an error, so callers have to check
// the size or the decoded result.
std::vector<uint8_t> ReadEdid(const std::string &name) {
  std::ifstream in(fmt::format("{}/edid/{}", EDID_TEST_DATA_DIR, name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What edid-decode prints for the base block, in the fields our decoding gives.
struct Outside {
  std::string manufacturer;
  unsigned model = 0;
  unsigned width_cm = 0, height_cm = 0;
  unsigned h_active = 0, v_active = 0;
  double refresh_hz = 0, clock_mhz = 0;
  unsigned width_mm = 0, height_mm = 0;
  std::string name;
  bool checksum_valid = true;  // every "Checksum:" line without "(should be ...)"
};

// Runs the tool on one test file and picks values out of its printed text by label. Problems are
// recorded as test failures without stopping, and the caller still gets the struct with zeros or
// empty strings for what was not found.
Outside RunEdidDecode(const std::string &name) {
  Outside o;
#ifndef EDID_DECODE_PATH
  // A build without the tool fails the cross-check instead of skipping it, so the missing
  // comparison cannot go unnoticed.
  ADD_FAILURE() << "edid-decode was not found at configure time: install the Debian package edid-decode "
                   "(scripts/setup.sh does) and configure again";
  return o;
#else
  const std::string command = fmt::format("{} -s '{}/edid/{}'", EDID_DECODE_PATH, EDID_TEST_DATA_DIR, name);
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return o;
  }
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  pclose(pipe);
  // The text after a label, up to the end of its line; empty when the label is absent.
  auto after = [&](const std::string &label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::string();
    const size_t from = at + label.size();
    // If the label is on a last line without a line break, find gives npos and the count stays
    // huge; substr then cuts it to the end of the text.
    return text.substr(from, text.find('\n', from) - from);
  };
  o.manufacturer = after("Manufacturer: ");
  EXPECT_FALSE(o.manufacturer.empty()) << text;
  o.model = static_cast<unsigned>(std::strtoul(after("Model: ").c_str(), nullptr, 10));  // 0 when absent
  // The result is not checked: when the label is absent both sizes stay 0, and the comparison in
  // the test decides.
  std::sscanf(after("Maximum image size: ").c_str(), "%u cm x %u cm", &o.width_cm, &o.height_cm);
  // "DTD 1:  1920x1080   60.000000 Hz  16:9     67.500 kHz    148.500000 MHz (344 mm x 194 mm)"
  const std::string dtd = after("DTD 1:");
  EXPECT_EQ(std::sscanf(dtd.c_str(), " %ux%u %lf Hz", &o.h_active, &o.v_active, &o.refresh_hz), 3) << text;
  // Between the refresh rate and the pixel clock stand the aspect ratio and the line rate. Jumping
  // past "kHz" avoids parsing them: in the sample above, the second scan starts at " 148.500000
  // MHz (344 mm x 194 mm)".
  const size_t khz = dtd.find("kHz");
  EXPECT_NE(khz, std::string::npos) << text;
  if (khz != std::string::npos) {
    EXPECT_EQ(std::sscanf(dtd.c_str() + khz + 3, " %lf MHz (%u mm x %u mm)", &o.clock_mhz, &o.width_mm, &o.height_mm), 3)
        << dtd;
  }
  // The label includes the opening quote, so the name runs to the next one. Without the label both
  // strings are empty.
  const std::string product = after("Display Product Name: '");
  o.name = product.substr(0, product.find('\''));
  // Requires a checksum line to exist as well, so empty or unexpected output does not count as
  // valid.
  o.checksum_valid = text.find("Checksum:") != std::string::npos && text.find("(should be") == std::string::npos;
  return o;
#endif
}

class EdidCrossCheck : public ::testing::TestWithParam<const char *> {};

TEST_P(EdidCrossCheck, AgreesWithEdidDecode) {
  const std::vector<uint8_t> bytes = ReadEdid(GetParam());
  // 128 bytes is one EDID block; this also stops the test when the file was missing.
  ASSERT_GE(bytes.size(), 128u) << GetParam();
  const auto ours = sim::DecodeEdid(bytes);
  ASSERT_TRUE(ours);
  const Outside theirs = RunEdidDecode(GetParam());
  EXPECT_EQ(ours->manufacturer, theirs.manufacturer);
  EXPECT_EQ(ours->product, theirs.model);
  EXPECT_EQ(ours->width_cm, theirs.width_cm);
  EXPECT_EQ(ours->height_cm, theirs.height_cm);
  ASSERT_TRUE(ours->preferred);
  EXPECT_EQ(ours->preferred->h_active, theirs.h_active);
  EXPECT_EQ(ours->preferred->v_active, theirs.v_active);
  // The tool prints six decimals, so an exact comparison would fail on rounding alone.
  EXPECT_NEAR(ours->preferred->RefreshHz(), theirs.refresh_hz, 1e-5);
  // Our clock is in kHz and the tool's in MHz: 148500 / 1000 matches 148.5.
  EXPECT_NEAR(ours->preferred->pixel_clock_khz / 1000.0, theirs.clock_mhz, 1e-6);
  EXPECT_EQ(ours->preferred->width_mm, theirs.width_mm);
  EXPECT_EQ(ours->preferred->height_mm, theirs.height_mm);
  EXPECT_EQ(ours->name, theirs.name);
  EXPECT_EQ(ours->checksum_valid, theirs.checksum_valid);
}

INSTANTIATE_TEST_SUITE_P(Files, EdidCrossCheck,
                         ::testing::Values("panel-1920x1080.bin", "lvds-1280x800.bin", "monitor-1920x1200-cta.bin",
                                           "panel-bad-checksum.bin"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           // Test names allow no dash or dot, so panel-1920x1080.bin becomes
                           // panel_1920x1080_bin.
                           std::string n = info.param;
                           for (char &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(EdidDecode, ProblemsOfChecksumAndSize) {
  const std::vector<uint8_t> panel = ReadEdid("panel-1920x1080.bin");
  auto info = sim::DecodeEdid(panel);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->problems.empty());
  EXPECT_EQ(sim::EdidInfoText(*info),
            "SIM product 0x1080 \"SIM PANEL\", 1920x1080 @ 60.000 Hz (148.500 MHz), 34 x 19 cm, EDID 1.4, checksum valid");

  // A wrong checksum is reported as a problem, yet the block is still decoded.
  info = sim::DecodeEdid(ReadEdid("panel-bad-checksum.bin"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->checksum_valid);
  EXPECT_EQ(info->problems, (std::vector<std::string>{"block 0 checksum 0x7B, should be 0x7A"}));

  // The monitor's extension block cut off: the size no longer matches what block 0 announces.
  std::vector<uint8_t> cut = ReadEdid("monitor-1920x1200-cta.bin");
  // 200 bytes leave the 128-byte base block whole and 72 bytes of the extension. One announced
  // extension means 2 x 128 = 256 bytes, and the size is the only problem listed.
  cut.resize(200);
  info = sim::DecodeEdid(cut);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->problems, (std::vector<std::string>{"200 bytes, but the base block announces 1 extension block (256 bytes)"}));
  // Less than a base block gives no result at all, not a partial one.
  EXPECT_FALSE(sim::DecodeEdid(std::vector<uint8_t>(panel.begin(), panel.begin() + 8)));
  // The size check can be called by itself, which gives a reason for data that DecodeEdid turns
  // down.
  EXPECT_EQ(sim::EdidSizeProblems(std::vector<uint8_t>(8, 0)).front(), "8 bytes: shorter than the 128-byte base block");
}

}  // namespace
