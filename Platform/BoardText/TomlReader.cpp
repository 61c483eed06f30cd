#include "BoardText/TomlReader.h"

#include <fmt/format.h>

#include "BoardText/NumberText.h"

namespace sim {

BoardError::BoardError(std::string file, int line, std::string key, std::string message)
    : std::runtime_error(fmt::format("{}:{}: {}{}", file, line, key.empty() ? "" : key + ": ", message)),
      file_(std::move(file)),
      line_(line),
      key_(std::move(key)) {}

TomlSection::TomlSection(const toml::table &table, std::string file, std::string path)
    : table_(&table), file_(std::move(file)), path_(std::move(path)) {}

std::string TomlSection::KeyPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

int TomlSection::Line() const { return static_cast<int>(table_->source().begin.line); }

int TomlSection::LineOf(std::string_view key) const {
  if (const toml::node *n = table_->get(key)) {
    int line = static_cast<int>(n->source().begin.line);
    if (line > 0) return line;
  }
  return Line();
}

void TomlSection::Fail(std::string_view key, const std::string &message) const {
  throw BoardError(file_, LineOf(key), KeyPath(key), message);
}

bool TomlSection::Has(std::string_view key) const { return table_->get(key) != nullptr; }

// Looking up an absent key leaves read_ alone. Has does not come through here, so testing for a
// key does not count as reading it.
const toml::node *TomlSection::Get(std::string_view key) {
  const toml::node *n = table_->get(key);
  if (n != nullptr) read_.emplace(key);
  return n;
}

const toml::node *TomlSection::Node(std::string_view key) { return Get(key); }

std::optional<uint64_t> TomlSection::OptU64(std::string_view key, uint64_t max) {
  const toml::node *n = Get(key);
  if (n == nullptr) return std::nullopt;
  const auto *v = n->as_integer();
  if (v == nullptr) Fail(key, "expected an integer");
  const int64_t raw = v->get();
  if (raw < 0) Fail(key, "expected a non-negative integer");
  const auto u = static_cast<uint64_t>(raw);
  // TOML integers are signed 64-bit, so values stop at 0x7FFFFFFFFFFFFFFF and the default max
  // refuses nothing.
  if (u > max) Fail(key, fmt::format("value 0x{:X} is above the largest allowed, 0x{:X}", u, max));
  return u;
}

// The range applies to a value in the file, not to the fallback, which is returned unchecked.
uint64_t TomlSection::U64(std::string_view key, uint64_t fallback, uint64_t max) {
  return OptU64(key, max).value_or(fallback);
}

uint64_t TomlSection::RequireU64(std::string_view key, uint64_t max) {
  auto v = OptU64(key, max);
  if (!v) Fail(key, "required integer is missing");
  return *v;
}

std::optional<bool> TomlSection::OptBool(std::string_view key) {
  const toml::node *n = Get(key);
  if (n == nullptr) return std::nullopt;
  const auto *v = n->as_boolean();
  if (v == nullptr) Fail(key, "expected true or false");
  return v->get();
}

bool TomlSection::Bool(std::string_view key, bool fallback) { return OptBool(key).value_or(fallback); }

std::optional<std::string> TomlSection::OptStr(std::string_view key) {
  const toml::node *n = Get(key);
  if (n == nullptr) return std::nullopt;
  const auto *v = n->as_string();
  if (v == nullptr) Fail(key, "expected a string");
  return v->get();
}

std::string TomlSection::Str(std::string_view key, std::string fallback) {
  return OptStr(key).value_or(std::move(fallback));
}

std::string TomlSection::RequireStr(std::string_view key) {
  auto v = OptStr(key);
  if (!v) Fail(key, "required string is missing");
  return *v;
}

// A present but empty array yields an empty vector, which callers can tell from the nullopt of an
// absent key.
std::optional<std::vector<uint8_t>> TomlSection::OptBytes(std::string_view key) {
  const toml::node *n = Get(key);
  if (n == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  if (const auto *s = n->as_string()) {
    std::string problem;
    auto bytes = ParseHexByteText(s->get(), &problem);
    if (!bytes) Fail(key, problem);
    return *bytes;
  }
  const auto *arr = n->as_array();
  if (arr == nullptr) Fail(key, "expected an array of bytes or a hex string");
  for (const auto &e : *arr) {
    const auto *v = e.as_integer();
    if (v == nullptr || v->get() < 0 || v->get() > 255) Fail(key, "every byte must be an integer from 0 to 255");
    out.push_back(static_cast<uint8_t>(v->get()));
  }
  return out;
}

std::vector<uint64_t> TomlSection::U64List(std::string_view key) {
  std::vector<uint64_t> out;
  const toml::node *n = Get(key);
  if (n == nullptr) return out;
  const auto *arr = n->as_array();
  if (arr == nullptr) Fail(key, "expected an array of integers");
  for (const auto &e : *arr) {
    const auto *v = e.as_integer();
    if (v == nullptr || v->get() < 0) Fail(key, "every element must be a non-negative integer");
    out.push_back(static_cast<uint64_t>(v->get()));
  }
  return out;
}

std::optional<TomlSection> TomlSection::OptTable(std::string_view key) {
  const toml::node *n = Get(key);
  if (n == nullptr) return std::nullopt;
  const auto *t = n->as_table();
  if (t == nullptr) Fail(key, "expected a table");
  return TomlSection(*t, file_, KeyPath(key));
}

std::vector<TomlSection> TomlSection::TableArray(std::string_view key) {
  std::vector<TomlSection> out;
  const toml::node *n = Get(key);
  if (n == nullptr) return out;
  const auto *arr = n->as_array();
  if (arr == nullptr) Fail(key, "expected an array of tables ([[" + KeyPath(key) + "]])");
  size_t i = 0;
  for (const auto &e : *arr) {
    const auto *t = e.as_table();
    if (t == nullptr) Fail(key, "every element must be a table");
    // The index becomes part of the child's path, counted from 0: the second entry of flash under
    // spi reports its key name as spi.flash[1].name.
    out.emplace_back(*t, file_, fmt::format("{}[{}]", KeyPath(key), i++));
  }
  return out;
}

std::vector<std::string> TomlSection::Keys() const {
  std::vector<std::string> out;
  for (const auto &[k, v] : *table_) out.emplace_back(k.str());
  return out;
}

void TomlSection::Finish() const {
  for (const auto &[k, v] : *table_) {
    // The first unread key throws, so a table with several of them reports one at a time.
    if (!read_.contains(k.str())) {
      int line = static_cast<int>(v.source().begin.line);
      throw BoardError(file_, line > 0 ? line : Line(), KeyPath(k.str()), "unknown key");
    }
  }
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The key (table.key) or table a syntax error at `line` is nearest to: the table header above
// it and the key of the line itself, or of the closest key line above. Text-level, since the
// parser gives no tree for a document it refuses.
std::string NearestKey(std::string_view text, int line) {
  std::string table, key;
  int n = 0;
  size_t pos = 0;
  // Lines count from 1 and the scan ends with the failing line, so text below it cannot supply the
  // key. A line of 0 scans nothing and gives an empty name.
  while (pos <= text.size() && ++n <= line) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // The first ] ends the name, so [[spi.flash]] is cut to [[spi.flash and the brackets in
      // front are then stripped.
      const size_t close = l.find(']');
      std::string_view name = l.substr(0, close == std::string_view::npos ? l.size() : close);
      while (!name.empty() && name.front() == '[') name.remove_prefix(1);
      table = std::string(Trim(name));
      // A key above this header belongs to the previous table; an error before the new table's
      // first key names just the table.
      key.clear();
      continue;
    }
    const size_t eq = l.find('=');
    // A line without =, such as the inside of a multi-line array, keeps the last key, so the error
    // still points at the value it sits in.
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view k = Trim(l.substr(0, eq));
      if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front())
        k = k.substr(1, k.size() - 2);
      key = std::string(k);
    }
  }
  if (key.empty()) return table;
  return table.empty() ? key : table + "." + key;
}

// The line of the first byte outside the ASCII range that is in no string and no comment,
// where TOML allows none; 0 when there is none. toml++ 3.3 takes some such characters (U+00A1 to
// U+0499 between tokens) into a path it holds unreachable, so they are refused before it runs.
int NonAsciiOutsideStrings(std::string_view text) {
  int line = 1;
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark
  auto at = [&](size_t k, std::string_view s) { return text.substr(k, s.size()) == s; };
  // Past the closing delimiter of the string opened before i, counting its lines; a backslash
  // escapes the next byte in a basic string.
  auto skip_string = [&](std::string_view close, bool basic, bool multiline) {
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\n') {
        ++line;
        if (!multiline) return;  // unterminated: toml++ says so
      }
      if (basic && c == '\\') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
        i += 2;
        continue;
      }
      if (at(i, close)) {
        i += close.size();
        return;
      }
      ++i;
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (at(i, R"(""")") || at(i, "'''")) {
      const std::string_view close = text.substr(i, 3);
      i += 3;
      skip_string(close, close[0] == '"', true);
    } else if (c == '"' || c == '\'') {
      ++i;
      skip_string(c == '"' ? "\"" : "'", c == '"', false);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return line;
    } else {
      ++i;
    }
  }
  return 0;
}

}  // namespace

toml::table ParseTomlText(std::string_view text, const std::string &file) {
  if (const int line = NonAsciiOutsideStrings(text))
    throw BoardError(file, line, NearestKey(text, line),
                     "a character outside ASCII, which TOML allows only in strings and comments");
  try {
    return toml::parse(text, file);
  } catch (const toml::parse_error &e) {
    const int line = static_cast<int>(e.source().begin.line);
    throw BoardError(file, line, NearestKey(text, line), std::string(e.description()));
  }
}

}  // namespace sim
