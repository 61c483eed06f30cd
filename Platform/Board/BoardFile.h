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
#include "BoardText/BoardError.h"

namespace sim {

// Read and check a board file. Throws BoardError for bad content, std::runtime_error when the
// file cannot be read.
BoardConfig ReadBoardFile(const std::filesystem::path &path);
// The same for board text already in memory; `file` names it in messages, and relative file
// names in it are taken from the folder of `file`.
BoardConfig ReadBoardText(std::string_view text, const std::string &file);

}  // namespace sim
