// Files a board names (an EDID, a flash image, a boot script table), found next to the board
// file, read whole and checked for sane size.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class TomlSection;

// The source name of the board built into dxesim.
inline constexpr std::string_view kBuiltInBoardSource = "<built-in default>";

// A file named by a board key, relative to the board file's folder.
std::filesystem::path BoardRelativePath(const TomlSection &section, const std::string &value);
// The bytes of the file named by `key` (a path relative to the board file); nullopt when the key
// is absent. A file that cannot be read is a BoardError at the key.
std::optional<std::vector<uint8_t>> OptBoardFileBytes(TomlSection &section, std::string_view key);

}  // namespace sim
