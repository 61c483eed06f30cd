// What a boot showed: sections of labelled lines for people, and flat facts (key -> text value)
// that the board's [expect] table and the JSON output use. Each area contributes one section
// through a function registered in RegisterAllReportSections().
//
// Every boot makes a report (the fault walk hundreds), so its text lives in a store of its own:
// titles, rows and facts are views into it, and the formatted overloads write their text there
// directly. Nothing a caller passes needs to outlive the call.
#pragma once
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

class Machine;

// An unsigned value written as "0x" and upper-case hex digits, at least `digits` of them: the
// text of "0x{:0NX}", with no width and base read out of a format string for every value.
struct Hex {
  explicit Hex(uint64_t v, unsigned digits = 1) : value(v), min_digits(digits) {}
  // Digits written: all of the value's, zero-padded to min_digits (at most 16).
  unsigned Digits() const {
    const unsigned used = value == 0 ? 1u : (static_cast<unsigned>(std::bit_width(value)) + 3) / 4;
    return std::max(used, std::min(min_digits, 16u));
  }
  // The text written at `at`, 2 + Digits() characters; answers its end. It may scribble past
  // the end, never past at + 18 (the most a Hex takes).
  char *WriteAt(char *at) const {
    const unsigned digits = Digits();
    at[0] = '0';
    at[1] = 'x';
    char *const first = at + 2;
    const uint64_t low = DigitChars(static_cast<uint32_t>(value));
    if (digits <= 8) {
      Store(first, low >> (8 * (8 - digits)));
    } else {
      Store(first, DigitChars(static_cast<uint32_t>(value >> 32)) >> (8 * (16 - digits)));
      Store(first + digits - 8, low);
    }
    return first + digits;
  }
  // The text in `text`.
  std::string_view Text(char (&text)[2 + 16]) const { return {text, static_cast<size_t>(WriteAt(text) - text)}; }
  uint64_t value;
  unsigned min_digits;

 private:
  // The eight hex digits of v as characters, the first digit in the lowest byte (text order in
  // memory): every nibble spread to a byte, then '0' or 'A' - 10 added, all at once.
  static uint64_t DigitChars(uint32_t v) {
    static_assert(std::endian::native == std::endian::little, "characters stored lowest byte first");
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;  // byte i: nibble i
    const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // nibble > 9
    x += 0x3030303030303030ull + letters * 7;
    return __builtin_bswap64(x);
  }
  // Eight characters in memory order (little-endian: the lowest byte first).
  static void Store(char *at, uint64_t chars) { std::memcpy(at, &chars, 8); }
};

// Bytes written as two upper-case hex digits each, with no prefix or separator: the text of
// "{:02X}" for every byte (a JEDEC ID "EF4018").
struct HexBytes {
  explicit HexBytes(std::span<const uint8_t> b) : bytes(b) {}
  std::span<const uint8_t> bytes;
};

// Picoseconds written in a larger unit with three decimals: the text of "{:.3f}" of the double
// ps / per_unit (per_unit 10^9 for ms, 10^6 for us). Rounded in integers, which give the same
// digits but at an exact tie of the dropped digits or past 2^50 ps, where the double is written.
struct Fixed3 {
  Fixed3(uint64_t p, uint64_t unit) : ps(p), per_unit(unit) {}
  static constexpr size_t kMostSize = 32;
  char *WriteAt(char *at) const {
    const uint64_t step = per_unit / 1000;  // picoseconds a thousandth of the unit
    uint64_t q = ps / step;
    const uint64_t dropped = ps % step;
    if (per_unit % 1000 != 0 || step == 0 || ps >= (uint64_t{1} << 50) || 2 * dropped == step)
      return fmt::format_to_n(at, kMostSize, FMT_COMPILE("{:.3f}"), static_cast<double>(ps) / static_cast<double>(per_unit)).out;
    if (2 * dropped > step) ++q;
    at = std::to_chars(at, at + 20, q / 1000).ptr;
    const unsigned thousandths = static_cast<unsigned>(q % 1000);
    at[0] = '.';
    at[1] = static_cast<char>('0' + thousandths / 100);
    at[2] = static_cast<char>('0' + thousandths / 10 % 10);
    at[3] = static_cast<char>('0' + thousandths % 10);
    return at + 4;
  }
  uint64_t ps;
  uint64_t per_unit;
};

// How Join writes its parts: text as it is, a character, a Hex, or an unsigned number in decimal
// (what "{}{}..." writes of them); a part's text is at most MostSize characters.
namespace join {
template <typename P>
size_t MostSize(const P &part) {
  if constexpr (std::is_same_v<P, Hex>) return 2 + 16;
  else if constexpr (std::is_same_v<P, Fixed3>) return Fixed3::kMostSize;
  else if constexpr (std::is_same_v<P, HexBytes>) return 2 * part.bytes.size();
  else if constexpr (std::is_same_v<P, char>) return 1;
  else if constexpr (std::is_integral_v<P>) {
    static_assert(std::unsigned_integral<P> && !std::is_same_v<P, bool>, "an unsigned number");
    return 20;
  } else return std::string_view(part).size();
}
// Written out where a join is made (Write, AppendParts, JoinParts): a literal part's length is
// known there, so its copy is a few moves rather than a call.
template <typename P>
[[gnu::always_inline]] inline void Write(char *&at, const P &part) {
  if constexpr (std::is_same_v<P, Hex> || std::is_same_v<P, Fixed3>) {
    at = part.WriteAt(at);
  } else if constexpr (std::is_same_v<P, HexBytes>) {
    for (const uint8_t b : part.bytes) {
      *at++ = "0123456789ABCDEF"[b >> 4];
      *at++ = "0123456789ABCDEF"[b & 0xF];
    }
  } else if constexpr (std::is_same_v<P, char>) {
    *at++ = part;
  } else if constexpr (std::is_integral_v<P>) {
    at = std::to_chars(at, at + 20, part).ptr;
  } else {
    const std::string_view text(part);
    std::char_traits<char>::copy(at, text.data(), text.size());
    at += text.size();
  }
}
// A part as Join reads it: text as a view, measured once (not again when written).
template <typename P>
decltype(auto) Part(const P &part) {
  if constexpr (std::is_same_v<P, Hex> || std::is_same_v<P, HexBytes> || std::is_same_v<P, Fixed3> || std::is_integral_v<P>)
    return (part);
  else return std::string_view(part);
}
template <typename Out, typename... P>
[[gnu::always_inline]] inline void AppendParts(Out &out, const P &...parts) {
  const size_t had = out.size();
  out.resize(had + (0 + ... + MostSize(parts)));
  char *at = out.data() + had;
  (Write(at, parts), ...);
  out.resize(static_cast<size_t>(at - out.data()));
}
}  // namespace join

// The parts appended to `out` (a std::string or fmt::memory_buffer) as Join writes them: a line
// put together in steps before it goes to the report.
template <typename Out, typename... P>
void Append(Out &out, const P &...parts) {
  join::AppendParts(out, join::Part(parts)...);
}

// Text written once and never moved: blocks filled in turn, so a view stays valid while more
// text is added.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore &&other) noexcept { *this = std::move(other); }
  TextStore &operator=(TextStore &&other) noexcept {
    blocks_ = std::move(other.blocks_);
    block_ = std::exchange(other.block_, nullptr);
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    return *this;
  }
  // No text held; the first block stays for the text to come.
  void Clear();

  // A view of the text as held here; text already held (a Format() result) is not copied again.
  std::string_view Keep(std::string_view text) {
    if (text.empty()) return {};
    if (Holds(text)) return text;
    if (text.size() > left_) NewBlock(text.size());
    char *at = next_;
    std::char_traits<char>::copy(at, text.data(), text.size());
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }
  // The parts written one after another, held here: text as it is, a character, a Hex, or an
  // unsigned number in decimal. No format is read: it is what "{}{}..." writes of them.
  template <typename... P>
  std::string_view Join(const P &...parts) {
    return JoinParts(join::Part(parts)...);
  }
  // The text the compiled format writes, held here.
  template <typename S, typename... A>
  std::string_view Format(const S &format, const A &...args) {
    scratch_.clear();
    fmt::format_to(std::back_inserter(scratch_), format, args...);
    return Keep({scratch_.data(), scratch_.size()});
  }

 private:
  template <typename... P>
  [[gnu::always_inline]] std::string_view JoinParts(const P &...parts) {
    const size_t most = (0 + ... + join::MostSize(parts));
    if (most > left_) NewBlock(most);
    char *at = next_;
    (join::Write(at, parts), ...);
    const size_t size = static_cast<size_t>(at - next_);
    const std::string_view text(next_, size);
    next_ = at;
    left_ -= size;
    return text;
  }
  bool Holds(std::string_view text) const {
    const char *p = text.data();
    return block_ != nullptr && std::less_equal<const char *>{}(block_, p) && std::less_equal<const char *>{}(p + text.size(), next_);
  }
  void NewBlock(size_t at_least);
  struct Block {
    std::unique_ptr<char[]> text;
    size_t size;
  };
  std::vector<Block> blocks_;
  const char *block_ = nullptr;  // start of the block being filled
  char *next_ = nullptr;
  size_t left_ = 0;
  fmt::memory_buffer scratch_;
};


// A fact's key with its hash. A literal key ("tsc.source") is hashed when compiled and kept as
// it is; any other key is hashed here and copied into the report.
class FactKey {
 public:
  template <size_t N>
  consteval FactKey(const char (&key)[N])
      : key_(key), size_literal_(static_cast<uint32_t>(N - 1) << 1 | 1), hash_(Hash(std::string_view(key, N - 1))) {}
  constexpr FactKey(std::string_view key)
      : key_(key.data()), size_literal_(static_cast<uint32_t>(key.size()) << 1), hash_(Hash(key)) {}
  FactKey(const std::string &key) : FactKey(std::string_view(key)) {}
  // A key held by pointer (a table of names); a literal takes the constructor above.
  template <typename P>
    requires std::same_as<std::remove_cvref_t<P>, const char *>
  FactKey(P &&key) : FactKey(std::string_view(key)) {}

  constexpr std::string_view Key() const { return {key_, size_literal_ >> 1}; }
  constexpr uint32_t HashValue() const { return hash_; }
  constexpr bool Literal() const { return (size_literal_ & 1) != 0; }

  // Keys are short dotted names that differ at their ends ("flash.trial2.result") or in an
  // address in the middle ("gcd.0xFED00000.length"): their length, and the first, middle and
  // last eight bytes, mixed.
  static constexpr uint32_t Hash(std::string_view key) {
    const size_t n = key.size();
    auto bytes = [&](size_t at, size_t count) {
      uint64_t v = 0;
      if (!std::is_constant_evaluated() && count == 8) {
        std::memcpy(&v, key.data() + at, 8);  // one load, the same little-endian value
        return v;
      }
      for (size_t i = 0; i < count; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(key[at + i])) << (8 * i);
      return v;
    };
    uint64_t first = 0, middle = 0, last = 0;
    if (n >= 8) {
      first = bytes(0, 8);
      middle = bytes(n / 2 - 4, 8);
      last = bytes(n - 8, 8);
    } else {
      first = bytes(0, n);
    }
    uint64_t h = (first ^ (n * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
    h = (h ^ (h >> 29) ^ middle) * 0xC4CEB9FE1A85EC53ull;
    h = (h ^ (h >> 32) ^ last) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32);
  }

 private:
  // Two words, so a key is passed in registers. The length and the literal mark share a word by
  // hand: clang 14 fails generating code for a consteval constructor that sets bit-fields.
  const char *key_;
  uint32_t size_literal_;  // length << 1 | 1 for a literal
  uint32_t hash_;
};

class Report {
 public:
  struct Line {
    std::string_view label;  // may be empty
    std::string_view value;
  };
  struct Section {
    std::string_view title;
    uint32_t first_row = 0, row_count = 0;  // see Rows()
  };
  // A fact: stable dotted key ("tsc.frequency_hz", "edid.child0.status") with a text value. Its
  // type comes from the text: "true"/"false" a boolean, decimal or 0x-hex digits a number,
  // anything else text. TextFact keeps text that only looks like a number (a JEDEC ID "207117",
  // a board's own name). A key given again keeps its place and takes the new value.
  enum class FactKind : uint8_t { Text, Number, Boolean };
  struct FactEntry {
    std::string_view key;
    std::string_view value;
    FactKind kind = FactKind::Text;

    explicit FactEntry(std::string_view k) : key(k) {}

   private:
    friend class Report;
    // A number fact is kept as its value and written as text when it is first read, and a
    // fact's kind read from its text only when the facts are listed: most reports are checked
    // against a few expectations and never printed.
    enum class Form : uint8_t { Written, KindUnread, Decimal, Hex };
    Form form = Form::Written;
    uint8_t digits = 0;  // of a Hex: at least this many
    uint64_t number = 0;
  };

  Report();
  ~Report();
  // Views into the report's own text: a copy keeps its own.
  Report(const Report &other);
  Report &operator=(const Report &other);
  Report(Report &&) noexcept = default;
  Report &operator=(Report &&) noexcept = default;

  // Start a section; rows go to the newest section.
  void Begin(std::string_view title);
  void Row(std::string_view label, std::string_view value);
  void Text(std::string_view line) { Row({}, line); }
  void Fact(FactKey key, std::string_view value);
  void TextFact(FactKey key, std::string_view value);
  // A number fact in decimal or as Hex: a number with no kind read back from its text.
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  void Fact(FactKey key, T value) {
    PutNumber(key, value, FactEntry::Form::Decimal, 0);
  }
  void Fact(FactKey key, Hex value);
  // The same with the value or fact value formatted in place by a compiled format:
  // Row("EDID size", FMT_COMPILE("{} bytes"), size).
  template <typename S, typename A, typename... More>
  void Row(std::string_view label, const S &format, const A &arg, const More &...more) {
    Row(label, Format(format, arg, more...));
  }
  template <typename S, typename A, typename... More>
  void Fact(FactKey key, const S &format, const A &arg, const More &...more) {
    Fact(key, Format(format, arg, more...));
  }
  // Parts joined in the report's text (TextStore::Join): Join("gcd.", Hex(base), ".length").
  template <typename... P>
  std::string_view Join(const P &...parts) {
    return text_.Join(parts...);
  }
  // Text kept in the report, for a label or key put together from parts ("edid.panel.status").
  template <typename S, typename... A>
  std::string_view Format(const S &format, const A &...args) {
    return text_.Format(format, args...);
  }

  const std::vector<Section> &Sections() const { return sections_; }
  std::span<const Line> Rows(const Section &section) const {
    return {rows_.data() + section.first_row, section.row_count};
  }
  // Every fact with its text (a number is written when first read).
  const std::vector<FactEntry> &Facts() const {
    if (unsettled_) Settle();
    return facts_;
  }
  std::optional<std::string_view> FindFact(std::string_view key) const;

 private:
  void Put(FactKey key, std::string_view value, FactKind kind, FactEntry::Form form = FactEntry::Form::Written);
  void PutNumber(FactKey key, uint64_t value, FactEntry::Form form, unsigned digits);
  // The fact of the key, added when it is new.
  FactEntry *Add(FactKey key);
  void Write(FactEntry &fact) const;
  void Settle() const;
  // Open addressing over the facts: a slot holds the key's hash and the fact's index + 1 (0: empty).
  struct Slot {  // trivial, so a new table is zeroed in one go
    uint32_t hash;
    uint32_t index;
  };
  // The slot of the key, or the empty slot where it would go.
  size_t Find(std::string_view key, uint32_t hash) const;
  void Grow();

  // A report's lists and store, emptied, wait for the next report of the same thread: a boot
  // makes one, the fault walk hundreds, and fresh memory costs more than filling it.
  struct Parts;
  static Parts *SpareParts();

  // Reading a fact may write a number's text: the store and the facts change under a const
  // reader, never the text a reader was given.
  mutable TextStore text_;
  std::vector<Section> sections_;
  std::vector<Line> rows_;
  mutable std::vector<FactEntry> facts_;
  std::vector<Slot> slots_;          // a power of two, at most half full
  mutable bool unsettled_ = false;   // some fact has no text or kind yet
};

using ReportSectionFn = void (*)(Machine &, Report &);

// Sections in the order they are shown.
void RegisterReportSection(std::string name, ReportSectionFn fn);
const std::vector<std::pair<std::string, ReportSectionFn>> &ReportSections();

}  // namespace sim

template <>
struct fmt::formatter<sim::Hex> {
  constexpr auto parse(fmt::format_parse_context &ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const sim::Hex &h, Context &ctx) const {
    char text[2 + 16];
    return fmt::format_to(ctx.out(), FMT_COMPILE("{}"), h.Text(text));
  }
};
