// Numbers and hex bytes as board files, scenario arguments and expectations write them.
#include <gtest/gtest.h>

#include "BoardText/NumberText.h"

namespace {

// Signs, surrounding spaces and trailing characters are refused instead of skipped, and the prefix
// may be 0x or 0X. Overflow gives no value: 2^64 must not wrap to 0.
TEST(NumberText, UnsignedTextIsDecimalOrHexAndNothingElse) {
  struct Case {
    const char *text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"0x1000", 0x1000},
      {"0XfeD1c000", 0xFED1C000},
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12ab", std::nullopt},
      {"0x0x1", std::nullopt},
  };
  // An empty optional differs from one holding 0, so a refused text cannot pass as zero.
  for (const Case &c : cases) EXPECT_EQ(sim::ParseUnsignedText(c.text), c.value) << "'" << c.text << "'";
}

// Spaces, underscores and colons may separate bytes. Empty text is a success with no bytes, and
// there is no 0x prefix: in "0x12" the 0 is taken as a digit and the x is refused.
TEST(NumberText, HexByteTextSkipsSeparatorsAndSaysWhatIsWrong) {
  struct Case {
    const char *text;
    std::optional<std::vector<uint8_t>> bytes;
    const char *problem;
  } cases[] = {
      {"", std::vector<uint8_t>{}, ""},
      {"00FFa5", std::vector<uint8_t>{0x00, 0xFF, 0xA5}, ""},
      {"EF 40_17:00", std::vector<uint8_t>{0xEF, 0x40, 0x17, 0x00}, ""},
      {"00F", std::nullopt, "hex byte string has an odd number of digits"},
      {"0G", std::nullopt, "'G' is not a hex digit"},
      {"0x12", std::nullopt, "'x' is not a hex digit"},
  };
  for (const Case &c : cases) {
    // Fresh for each case, so an earlier message cannot show up in a later success.
    std::string problem;
    EXPECT_EQ(sim::ParseHexByteText(c.text, &problem), c.bytes) << "'" << c.text << "'";
    EXPECT_EQ(problem, c.problem) << "'" << c.text << "'";
  }
}

}  // namespace
