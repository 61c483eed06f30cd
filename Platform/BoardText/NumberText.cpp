/*
 * Turns text into an unsigned number or a byte vector, answering nullopt instead of throwing when
 * the input is not well formed as a whole.
 */
#include "BoardText/NumberText.h"

#include <fmt/format.h>

#include <charconv>

namespace sim {

std::optional<uint64_t> ParseUnsignedText(std::string_view text) {
  int base = 10;
  // Needs a character after the prefix: a bare "0x" stays decimal, where from_chars stops at the x
  // and the end check refuses it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<uint8_t>> ParseHexByteText(std::string_view text, std::string *problem) {
  auto fail = [problem](std::string why) -> std::optional<std::vector<uint8_t>> {
    if (problem != nullptr) *problem = std::move(why);
    return std::nullopt;
  };
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '_' && c != ':') digits.push_back(c);
  // Pairing happens after separators are dropped, so "0 0:FF" still gives 00 FF. Empty or
  // separator-only text gives an empty vector, not nullopt.
  if (digits.size() % 2 != 0) return fail("hex byte string has an odd number of digits");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = value(digits[i]), lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) return fail(fmt::format("'{}' is not a hex digit", hi < 0 ? digits[i] : digits[i + 1]));
    // "A5" gives 10 << 4 | 5 = 165.
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

}  // namespace sim
