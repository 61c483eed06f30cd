// The loader's view of a PE32+ driver image: the checks a DXE core makes before it lets an image
// run (AMD64, PE32+, a boot service or runtime driver, no imports, no TLS), placement at a chosen
// base with every base relocation applied, and page protection by section.
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::image {

// A rejected image or map: one line, naming the problem (no trailing newline).
class PeError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

struct PeSection {
  std::string name;  // at most 8 characters, as in the section header
  uint32_t rva = 0, virtual_size = 0, raw_offset = 0, raw_size = 0, characteristics = 0;

  bool Executable() const;
  bool Writable() const;
};

// What ParsePe learned; the file bytes are not kept.
struct PeImage {
  uint16_t machine = 0, subsystem = 0, characteristics = 0;
  uint64_t preferred_base = 0;
  uint32_t size_of_image = 0, size_of_headers = 0, entry_rva = 0, section_alignment = 0,
           file_alignment = 0;
  std::vector<PeSection> sections;  // in header order, which is ascending RVA
  uint32_t reloc_rva = 0, reloc_size = 0;  // the base relocation directory
  uint32_t time_date_stamp = 0;
};

// PE subsystems of EFI images: an application is not a driver.
inline constexpr uint16_t kSubsystemApplication = 10;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemRuntimeDriver = 12;

// The most a driver image may take in memory, and the largest file ReadPe accepts.
inline constexpr uint32_t kMaxImageSize = 64u << 20;
inline constexpr uint64_t kMaxFileSize = 16u << 20;

// Validates everything that can be checked without placing the image, the base relocations
// included; throws PeError.
PeImage ParsePe(std::span<const uint8_t> file);

struct PlacedPe {
  uint64_t base = 0;
  uint32_t size = 0;
  uint64_t entry = 0;
  uint32_t relocations_applied = 0;  // DIR64 entries
  uint32_t relocation_blocks = 0;
};

// Copies headers and sections into [base, base + size_of_image) (memory mapped read+write by the
// caller; base page aligned) and applies the relocations for base - preferred_base. Every
// relocation block is checked before the first byte is written, so a rejected image leaves the
// range untouched; the range is zeroed first, so memory of an earlier image may be reused.
PlacedPe PlacePe(const PeImage &image, std::span<const uint8_t> file, uint64_t base);

// Headers read-only; each section by its characteristics (code read+execute, writable data
// read+write, the rest read-only; never write+execute). UnprotectPe gives the whole range back
// read+write so the caller can reuse the memory.
void ProtectPe(const PeImage &image, uint64_t base);
void UnprotectPe(const PeImage &image, uint64_t base);

// A driver image read from disk and parsed.
struct PeFile {
  std::string path;
  std::vector<uint8_t> bytes;
  PeImage image;
};

// Reads a regular file of at most kMaxFileSize bytes and parses it; errors read "PATH: message".
PeFile ReadPe(const std::string &path);

}  // namespace sim::image
