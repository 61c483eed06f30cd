// Reading a board file into a BoardConfig. The root keys, [image], [[child]], [edid],
// [[scenario]], [expect] and [[fault]] are read here; each area reads its own sections with its
// parse function (see BoardFile.cpp). A bad file raises one BoardError (file, line, key) and
// yields no configuration.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/BoardError.h"

namespace sim {

class TomlSection;

// The source name of the board built into dxesim.
inline constexpr std::string_view kBuiltInBoardSource = "<built-in default>";

// Read and check a board file. Throws BoardError for bad content, std::runtime_error when the
// file cannot be read.
BoardConfig ReadBoardFile(const std::filesystem::path &path);
// The same for board text already in memory; `file` names it in messages, and relative file
// names in it are taken from the folder of `file`.
BoardConfig ReadBoardText(std::string_view text, const std::string &file);

// A file named by a board key, relative to the board file's folder.
std::filesystem::path BoardRelativePath(const TomlSection &section, const std::string &value);
// The bytes of the file named by `key` (a path relative to the board file); nullopt when the key
// is absent. A file that cannot be read is a BoardError at the key.
std::optional<std::vector<uint8_t>> OptBoardFileBytes(TomlSection &section, std::string_view key);

}  // namespace sim
