// Strict reading of board-file tables: typed getters that say file, line and key when a value
// is missing or of the wrong kind, and a Finish() that refuses keys nobody read.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BoardText/Toml.h"

#include "BoardText/BoardError.h"

namespace sim {

class TomlSection {
 public:
  // path: the dotted name of this table ("" for the root), used in messages.
  TomlSection(const toml::table &table, std::string file, std::string path);

  bool Has(std::string_view key) const;
  // Integers accept TOML integers (hex welcome: 0xFED1C000) and must fit the range given.
  uint64_t U64(std::string_view key, uint64_t fallback, uint64_t max = UINT64_MAX);
  std::optional<uint64_t> OptU64(std::string_view key, uint64_t max = UINT64_MAX);
  uint64_t RequireU64(std::string_view key, uint64_t max = UINT64_MAX);
  bool Bool(std::string_view key, bool fallback);
  std::optional<bool> OptBool(std::string_view key);
  std::string Str(std::string_view key, std::string fallback);
  std::optional<std::string> OptStr(std::string_view key);
  std::string RequireStr(std::string_view key);
  // Byte arrays: an array of integers 0-255, or a string of hex digit pairs ("00FFFF...").
  std::optional<std::vector<uint8_t>> OptBytes(std::string_view key);
  std::vector<uint64_t> U64List(std::string_view key);  // empty when absent
  std::optional<TomlSection> OptTable(std::string_view key);
  std::vector<TomlSection> TableArray(std::string_view key);  // [[key]] entries; empty when absent
  // Every key of this table, for tables whose keys are data (e.g. an [expect] table).
  std::vector<std::string> Keys() const;
  // Raw node, for callers that interpret a value themselves (marks the key as read).
  const toml::node *Node(std::string_view key);

  // Refuses any key of this table that no getter read.
  void Finish() const;

  [[noreturn]] void Fail(std::string_view key, const std::string &message) const;
  int LineOf(std::string_view key) const;
  int Line() const;
  const std::string &File() const { return file_; }
  const std::string &Path() const { return path_; }
  std::string KeyPath(std::string_view key) const;

 private:
  const toml::node *Get(std::string_view key);
  const toml::table *table_;
  std::string file_;
  std::string path_;
  std::set<std::string, std::less<>> read_;
};

// Parse a whole document; a syntax error becomes a BoardError with its line.
toml::table ParseTomlText(std::string_view text, const std::string &file);

}  // namespace sim
