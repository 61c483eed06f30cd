// The built-in default board (Boards/default.toml, compiled in).
#pragma once
#include <string_view>

namespace sim::dxesim {

std::string_view DefaultBoardText();

}  // namespace sim::dxesim
