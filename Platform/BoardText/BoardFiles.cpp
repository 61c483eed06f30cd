/*
 * Turns a board key that names a file into that file's bytes: the string is resolved to a path,
 * checked, then read whole, with failures thrown through TomlSection::Fail at the key's line.
 */
#include "BoardText/BoardFiles.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "BoardText/TomlReader.h"

namespace sim {

std::filesystem::path BoardRelativePath(const TomlSection &section, const std::string &value) {
  std::filesystem::path p(value);
  if (p.is_absolute()) return p;
  // The built-in board has no folder, so its relative names resolve against the working directory.
  // For a board file, boards/a.toml naming edid.bin gives boards/edid.bin.
  if (section.File() == kBuiltInBoardSource) return p;
  return std::filesystem::path(section.File()).parent_path() / p;
}

std::optional<std::vector<uint8_t>> OptBoardFileBytes(TomlSection &section, std::string_view key) {
  auto name = section.OptStr(key);
  if (!name) return std::nullopt;
  const auto path = BoardRelativePath(section, *name);
  // A device or a pipe named here would never end; the largest file a board needs is a flash
  // image of two 16 MiB parts.
  constexpr uintmax_t kLargestBoardFile = 64ull << 20;
  // The error_code overloads keep the filesystem library from throwing its own exception type. A
  // missing path passes both checks and is refused at the open below, as a BoardError.
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
    section.Fail(key, fmt::format("'{}' is not a regular file", path.string()));
  if (const uintmax_t size = std::filesystem::file_size(path, ec); !ec && size > kLargestBoardFile)
    section.Fail(key, fmt::format("'{}' is {} bytes, more than a board file may name ({} bytes)", path.string(),
                                  size, kLargestBoardFile));
  std::ifstream in(path, std::ios::binary);
  if (!in) section.Fail(key, fmt::format("cannot read '{}'", path.string()));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) section.Fail(key, fmt::format("error reading '{}'", path.string()));
  return bytes;
}

}  // namespace sim
