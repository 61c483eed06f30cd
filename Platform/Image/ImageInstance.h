// One driver image loaded by the simulator: the PE32+ file placed in its slot of simulated
// memory, relocated and protected, its code registered with the trap engine (PUSHFQ and PAUSE
// sites rewritten) and its symbols with the trace, so addresses inside it read as in the host
// build.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Image/LinkerMap.h"
#include "Image/PeImage.h"
#include "Image/TrapEngine.h"

namespace sim::image {

// An image file and the linker map beside it, read and checked once (a fault walk or a
// benchmark boots the same file many times).
struct DriverImageFile {
  PeFile pe;
  LinkerMap map;
  std::string map_path;
};
// Throws PeError with a one-line message: a malformed image, or no readable map beside it.
DriverImageFile ReadDriverImage(const std::string &path);

class ImageInstance {
 public:
  // Places the image at base (page aligned, read+write, at least size_of_image bytes). Throws
  // PeError for a relocation the loader refuses, std::runtime_error when trapping cannot be set
  // up; nothing stays registered then.
  // A label names a further instance's symbols ("second:mSpiBar+0x0"), so two instances of one
  // image stay apart in the trace; the boot's own image has none.
  ImageInstance(const DriverImageFile &file, uint64_t base, std::string label = {});
  ~ImageInstance();
  ImageInstance(const ImageInstance &) = delete;
  ImageInstance &operator=(const ImageInstance &) = delete;

  const DriverImageFile &File() const { return file_; }
  const PlacedPe &Placed() const { return placed_; }
  uint64_t Base() const { return placed_.base; }
  uint64_t Size() const { return placed_.size; }
  uint64_t Entry() const { return placed_.entry; }
  RewriteCounts Rewrites() const { return rewrites_; }
  // The address of a symbol of the map, or nullopt.
  std::optional<uint64_t> Symbol(std::string_view name) const;
  // "Name+0x1C" for an address inside the image.
  std::optional<std::string> Describe(uint64_t address) const;

 private:
  const DriverImageFile &file_;
  std::string label_;
  PlacedPe placed_;
  RewriteCounts rewrites_;
  bool code_registered_ = false;
};

}  // namespace sim::image
