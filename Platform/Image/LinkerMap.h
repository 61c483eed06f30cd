// The linker map lld-link writes beside the image: symbol names by RVA, so an address inside the
// image reads as "mSpiBar+0x0". Names lose their MSVC decoration ("?mSpiBar@@3_KA" is mSpiBar,
// "?Name@Scope@@..." is Scope::Name); special names ("??0", "??_C" and the like) stay decorated.
// Absolute symbols (section 0000, such as __ImageBase) are left out: they have no place in the
// image and would only shadow real symbols.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Image/PeImage.h"

namespace sim::image {

struct MapSymbol {
  std::string name;  // decoration stripped
  uint32_t rva = 0;
};

class LinkerMap {
 public:
  // Throws PeError ("SOURCE:LINE: message") on a malformed map.
  static LinkerMap Parse(std::string_view text, std::string_view source_name);
  // Reads a regular file; errors read "PATH: message".
  static LinkerMap Read(const std::string &path);

  std::optional<uint32_t> Rva(std::string_view name) const;
  // The symbol at or below rva within the same section, with the offset from it; nullopt outside
  // every section of the map (padding between sections included) or below the section's first
  // symbol.
  std::optional<std::pair<const MapSymbol *, uint32_t>> Lookup(uint32_t rva) const;
  // "mSpiBar+0x0", or nullopt as for Lookup.
  std::optional<std::string> Describe(uint32_t rva) const;
  std::optional<uint32_t> EntryRva() const { return entry_rva_; }
  uint64_t PreferredBase() const { return preferred_base_; }
  const std::vector<MapSymbol> &Symbols() const { return symbols_; }  // sorted by rva

 private:
  struct Range {
    uint32_t begin, end;  // RVAs, end exclusive
  };
  std::vector<MapSymbol> symbols_;
  std::vector<Range> sections_;  // one per section number, sorted, not overlapping
  std::optional<uint32_t> entry_rva_;
  uint64_t preferred_base_ = 0;
};

// "Scope::Name" for "?Name@Scope@@...", the name itself when it is not decorated, and the
// decorated name unchanged when it is a special one.
std::string UndecorateSymbol(std::string_view decorated);

// The map's path for an image path: same folder, ".efi" replaced by ".map" (appended otherwise).
std::string MapPathFor(const std::string &image_path);

}  // namespace sim::image
