/*
 * Checks a PE32+ driver image, lays it out in memory at a chosen base and sets its page
 * protections. ReadPe loads a file and hands its bytes to ParsePe, which refuses whatever the
 * later steps cannot handle and fills in a PeImage. PlacePe then copies headers and sections to
 * the base and applies the base relocations, so that memory must already be mapped and writable.
 * ProtectPe comes after it, since it takes write access away from code and constants; UnprotectPe
 * gives write access back. Failures are thrown as PeError.
 */
#include "Image/PeImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace sim::image {

namespace {

// PE/COFF layout: offsets inside each header.
constexpr uint32_t kDosHeaderSize = 0x40;
// Where the DOS header holds the 32-bit file offset of the PE signature.
constexpr uint32_t kDosLfanew = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalFixedSize = 112;  // PE32+ optional header before the data directories
constexpr uint32_t kDataDirectories = 16;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint32_t kMaxSections = 96;
// Unit of mprotect, hence the least section alignment and the alignment asked of a load address.
constexpr uint32_t kPageSize = 4096;

// Indexes into the optional header's directory table, whose entries are 8 bytes: an RVA, then a
// size.
enum DataDirectory : uint32_t { kImportDir = 1, kBaseRelocDir = 5, kTlsDir = 9, kDelayImportDir = 13 };

constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

// A padding entry that fills up a relocation block; it patches nothing.
constexpr uint16_t kRelBasedAbsolute = 0;
// Adds the load delta to a 64-bit value.
constexpr uint16_t kRelBasedDir64 = 10;

// This and the two readers below do no bounds check, so the caller must have proved that the bytes
// exist. memcpy is used because header fields and relocation entries may sit at unaligned offsets.
uint16_t U16(std::span<const uint8_t> f, uint64_t off) {
  uint16_t v;
  std::memcpy(&v, f.data() + off, 2);
  return v;
}
uint32_t U32(std::span<const uint8_t> f, uint64_t off) {
  uint32_t v;
  std::memcpy(&v, f.data() + off, 4);
  return v;
}
uint64_t U64(std::span<const uint8_t> f, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, f.data() + off, 8);
  return v;
}

// Guards the readers above: call it before reading a header. A range that ends exactly at the end
// of the file passes.
void NeedBytes(std::span<const uint8_t> f, const char *what, uint64_t size, uint64_t off) {
  if (off + size > f.size())
    throw PeError(fmt::format("truncated: {} needs {} bytes at offset {:#x}, the file has {}", what, size, off,
                              f.size()));
}

// A power of two shares no bit with the number below it: 0x1000 & 0xFFF is 0. Zero is refused,
// which also keeps later remainders by the alignment from dividing by zero.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// AlignUp(0x47ab, 0x1000) is 0x5000, and 0x5000 stays as it is. The alignment must not be zero.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The section's extent in memory: VirtualSize, or SizeOfRawData when a linker left it zero.
uint32_t MemorySize(const PeSection &s) { return s.virtual_size != 0 ? s.virtual_size : s.raw_size; }

// The bytes [rva, rva + size) as the file holds them, or an empty span when they are not file data
// of one section (zero fill, headers, past the image).
std::span<const uint8_t> FileBytesAt(const PeImage &image, std::span<const uint8_t> file, uint32_t rva,
                                     uint32_t size) {
  // Raw data beyond the memory size is not part of the loaded section, so the smaller of the two
  // sizes counts: memory 0x1234 with raw 0x1400 offers 0x1234 bytes.
  for (const PeSection &s : image.sections) {
    const uint64_t in_file = std::min(s.raw_size, MemorySize(s));
    if (rva >= s.rva && uint64_t{rva} + size <= s.rva + in_file) {
      const uint64_t off = uint64_t{s.raw_offset} + (rva - s.rva);
      if (off + size > file.size()) return {};
      return file.subspan(off, size);
    }
  }
  return {};
}

struct Relocations {
  uint32_t dir64 = 0;
  uint32_t blocks = 0;
};

// Walks the base relocation directory; calls apply(target_rva) for every DIR64 entry once all
// blocks proved sound (first pass checks, second pass applies).
template <typename Apply>
Relocations WalkRelocations(const PeImage &image, std::span<const uint8_t> file, Apply &&apply) {
  Relocations counts;
  // An image without a relocation directory is accepted and counts zero.
  if (image.reloc_size == 0) return counts;
  const std::span<const uint8_t> dir = FileBytesAt(image, file, image.reloc_rva, image.reloc_size);
  if (dir.empty())
    throw PeError(fmt::format("base relocation directory at RVA {:#x}+{:#x} is not file data of one section",
                              image.reloc_rva, image.reloc_size));
  for (int pass = 0; pass < 2; ++pass) {
    // Counts restart with each pass; otherwise every entry would be reported twice.
    counts = {};
    uint64_t at = 0;
    while (at < dir.size()) {
      if (dir.size() - at < 8)
        throw PeError(fmt::format("base relocation directory: {} stray bytes at offset {:#x} (a block header takes 8)",
                                  dir.size() - at, at));
      const uint32_t page = U32(dir, at);
      const uint32_t block_size = U32(dir, at + 4);
      // A size below 8 would wrap the entry count, and a size of zero would also keep the loop
      // from advancing. The last test keeps the block within the directory.
      if (block_size < 8 || block_size % 2 != 0 || block_size > dir.size() - at)
        throw PeError(fmt::format("base relocation block at RVA {:#x}: size {:#x} is not an even 8..{:#x}", page,
                                  block_size, dir.size() - at));
      // The size includes the 8-byte header: a block of 12 bytes holds two entries.
      const uint32_t entries = (block_size - 8) / 2;
      for (uint32_t i = 0; i < entries; ++i) {
        // The top four bits are the type and the low twelve the offset in the page: entry 0xA123
        // in page 0x2000 is type 10 at RVA 0x2123.
        const uint16_t entry = U16(dir, at + 8 + 2 * i);
        const uint16_t type = entry >> 12;
        const uint64_t target = uint64_t{page} + (entry & 0xFFF);
        // Skipped before the range check, so a padding entry's target does not matter.
        if (type == kRelBasedAbsolute) continue;
        if (type != kRelBasedDir64)
          throw PeError(fmt::format("base relocation block at RVA {:#x}, entry {}: type {} not supported", page, i,
                                    type));
        // All eight bytes of the slot must be inside: in an image of 0x6000 bytes the last valid
        // target is 0x5FF8.
        if (target + 8 > image.size_of_image)
          throw PeError(fmt::format(
              "base relocation block at RVA {:#x}, entry {}: DIR64 at RVA {:#x} lies outside the image ({:#x} bytes)",
              page, i, target, image.size_of_image));
        if (pass == 1) apply(static_cast<uint32_t>(target));
        ++counts.dir64;
      }
      ++counts.blocks;
      at += block_size;
    }
  }
  return counts;
}

std::string SectionName(std::span<const uint8_t> f, uint64_t off) {
  // The field is 8 bytes and has no terminator when the name fills it, so a string of fixed length
  // is built first and then cut at the first zero. Unprintable characters become '?' because the
  // name goes into error messages.
  std::string name(reinterpret_cast<const char *>(f.data() + off), 8);
  name.resize(std::strlen(name.c_str()));
  for (char &c : name)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return name;
}

int Protection(const PeSection &s) {
  // Executable wins over writable. No write access is lost by that, as ParsePe refuses sections
  // that are both.
  if (s.Executable()) return PROT_READ | PROT_EXEC;
  if (s.Writable()) return PROT_READ | PROT_WRITE;
  return PROT_READ;
}

void Mprotect(uint64_t address, uint64_t size, int prot) {
  if (size == 0) return;
  if (mprotect(reinterpret_cast<void *>(address), size, prot) != 0)
    throw PeError(fmt::format("mprotect {:#x}+{:#x}: {}", address, size, std::strerror(errno)));
}

}  // namespace

// Either flag is enough, so a section marked just as code is mapped executable too.
bool PeSection::Executable() const { return (characteristics & (kScnMemExecute | kScnCntCode)) != 0; }
bool PeSection::Writable() const { return (characteristics & kScnMemWrite) != 0; }

// The checks build on one another: sizes are proved before the fields behind them are read, and
// alignments before they are used as divisors.
PeImage ParsePe(std::span<const uint8_t> f) {
  NeedBytes(f, "DOS header", kDosHeaderSize, 0);
  if (f[0] != 'M' || f[1] != 'Z')
    throw PeError(fmt::format("not a PE image: DOS signature {:02x} {:02x}, not 'MZ'", f[0], f[1]));
  // Held in 64 bits so that adding to a large file offset cannot wrap.
  const uint64_t pe = U32(f, kDosLfanew);
  if (pe < kDosHeaderSize || pe + 4 > f.size())
    throw PeError(fmt::format("e_lfanew {:#x} lies outside the file ({:#x} bytes) or inside the DOS header", pe,
                              f.size()));
  if (std::memcmp(f.data() + pe, "PE\0\0", 4) != 0)
    throw PeError(fmt::format("no PE signature at e_lfanew {:#x}", pe));
  const uint64_t coff = pe + 4;
  NeedBytes(f, "COFF file header", kCoffHeaderSize, coff);

  PeImage image;
  image.machine = U16(f, coff);
  const uint16_t sections = U16(f, coff + 2);
  image.time_date_stamp = U32(f, coff + 4);
  const uint16_t optional_size = U16(f, coff + 16);
  image.characteristics = U16(f, coff + 18);
  if (image.machine != kMachineAmd64)
    throw PeError(fmt::format("machine {:#x} is not AMD64 (0x8664)", image.machine));
  // The firmware places a driver wherever it has memory; one that cannot move cannot load.
  if ((image.characteristics & kFileRelocsStripped) != 0)
    throw PeError(fmt::format("relocations stripped (file characteristics {:#06x}): a driver image must be relocatable",
                              image.characteristics));
  if (sections == 0 || sections > kMaxSections)
    throw PeError(fmt::format("{} sections (1 to {} expected)", sections, kMaxSections));
  // With at least 112 bytes declared, and those bytes proved present below, the fixed fields can
  // be read without further checks.
  if (optional_size < kOptionalFixedSize)
    throw PeError(fmt::format("SizeOfOptionalHeader {} is below the {} bytes of a PE32+ optional header",
                              optional_size, kOptionalFixedSize));

  const uint64_t opt = coff + kCoffHeaderSize;
  NeedBytes(f, "PE optional header", optional_size, opt);
  const uint16_t magic = U16(f, opt);
  if (magic != kMagicPe32Plus) throw PeError(fmt::format("optional header magic {:#x} is not PE32+ (0x20b)", magic));
  image.entry_rva = U32(f, opt + 16);
  image.preferred_base = U64(f, opt + 24);
  image.section_alignment = U32(f, opt + 32);
  image.file_alignment = U32(f, opt + 36);
  image.size_of_image = U32(f, opt + 56);
  image.size_of_headers = U32(f, opt + 60);
  image.subsystem = U16(f, opt + 68);
  const uint32_t directories = U32(f, opt + 108);
  // The count is tested first, so the product stays small: 16 directories need 112 + 128 = 240
  // bytes.
  if (directories > kDataDirectories || kOptionalFixedSize + 8 * directories > optional_size)
    throw PeError(fmt::format("NumberOfRvaAndSizes {} does not fit SizeOfOptionalHeader {} (at most {})",
                              directories, optional_size, kDataDirectories));
  auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
    // A directory beyond the declared count reads as absent, the same as an entry of two zeros.
    if (index >= directories) return {0, 0};
    return {U32(f, opt + kOptionalFixedSize + 8 * index), U32(f, opt + kOptionalFixedSize + 8 * index + 4)};
  };

  if (image.subsystem == kSubsystemApplication)
    throw PeError("subsystem 10 (EFI application) is not a driver image (11 or 12)");
  if (image.subsystem != kSubsystemBootServiceDriver && image.subsystem != kSubsystemRuntimeDriver)
    throw PeError(fmt::format("subsystem {} is not a driver image (11 or 12)", image.subsystem));
  if (image.preferred_base % kPageSize != 0)
    throw PeError(fmt::format("ImageBase {:#x} is not page aligned", image.preferred_base));
  if (!PowerOfTwo(image.file_alignment))
    throw PeError(fmt::format("file alignment {:#x} is not a power of two", image.file_alignment));
  if (!PowerOfTwo(image.section_alignment) || image.section_alignment < image.file_alignment)
    throw PeError(fmt::format("section alignment {:#x} is not a power of two at least the file alignment {:#x}",
                              image.section_alignment, image.file_alignment));
  // Sections are protected page by page.
  if (image.section_alignment < kPageSize)
    throw PeError(fmt::format("section alignment {:#x} is below the 4 KiB page", image.section_alignment));
  if (image.size_of_image == 0 || image.size_of_image % image.section_alignment != 0)
    throw PeError(fmt::format("SizeOfImage {:#x} is not a nonzero multiple of the section alignment {:#x}",
                              image.size_of_image, image.section_alignment));
  // Bounds the memory PlacePe clears and fills.
  if (image.size_of_image > kMaxImageSize)
    throw PeError(fmt::format("SizeOfImage {:#x} exceeds the {} MiB a driver image may take", image.size_of_image,
                              kMaxImageSize >> 20));

  // The section table starts after the declared optional header size, which may be more than the
  // directories take up.
  const uint64_t table = opt + optional_size;
  NeedBytes(f, "section table", uint64_t{sections} * kSectionHeaderSize, table);
  const uint64_t headers_end = table + uint64_t{sections} * kSectionHeaderSize;
  // PlacePe copies SizeOfHeaders bytes from the file, so the file must have that many.
  if (image.size_of_headers < headers_end || image.size_of_headers > f.size())
    throw PeError(fmt::format("SizeOfHeaders {:#x} does not cover the headers ({:#x} bytes) within the file ({:#x})",
                              image.size_of_headers, headers_end, f.size()));

  // The first section must start past the headers, rounded up: headers of 0x400 bytes with
  // alignment 0x1000 put it at 0x1000 or higher.
  uint64_t previous_end = AlignUp(image.size_of_headers, image.section_alignment);
  for (uint32_t i = 0; i < sections; ++i) {
    const uint64_t h = table + uint64_t{i} * kSectionHeaderSize;
    PeSection s;
    s.name = SectionName(f, h);
    s.virtual_size = U32(f, h + 8);
    s.rva = U32(f, h + 12);
    s.raw_size = U32(f, h + 16);
    s.raw_offset = U32(f, h + 20);
    s.characteristics = U32(f, h + 36);
    const uint64_t memory = MemorySize(s);
    if (s.rva % image.section_alignment != 0)
      throw PeError(fmt::format("section {} at RVA {:#x} is not aligned to {:#x}", s.name, s.rva,
                                image.section_alignment));
    // Besides overlap, this demands that the table lists sections by ascending RVA.
    if (s.rva < previous_end)
      throw PeError(fmt::format("section {} at RVA {:#x} overlaps the headers or the section before it (ends {:#x})",
                                s.name, s.rva, previous_end));
    if (s.rva + memory > image.size_of_image)
      throw PeError(fmt::format("section {} at RVA {:#x}+{:#x} lies past SizeOfImage {:#x}", s.name, s.rva, memory,
                                image.size_of_image));
    if (s.raw_size != 0 && uint64_t{s.raw_offset} + s.raw_size > f.size())
      throw PeError(fmt::format("section {} raw data {:#x}+{:#x} lies past the end of the file ({:#x} bytes)", s.name,
                                s.raw_offset, s.raw_size, f.size()));
    if (s.Executable() && s.Writable())
      throw PeError(fmt::format("section {} is both writable and executable", s.name));
    // A section at 0x1000 with 0x37ab bytes ends at 0x47ab, so the next may start at 0x5000. The
    // rounding keeps two sections off the same page, where their protections would clash.
    previous_end = AlignUp(s.rva + memory, image.section_alignment);
    image.sections.push_back(std::move(s));
  }

  bool entry_in_code = false;
  // The entry may lie in any executable section, not just the first.
  for (const PeSection &s : image.sections)
    entry_in_code |= s.Executable() && image.entry_rva >= s.rva && image.entry_rva < s.rva + MemorySize(s);
  if (!entry_in_code)
    throw PeError(fmt::format("entry point RVA {:#x} is not inside a code section", image.entry_rva));

  // A nonzero RVA or size alone already counts as present; the same holds for the two directories
  // below.
  if (const auto [rva, size] = directory(kImportDir); rva != 0 || size != 0)
    throw PeError(fmt::format("imports present (import directory RVA {:#x}, size {:#x})", rva, size));
  if (const auto [rva, size] = directory(kDelayImportDir); rva != 0 || size != 0)
    throw PeError(fmt::format("delay-load imports present (directory RVA {:#x}, size {:#x})", rva, size));
  if (const auto [rva, size] = directory(kTlsDir); rva != 0 || size != 0)
    throw PeError(fmt::format("TLS directory present (RVA {:#x}, size {:#x})", rva, size));

  std::tie(image.reloc_rva, image.reloc_size) = directory(kBaseRelocDir);
  if (image.reloc_size == 0 && image.reloc_rva != 0)
    throw PeError(fmt::format("base relocation directory at RVA {:#x} has size 0", image.reloc_rva));
  // Runs after the sections are stored, because the walk finds the directory's bytes through them.
  // The empty callback makes it a pure check.
  WalkRelocations(image, f, [](uint32_t) {});
  return image;
}

PlacedPe PlacePe(const PeImage &image, std::span<const uint8_t> file, uint64_t base) {
  if (base % kPageSize != 0) throw PeError(fmt::format("load address {:#x} is not page aligned", base));
  // Image and file arrive as separate arguments, so the sizes that the copies below rely on are
  // checked against this file again.
  if (image.size_of_headers > file.size())
    throw PeError(fmt::format("SizeOfHeaders {:#x} lies past the end of the file ({:#x} bytes)",
                              image.size_of_headers, file.size()));
  for (const PeSection &s : image.sections)
    if (const uint32_t in_file = std::min(s.raw_size, MemorySize(s));
        (in_file != 0 && uint64_t{s.raw_offset} + in_file > file.size()) ||
        uint64_t{s.rva} + MemorySize(s) > image.size_of_image)
      throw PeError(fmt::format("section {} does not fit this file and image", s.name));
  if (base != image.preferred_base && (image.characteristics & kFileRelocsStripped) != 0)
    throw PeError(fmt::format("relocations stripped: the image runs only at {:#x}, not {:#x}", image.preferred_base,
                              base));
  // Check every block before the first write.
  WalkRelocations(image, file, [](uint32_t) {});

  auto *memory = reinterpret_cast<uint8_t *>(base);
  // Must precede the copies: it provides the zeros for gaps between sections and for the part of a
  // section that the file does not hold.
  std::memset(memory, 0, image.size_of_image);
  std::memcpy(memory, file.data(), image.size_of_headers);
  for (const PeSection &s : image.sections) {
    const uint32_t in_file = std::min(s.raw_size, MemorySize(s));
    if (in_file != 0) std::memcpy(memory + s.rva, file.data() + s.raw_offset, in_file);
  }
  // Unsigned wraparound handles a base below the preferred one: from 0x180000000 to 0x140000000
  // the delta is 0xFFFFFFFFC0000000, and a slot of 0x1800044a0 becomes 0x1400044a0.
  const uint64_t delta = base - image.preferred_base;
  // The walk reads the directory from the file, not from the memory being patched, so the writes
  // cannot change the entries still to come. A second PlacePe starts again from the file's values,
  // so deltas do not add up.
  const Relocations counts = WalkRelocations(image, file, [&](uint32_t rva) {
    uint64_t slot;
    std::memcpy(&slot, memory + rva, 8);
    slot += delta;
    std::memcpy(memory + rva, &slot, 8);
  });

  PlacedPe placed;
  placed.base = base;
  placed.size = image.size_of_image;
  placed.entry = base + image.entry_rva;
  placed.relocations_applied = counts.dir64;
  placed.relocation_blocks = counts.blocks;
  return placed;
}

void ProtectPe(const PeImage &image, uint64_t base) {
  // Makes the headers and gaps read-only first; the sections then get their own access. In the
  // opposite order this call would undo theirs.
  Mprotect(base, image.size_of_image, PROT_READ);
  for (const PeSection &s : image.sections)
    Mprotect(base + s.rva, AlignUp(MemorySize(s), kPageSize), Protection(s));
}

// Takes execute access away as well, so no code in the image can run until ProtectPe is called
// again.
void UnprotectPe(const PeImage &image, uint64_t base) { Mprotect(base, image.size_of_image, PROT_READ | PROT_WRITE); }

PeFile ReadPe(const std::string &path) {
  auto fail = [&](const std::string &message) { return PeError(fmt::format("{}: {}", path, message)); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw fail(std::strerror(errno));
  // Closes the descriptor on every way out, including the throws below.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that is read.
  if (fstat(fd, &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize)
    throw fail(fmt::format("{} bytes is larger than the {} MiB an image may have", st.st_size, kMaxFileSize >> 20));

  PeFile out;
  out.path = path;
  out.bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return less than asked for, so it continues from got. A signal merely repeats the
  // call, and end of file stops the loop early if the file shrank meanwhile.
  while (got < out.bytes.size()) {
    const ssize_t n = read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread tail, so that ParsePe sees just the bytes that arrived.
  out.bytes.resize(got);
  try {
    out.image = ParsePe(out.bytes);
  } catch (const PeError &e) {
    // ParsePe does not know the path, so its message is thrown again with the path in front.
    throw fail(e.what());
  }
  return out;
}

}  // namespace sim::image
