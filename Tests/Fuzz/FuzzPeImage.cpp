#include <sys/mman.h>

#include <cstring>
#include <memory>

#include "FuzzHarness.h"
#include "Image/PeImage.h"

namespace fuzz {

namespace {

// Images are placed only up to this size: larger ones add nothing but the time to zero them.
constexpr uint32_t kPlaceLimit = 1u << 20;

}  // namespace

int FuzzPeImage(const uint8_t *data, size_t size) {
  // The file in a heap block of exactly its size, so a read past its end is seen.
  std::unique_ptr<uint8_t[]> file(new uint8_t[size]);
  if (size != 0) std::memcpy(file.get(), data, size);
  const std::span<const uint8_t> bytes(file.get(), size);
  sim::image::PeImage image;
  try {
    image = sim::image::ParsePe(bytes);
  } catch (const sim::image::PeError &e) {
    return std::strchr(e.what(), '\n') != nullptr ? 1 : 0;
  } catch (...) {
    return 1;
  }
  if (image.size_of_image > kPlaceLimit) return 0;

  // Never executed: the placed image is only written and protected. A guard page after it shows
  // any write past SizeOfImage.
  const size_t span = image.size_of_image + 4096;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  mprotect(static_cast<uint8_t *>(p) + image.size_of_image, 4096, PROT_NONE);
  const uint64_t base = reinterpret_cast<uint64_t>(p);
  int verdict = 0;
  try {
    // A parse accepted the relocations, so placement must too.
    const sim::image::PlacedPe placed = sim::image::PlacePe(image, bytes, base);
    if (placed.entry < base || placed.entry >= base + image.size_of_image) verdict = 1;
    sim::image::ProtectPe(image, base);
    sim::image::UnprotectPe(image, base);
  } catch (...) {
    verdict = 1;
  }
  munmap(p, span);
  return verdict;
}

}  // namespace fuzz
