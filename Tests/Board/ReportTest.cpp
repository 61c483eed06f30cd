// The report's own store of text: facts found by key, a key given again, text that outgrows a
// block, and a report that outlives the text it was given.
#include <fmt/compile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Board/Report.h"

namespace {

using Kind = sim::Report::FactKind;

TEST(Report, FactsTakeTheirKindFromTheText) {
  struct Case {
    const char *value;
    Kind kind;
  } cases[] = {
      {"true", Kind::Boolean}, {"false", Kind::Boolean}, {"0", Kind::Number},   {"128", Kind::Number},
      {"0x80", Kind::Number},  {"0xfF", Kind::Number},   {"0x", Kind::Text},    {"012", Kind::Text},
      {"0x8G", Kind::Text},    {"", Kind::Text},         {"True", Kind::Text},  {"EFI_SUCCESS", Kind::Text},
  };
  sim::Report r;
  for (const auto &c : cases) r.Fact(fmt::format("k.{}", c.value), c.value);
  r.TextFact("jedec", "207117");
  ASSERT_EQ(r.Facts().size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r.Facts()[i].kind, cases[i].kind) << cases[i].value;
  EXPECT_EQ(r.Facts().back().kind, Kind::Text);
  // A key given again takes the last value's kind, whether the facts were listed in between or
  // not, and text kept as text stays text after a value read for its kind.
  r.Fact("again", "128");
  r.TextFact("again", "207117");
  r.Fact("listed", "true");
  r.Facts();
  r.Fact("listed", "0x80");
  r.Fact("jedec", "EF4018");
  r.TextFact("jedec", "0x10");
  const auto kind_of = [&](std::string_view key) {
    for (const auto &f : r.Facts())
      if (f.key == key) return f.kind;
    ADD_FAILURE() << key;
    return Kind::Boolean;
  };
  EXPECT_EQ(kind_of("again"), Kind::Text);
  EXPECT_EQ(kind_of("listed"), Kind::Number);
  EXPECT_EQ(kind_of("jedec"), Kind::Text);
  EXPECT_EQ(r.FindFact("jedec"), "0x10");
}

// A key given again keeps its place and takes the new value and kind; every key stays found
// after the index has grown past its first size.
TEST(Report, AKeyGivenAgainKeepsItsPlaceAndEveryKeyIsFound) {
  sim::Report r;
  r.Fact("state", "Loaded");
  for (int i = 0; i < 2000; ++i) r.Fact(r.Format(FMT_COMPILE("gcd.0x{:X}.length"), i * 0x1000), FMT_COMPILE("{}"), i);
  r.Fact("state", "true");
  ASSERT_EQ(r.Facts().size(), 2001u);
  EXPECT_EQ(r.Facts().front().key, "state");
  EXPECT_EQ(r.Facts().front().value, "true");
  EXPECT_EQ(r.Facts().front().kind, Kind::Boolean);
  for (int i = 0; i < 2000; ++i)
    EXPECT_EQ(r.FindFact(fmt::format("gcd.0x{:X}.length", i * 0x1000)), std::to_string(i)) << i;
  EXPECT_FALSE(r.FindFact("gcd.0x0.lengt"));
  EXPECT_FALSE(r.FindFact(""));
}

// Text the caller frees at once, text longer than a block, and a copy whose original is gone.
TEST(Report, RowsAndFactsHoldTheirOwnText) {
  const std::string big(40000, 'x');
  sim::Report copy;
  {
    sim::Report r;
    r.Row("before any section", "v");
    for (int i = 0; i < 600; ++i) {
      std::string label = fmt::format("label {}", i), value = fmt::format("a value long enough to need the heap {}", i);
      if (i % 3 == 0) r.Begin(fmt::format("Section {}", i));
      r.Row(label, value);
      if (i == 300) r.Row("big", big);
      label.assign(label.size(), '?');
      value.assign(value.size(), '?');
    }
    r.Fact("big", big);
    copy = r;
  }
  const auto &sections = copy.Sections();
  ASSERT_EQ(sections.size(), 201u);
  EXPECT_EQ(sections[0].title, "");
  EXPECT_EQ(copy.Rows(sections[0]).front().label, "before any section");
  EXPECT_EQ(sections[1].title, "Section 0");
  ASSERT_EQ(copy.Rows(sections[1]).size(), 3u);
  EXPECT_EQ(copy.Rows(sections[1])[2].value, "a value long enough to need the heap 2");
  const auto rows = copy.Rows(sections[101]);  // Section 300
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].label, "big");
  EXPECT_EQ(rows[1].value, big);
  EXPECT_EQ(rows[3].label, "label 302");
  EXPECT_EQ(copy.Rows(sections.back()).back().value, "a value long enough to need the heap 599");
  EXPECT_EQ(copy.FindFact("big"), big);
}

// A key hashed when compiled (a literal) and the same key hashed at run time (a pointer, a
// string, a view of text put together) name one fact; numbers written without a format read
// as the format writes them.
TEST(Report, AKeyNamesOneFactHoweverItIsGiven) {
  // The compiled hash against the run-time one (eight-byte loads), for a key long enough to take them.
  const std::string runtime_key = "gcd.0xFED00000.length";
  EXPECT_EQ(sim::FactKey("gcd.0xFED00000.length").HashValue(), sim::FactKey(std::string_view(runtime_key)).HashValue());
  sim::Report r;
  const char *pointer = "tsc.source";
  const std::string text = "edid.vga.status";
  r.Fact("tsc.source", "measured");
  r.Fact(pointer, "adopted");
  r.Fact(text, "EFI_SUCCESS");
  r.Fact(r.Format(FMT_COMPILE("edid.{}.status"), "vga"), "EFI_UNSUPPORTED");
  r.Fact("short", 0u);
  r.Fact("tsc.frequency_hz", uint64_t{2'400'000'000});
  r.Fact("lpc.pmbase", sim::Hex(0x400, 4));
  r.Fact("bootscript.sealed", uint8_t{1});
  ASSERT_EQ(r.Facts().size(), 6u);
  EXPECT_TRUE(sim::FactKey("tsc.source").Literal());
  EXPECT_FALSE(sim::FactKey(pointer).Literal());
  EXPECT_EQ(r.FindFact("tsc.source"), "adopted");
  EXPECT_EQ(r.FindFact("edid.vga.status"), "EFI_UNSUPPORTED");
  const std::pair<std::string_view, std::string> numbers[] = {
      {"short", fmt::format("{}", 0u)},
      {"tsc.frequency_hz", fmt::format("{}", uint64_t{2'400'000'000})},
      {"lpc.pmbase", fmt::format("0x{:04X}", 0x400)},
      {"bootscript.sealed", fmt::format("{}", uint8_t{1})},
  };
  for (const auto &[key, value] : numbers) {
    EXPECT_EQ(r.FindFact(key), value) << key;
    for (const auto &f : r.Facts()) {
      if (f.key != key) continue;
      EXPECT_EQ(f.kind, Kind::Number) << key;
    }
  }
}

// Join writes what the compiled format writes of the same parts, and its text stays held when
// a join does not fit the rest of a block.
TEST(Report, JoinWritesWhatTheFormatWrites) {
  sim::Report r;
  const std::string space = "gFlashDeviceTokenSpaceGuid";
  EXPECT_EQ(r.Join("pcd.", space, '.', sim::Hex(0x1A)), fmt::format("pcd.{}.0x{:X}", space, 0x1A));
  EXPECT_EQ(r.Join(sim::Hex(0xFED00000, 8), '-', sim::Hex(0, 8)), fmt::format("0x{:08X}-0x{:08X}", 0xFED00000, 0));
  EXPECT_EQ(r.Join(uint8_t{0}, " ", uint16_t{65535}, " ", 4000000000u, " ", UINT64_MAX, " ", size_t{7}),
            fmt::format("{} {} {} {} {}", uint8_t{0}, uint16_t{65535}, 4000000000u, UINT64_MAX, size_t{7}));
  EXPECT_EQ(r.Join(), "");
  EXPECT_EQ(r.Join(std::string_view(), ""), "");
  const std::string long_text(10000, 'z');
  std::vector<std::pair<std::string_view, std::string>> joined;
  for (int i = 0; i < 8; ++i) {
    const auto n = static_cast<unsigned>(i);
    joined.emplace_back(r.Join(long_text, n), fmt::format("{}{}", long_text, n));
  }
  for (const auto &[view, text] : joined) EXPECT_EQ(view, text);
}

// A number fact is written when it is first read: FindFact, Facts() and a copy all read what
// the format writes, a key given again after a read takes the new value, a number replaced by
// text (and text by a number) reads as the last one given, and a copy outlives its original.
TEST(Report, NumberFactsReadAsTheFormatWritesThem) {
  struct Case {
    const char *key;
    uint64_t value;
    int hex_digits;  // -1: decimal
  } cases[] = {
      {"n.zero", 0, -1},          {"n.max", UINT64_MAX, -1},          {"n.byte", 255, -1},
      {"h.zero", 0, 0},           {"h.pad4", 0x400, 4},               {"h.wide", 0xFED00000, 2},
      {"h.pad16", 1, 16},         {"h.pad20", 0xABC, 20},             {"h.max", UINT64_MAX, 8},
  };
  auto expected = [](const Case &c) {
    if (c.hex_digits < 0) return fmt::format("{}", c.value);
    return fmt::format("0x{:0{}X}", c.value, std::min(c.hex_digits, 16));
  };
  auto put = [](sim::Report &r, const Case &c) {
    if (c.hex_digits < 0) r.Fact(c.key, c.value);
    else r.Fact(c.key, sim::Hex(c.value, static_cast<unsigned>(c.hex_digits)));
  };
  sim::Report copy;
  {
    sim::Report r;
    for (const auto &c : cases) put(r, c);
    // One read first, then the rest in Facts(): each number is written once, as the format does.
    EXPECT_EQ(r.FindFact("h.pad4"), "0x0400");
    ASSERT_EQ(r.Facts().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(r.Facts()[i].key, cases[i].key);
      EXPECT_EQ(r.Facts()[i].value, expected(cases[i])) << cases[i].key;
      EXPECT_EQ(r.Facts()[i].kind, Kind::Number) << cases[i].key;
      EXPECT_EQ(r.FindFact(cases[i].key), expected(cases[i])) << cases[i].key;
    }
    // Given again after it was read: the new number, in the first place.
    r.Fact("n.byte", 7u);
    r.Fact("h.wide", sim::Hex(0x1F, 4));
    EXPECT_EQ(r.FindFact("n.byte"), "7");
    EXPECT_EQ(r.Facts()[5].value, "0x001F");
    // A number replaced by text and text by a number, neither read in between.
    r.Fact("n.zero", "none");
    r.Fact("later", "absent");
    r.Fact("later", sim::Hex(0x80));
    r.Fact("h.max", 12u);
    copy = r;  // numbers not yet written are written for the copy
  }
  EXPECT_EQ(copy.FindFact("n.zero"), "none");
  EXPECT_EQ(copy.FindFact("later"), "0x80");
  EXPECT_EQ(copy.FindFact("h.max"), "12");
  EXPECT_EQ(copy.FindFact("h.pad20"), "0x0000000000000ABC");
  ASSERT_EQ(copy.Facts().size(), std::size(cases) + 1);
  EXPECT_EQ(copy.Facts()[0].kind, Kind::Text);
  EXPECT_EQ(copy.Facts().back().key, "later");
  EXPECT_EQ(copy.Facts().back().kind, Kind::Number);
}

// A report made after another went away (its store taken over) starts empty: no section, row
// or fact of the earlier one, and an earlier key is not found, not even past the first index size.
TEST(Report, AReportAfterAnotherStartsEmpty) {
  const std::string big(40000, 'y');
  for (int round = 0; round < 3; ++round) {
    sim::Report r;
    EXPECT_TRUE(r.Sections().empty()) << round;
    EXPECT_TRUE(r.Facts().empty()) << round;
    EXPECT_FALSE(r.FindFact("state")) << round;
    EXPECT_FALSE(r.FindFact("gcd.0x0.length")) << round;
    r.Begin(r.Format(FMT_COMPILE("Round {}"), round));
    r.Row("big", big);
    r.Fact("state", FMT_COMPILE("{}"), round);
    for (int i = 0; i < 1000 * round; ++i) r.Fact(r.Format(FMT_COMPILE("gcd.0x{:X}.length"), i), "1");
    ASSERT_EQ(r.Sections().size(), 1u);
    EXPECT_EQ(r.Sections()[0].title, fmt::format("Round {}", round));
    EXPECT_EQ(r.Rows(r.Sections()[0])[0].value, big);
    EXPECT_EQ(r.FindFact("state"), std::to_string(round));
    EXPECT_EQ(r.Facts().size(), 1u + 1000 * round);
  }
  // A moved-from report gives nothing back; the one it moved to still holds its text.
  sim::Report kept;
  {
    sim::Report r;
    r.Fact("state", "Resident");
    kept = std::move(r);
  }
  sim::Report next;
  EXPECT_TRUE(next.Facts().empty());
  EXPECT_EQ(kept.FindFact("state"), "Resident");
}

// Hex writes what "0x{:0NX}" writes: zero padding counts digits only, a wider value keeps all
// its digits (odd and even counts of them), and no more than 16 digits are padded to.
TEST(Report, HexWritesWhatTheHexFormatWrites) {
  const uint64_t values[] = {0, 1, 0xA, 0x41, 0x100, 0xFFF, 0xFFFF, 0x12345, 0x1234567, 0xFED1C000, 0x123456789ABCDEFull,
                             0xFFFFFFFFFFFFFFFFull};
  for (const uint64_t v : values) {
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v)), fmt::format("0x{:X}", v));
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v, 0)), fmt::format("0x{:X}", v));
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v, 2)), fmt::format("0x{:02X}", v));
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v, 3)), fmt::format("0x{:03X}", v));
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v, 8)), fmt::format("0x{:08X}", v));
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v, 16)), fmt::format("0x{:016X}", v));
    EXPECT_EQ(fmt::format(FMT_COMPILE("{}"), sim::Hex(v, 20)), fmt::format("0x{:016X}", v));
  }
}

// HexBytes writes "{:02X}" of every byte; Append puts parts together as Join does, after what
// the buffer held.
TEST(Report, HexBytesAndAppendWriteWhatJoinWrites) {
  const uint8_t id[] = {0xEF, 0x40, 0x18, 0x00, 0x0A};
  sim::Report r;
  EXPECT_EQ(r.Join(sim::HexBytes(id)), "EF4018000A");
  EXPECT_EQ(r.Join('[', sim::HexBytes({}), ']'), "[]");
  fmt::memory_buffer buffer;
  std::string text = "head";
  for (unsigned i = 0; i < 300; ++i) {
    sim::Append(buffer, "; ", i, ' ', sim::Hex(i, 4), ' ', sim::HexBytes(id));
    sim::Append(text, "; ", i, ' ', sim::Hex(i, 4), ' ', sim::HexBytes(id));
  }
  std::string want = "head";
  for (unsigned i = 0; i < 300; ++i) want += fmt::format("; {} 0x{:04X} EF4018000A", i, i);
  EXPECT_EQ(std::string_view(buffer.data(), buffer.size()), want.substr(4));
  EXPECT_EQ(text, want);
}

}  // namespace

// Fixed3 writes what "{:.3f}" writes of ps / unit as a double: for ms and us, at and beside
// the ties of the dropped digits (which go to the double), at 2^50 where the double takes over,
// far past it, and for a spread of values from every magnitude.
TEST(Report, Fixed3WritesWhatTheFloatFormatWrites) {
  sim::Report r;
  const uint64_t units[] = {1'000'000'000, 1'000'000};
  std::vector<uint64_t> values = {0,
                                  1,
                                  499'999,
                                  500'000,
                                  500'001,
                                  1'500'000,
                                  2'500'000,
                                  999'999'999,
                                  1'041'720'000'000,
                                  (uint64_t{1} << 50) - 1,
                                  uint64_t{1} << 50,
                                  (uint64_t{1} << 53) + 1,
                                  UINT64_MAX};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(x >> (x % 64));  // every magnitude
    values.push_back((x >> 20) / 1000 * 1000 + 500);  // a tie of us rounding
  }
  for (const uint64_t unit : units)
    for (const uint64_t ps : values) {
      const std::string expected = fmt::format("{:.3f}", static_cast<double>(ps) / static_cast<double>(unit));
      ASSERT_EQ(r.Join(sim::Fixed3(ps, unit)), expected) << ps << " / " << unit;
    }
  std::string line;
  sim::Append(line, "at ", sim::Fixed3(1'234'567'890, 1'000'000'000), " ms");
  EXPECT_EQ(line, "at 1.235 ms");
}

// The TSC row writes "{:+.1f}" of its error as the fact's "{:.1f}" text with a '+' unless the
// text has a '-': so for values that round to zero from below, both zeros, and the infinities.
TEST(Report, ASignedOneDecimalIsTheUnsignedTextWithItsSign) {
  const double values[] = {0.0, -0.0, 0.04, -0.04, 0.05, -0.05, 12.25, -3.75, 1e6, -1e-9, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const double v : values) {
    const std::string text = fmt::format("{:.1f}", v);
    EXPECT_EQ(fmt::format("{:+.1f}", v), (text.starts_with('-') ? "" : "+") + text) << v;
  }
}
