/*
 * Turns raw EDID bytes into an EdidInfo, and that into one line of text. DecodeEdid reads fixed
 * offsets of the base block, takes the timing and the name from its four 18-byte descriptors, then
 * sums the blocks and appends what EdidSizeProblems finds. A bad header, checksum or size goes
 * into the problems list and does not stop the decode; input under 128 bytes yields no result at
 * all.
 */
#include "Board/EdidDecode.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

namespace {

constexpr size_t kBlock = 128;
constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Each count has its low eight bits in one byte and its top four in half of a shared byte: d[2] =
// 0x80 with d[4] = 0x70 gives h_active 0x780, which is 1920. The clock is stored in units of 10
// kHz, so 14850 becomes 148500 kHz.
EdidTiming Timing(const uint8_t *d) {
  EdidTiming t;
  t.pixel_clock_khz = static_cast<uint32_t>(d[0] | (d[1] << 8)) * 10;
  t.h_active = d[2] | ((d[4] >> 4) << 8);
  t.h_blank = d[3] | ((d[4] & 0xF) << 8);
  t.v_active = d[5] | ((d[7] >> 4) << 8);
  t.v_blank = d[6] | ((d[7] & 0xF) << 8);
  t.width_mm = d[12] | ((d[14] >> 4) << 8);
  t.height_mm = d[13] | ((d[14] & 0xF) << 8);
  return t;
}

// The text takes at most 13 bytes, from offset 5 up to a newline. Trailing spaces are dropped as
// padding, and unprintable bytes show as '?'.
std::string DescriptorText(const uint8_t *d) {
  std::string s;
  for (int i = 5; i < 18 && d[i] != '\n'; ++i) s += (d[i] >= 0x20 && d[i] < 0x7F) ? static_cast<char>(d[i]) : '?';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

double EdidTiming::RefreshHz() const {
  // 2200 x 1125 total pixels at 148500 kHz give 60 Hz. An all-zero timing would otherwise divide
  // by zero.
  const double total = static_cast<double>(h_active + h_blank) * (v_active + v_blank);
  return total == 0 ? 0 : pixel_clock_khz * 1000.0 / total;
}

std::vector<std::string> EdidSizeProblems(std::span<const uint8_t> edid) {
  if (edid.size() < kBlock) return {fmt::format("{} bytes: shorter than the 128-byte base block", edid.size())};
  const size_t blocks = 1 + edid[126];
  if (edid.size() != blocks * kBlock)
    return {fmt::format("{} bytes, but the base block announces {} extension block{} ({} bytes)", edid.size(), edid[126],
                        edid[126] == 1 ? "" : "s", blocks * kBlock)};
  return {};
}

std::optional<EdidInfo> DecodeEdid(std::span<const uint8_t> edid) {
  if (edid.size() < kBlock) return std::nullopt;
  EdidInfo info;
  info.size = edid.size();
  const uint8_t *e = edid.data();
  info.header_valid = std::equal(kHeader, kHeader + 8, e);
  const unsigned id = (e[8] << 8) | e[9];
  // Three five-bit letters, where 1 is 'A': 0x4D2D splits into 19, 9 and 13, giving SIM.
  for (int shift : {10, 5, 0}) info.manufacturer += static_cast<char>('@' + ((id >> shift) & 0x1F));
  info.product = static_cast<uint16_t>(e[10] | (e[11] << 8));
  info.serial = static_cast<uint32_t>(e[12] | (e[13] << 8) | (e[14] << 16) | (static_cast<uint32_t>(e[15]) << 24));
  info.week = e[16];
  info.year = 1990u + e[17];
  info.version = e[18];
  info.revision = e[19];
  info.width_cm = e[21];
  info.height_cm = e[22];
  for (int i = 0; i < 4; ++i) {
    const uint8_t *d = e + 54 + 18 * i;
    // A nonzero pixel clock marks a detailed timing; otherwise d[3] is the descriptor's tag. Only
    // slot 0 can supply the preferred timing.
    if (d[0] != 0 || d[1] != 0) {
      if (i == 0) info.preferred = Timing(d);
    } else if (d[3] == 0xFC && info.name.empty()) {
      info.name = DescriptorText(d);
    }
  }
  info.extensions = e[126];
  info.checksum = e[127];
  unsigned sum = 0;
  for (size_t i = 0; i < 127; ++i) sum += e[i];
  // The byte that brings block 0 to 0 mod 256: a sum of 0x1F5 needs 0x0B.
  info.checksum_expected = static_cast<uint8_t>(-sum & 0xFF);
  info.checksum_valid = true;
  if (!info.header_valid) info.problems.emplace_back("no EDID header (00 FF FF FF FF FF FF 00)");
  // Only whole blocks are summed; a partial tail is left to the size check below.
  for (size_t b = 0; (b + 1) * kBlock <= edid.size(); ++b) {
    unsigned block_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) block_sum += e[b * kBlock + i];
    if (block_sum % 256 != 0) {
      info.checksum_valid = false;
      const uint8_t stored = e[b * kBlock + 127];
      info.problems.push_back(fmt::format("block {} checksum 0x{:02X}, should be 0x{:02X}", b, stored,
                                          static_cast<uint8_t>(stored - block_sum % 256)));
    }
  }
  for (auto &p : EdidSizeProblems(edid)) info.problems.push_back(std::move(p));
  return info;
}

std::string EdidInfoText(const EdidInfo &info) {
  std::string text = fmt::format("{} product 0x{:04X}", info.manufacturer, info.product);
  if (!info.name.empty()) text += fmt::format(" \"{}\"", info.name);
  if (info.preferred)
    text += fmt::format(", {}x{} @ {:.3f} Hz ({:.3f} MHz)", info.preferred->h_active, info.preferred->v_active,
                        info.preferred->RefreshHz(), info.preferred->pixel_clock_khz / 1000.0);
  else
    text += ", no preferred timing";
  if (info.width_cm && info.height_cm) text += fmt::format(", {} x {} cm", info.width_cm, info.height_cm);
  text += fmt::format(", EDID {}.{}", info.version, info.revision);
  if (info.extensions) text += fmt::format(", {} extension block{}", info.extensions, info.extensions == 1 ? "" : "s");
  text += info.checksum_valid ? ", checksum valid" : ", checksum BAD";
  return text;
}

}  // namespace sim
