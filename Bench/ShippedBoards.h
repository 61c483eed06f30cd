// The shipped board files, by name ("flash-spi" for Boards/flash-spi.toml), parsed once.
#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Board/BoardFile.h"

namespace bench {

struct ShippedBoard {
  std::string name;
  std::string path;
  sim::BoardConfig config;
};

inline const std::vector<ShippedBoard> &ShippedBoards() {
  static const std::vector<ShippedBoard> boards = [] {
    std::vector<ShippedBoard> out;
    for (const auto &entry : std::filesystem::directory_iterator(EDID_BOARDS_DIR))
      if (entry.path().extension() == ".toml")
        out.push_back({entry.path().stem().string(), entry.path().string(), sim::ReadBoardFile(entry.path().string())});
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    // The default board first: the figure the goals are set on.
    std::stable_partition(out.begin(), out.end(), [](const auto &b) { return b.name == "default"; });
    return out;
  }();
  return boards;
}

}  // namespace bench
