/*
 * Loads a driver image for simulation and undoes that when the instance ends. ReadDriverImage
 * pairs the PE file with its linker map; the ImageInstance constructor then places and protects
 * the image, registers its executable sections with the trap engine and publishes lookup callbacks
 * through driver_image. The instance and its callbacks refer to the DriverImageFile without
 * copying it, so the file must outlive the instance.
 */
#include "Image/ImageInstance.h"

#include <fmt/format.h>

#include "DriverLink/DriverImage.h"

namespace sim::image {

DriverImageFile ReadDriverImage(const std::string &path) {
  DriverImageFile f;
  f.pe = ReadPe(path);
  f.map_path = MapPathFor(path);
  try {
    f.map = LinkerMap::Read(f.map_path);
  } catch (const PeError &e) {
    throw PeError(fmt::format("{}: the linker map beside the image is needed to name its symbols: {}", path,
                              e.what()));
  }
  // A map without an entry point skips this check.
  if (f.map.EntryRva() && *f.map.EntryRva() != f.pe.image.entry_rva)
    throw PeError(fmt::format("{}: the linker map {} belongs to another build (entry point RVA 0x{:X}, the image's 0x{:X})",
                              path, f.map_path, *f.map.EntryRva(), f.pe.image.entry_rva));
  return f;
}

ImageInstance::ImageInstance(const DriverImageFile &file, uint64_t base, std::string label)
    : file_(file), label_(std::move(label)) {
  placed_ = PlacePe(file.pe.image, file.pe.bytes, base);
  ProtectPe(file.pe.image, base);
  // A constructor that throws never reaches the destructor, so the handler below undoes
  // registration and protection itself.
  try {
    for (const PeSection &s : file.pe.image.sections) {
      if (!s.Executable()) continue;
      // The size is rounded up to whole pages: 0x1234 becomes 0x2000. The callback uses Describe,
      // which needs placed_ to be set already.
      const RewriteCounts r = TrapEngine::AddGuestCode(
          base + s.rva, (uint64_t(s.virtual_size) + 0xFFF) & ~uint64_t(0xFFF),
          [this](uint64_t a) { return Describe(a).value_or(fmt::format("0x{:X}", a)); });
      rewrites_.pushf += r.pushf;
      rewrites_.pause += r.pause;
      rewrites_.popf += r.popf;
      code_registered_ = true;
    }
  } catch (...) {
    for (const PeSection &s : file.pe.image.sections)
      if (s.Executable()) TrapEngine::RemoveGuestCode(base + s.rva);
    UnprotectPe(file.pe.image, base);
    throw;
  }
  driver_image::LoadedImage entry;
  entry.base = base;
  entry.size = placed_.size;
  const PeImage &pe = file.pe.image;
  entry.contains_data = [base, &pe](uint64_t address, uint64_t length) {
    for (const PeSection &s : pe.sections) {
      if (!s.Writable()) continue;
      const uint64_t begin = base + s.rva, end = begin + s.virtual_size;
      // Comparing length with the room left avoids overflow in address + length; a range crossing
      // into another section is refused.
      if (address >= begin && address < end && length <= end - address) return true;
    }
    return false;
  };
  entry.symbolize = [this](uint64_t address) { return Describe(address); };
  entry.resolve = [this](std::string_view name) -> std::optional<uint64_t> {
    if (!label_.empty()) {
      // A labelled instance answers only to its own prefix: with label "second", "second:mSpiBar"
      // is looked up as "mSpiBar" and plain "mSpiBar" gives nullopt.
      if (!name.starts_with(label_ + ":")) return std::nullopt;
      name.remove_prefix(label_.size() + 1);
    }
    return Symbol(name);
  };
  driver_image::AddImage(std::move(entry));
}

ImageInstance::~ImageInstance() {
  // Goes first because the registered callbacks capture this instance.
  driver_image::RemoveImage(placed_.base);
  if (code_registered_)
    for (const PeSection &s : file_.pe.image.sections)
      if (s.Executable()) TrapEngine::RemoveGuestCode(placed_.base + s.rva);
  UnprotectPe(file_.pe.image, placed_.base);
}

std::optional<uint64_t> ImageInstance::Symbol(std::string_view name) const {
  if (auto rva = file_.map.Rva(name)) return placed_.base + *rva;
  return std::nullopt;
}

std::optional<std::string> ImageInstance::Describe(uint64_t address) const {
  // Testing the lower bound first keeps the subtraction from wrapping.
  if (address < placed_.base || address - placed_.base >= placed_.size) return std::nullopt;
  auto text = file_.map.Describe(static_cast<uint32_t>(address - placed_.base));
  if (text && !label_.empty()) *text = label_ + ":" + *text;
  return text;
}

}  // namespace sim::image
