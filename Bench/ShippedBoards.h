// The shipped board files, by name ("flash-spi" for Boards/flash-spi.toml), parsed once; the
// ones whose scenario loads a second image run in image mode only and are left out.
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
      if (entry.path().extension() == ".toml") {
        sim::BoardConfig config = sim::ReadBoardFile(entry.path().string());
        const bool image_only = std::any_of(config.scenario.begin(), config.scenario.end(),
                                            [](const auto &step) { return step.action == "load-image"; });
        if (!image_only) out.push_back({entry.path().stem().string(), entry.path().string(), std::move(config)});
      }
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    // The default board first: the figure the goals are set on.
    std::stable_partition(out.begin(), out.end(), [](const auto &b) { return b.name == "default"; });
    return out;
  }();
  return boards;
}

}  // namespace bench
