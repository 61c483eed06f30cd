// The shipped boards as image mode sees them: which image runs each, and which need image mode.
#pragma once
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Board/BoardFile.h"

namespace imagemode {

namespace fs = std::filesystem;

struct ImageBoard {
  std::string name;   // file stem
  std::string path;   // the board file
  std::string image;  // the image that runs it: the configuration's, or the board's own
  bool image_only = false;  // its scenario loads a further image: host mode refuses it
};

inline std::string ConfigurationImage() { return fmt::format("{}/EdidOverrideDxe.efi", EDID_IMAGE_DIR); }

// A board with an [edid] record runs the image built with that record; the others run the
// configuration's image, whose board source has none, exactly as the host build does on them.
inline std::vector<ImageBoard> ShippedImageBoards() {
  std::vector<ImageBoard> out;
  for (const auto &entry : fs::directory_iterator(EDID_BOARDS_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    const sim::BoardConfig board = sim::ReadBoardFile(entry.path());
    ImageBoard b;
    b.name = entry.path().stem().string();
    b.path = entry.path().string();
    b.image = board.edid ? fmt::format("{}/EdidOverrideDxe-{}.efi", EDID_IMAGE_DIR, b.name) : ConfigurationImage();
    for (const auto &step : board.scenario) b.image_only = b.image_only || step.action == "load-image";
    out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const ImageBoard &a, const ImageBoard &b) { return a.name < b.name; });
  return out;
}

}  // namespace imagemode
