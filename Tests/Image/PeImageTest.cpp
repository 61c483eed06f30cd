// The loader on the shipped image: a sound parse and placement at a low address with its
// relocations applied and its sections protected, and a table of malformed copies of it, each
// refused with one line naming the fault.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Image/PeImage.h"
#include "ScratchDir.h"

namespace {

using sim::image::PeError;
using sim::image::PeImage;

// Exercises the PE loader on the bytes of the shipped image. Small helpers find header fields by
// offset and patch them, so each malformed case is one edit to a fresh copy, and ParsePe must
// refuse it with a one-line message. The sound image is then parsed, placed in a mapping below 4
// GiB, compared with the file contents and checked for page permissions. Parsing comes before
// placement, and PlacePe takes both the parsed image and the same file bytes.
std::vector<uint8_t> ShippedImage() {
  std::ifstream in(EDID_IMAGE, std::ios::binary);
  EXPECT_TRUE(in) << "no image at " << EDID_IMAGE;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies through memcpy since header offsets need not be aligned for a uint32_t. There is no
// bounds check: off + 4 must lie within f.
uint32_t Get32(const std::vector<uint8_t> &f, size_t off) {
  uint32_t v;
  std::memcpy(&v, f.data() + off, 4);
  return v;
}
// Patches in place and never grows the vector, so the field must already exist in the file.
void Put16(std::vector<uint8_t> &f, size_t off, uint16_t v) { std::memcpy(f.data() + off, &v, 2); }
void Put32(std::vector<uint8_t> &f, size_t off, uint32_t v) { std::memcpy(f.data() + off, &v, 4); }

// Where the headers of the file lie, found the way a loader finds them.
struct Layout {
  size_t pe, coff, opt, sections;
  // The data directories start 112 bytes into a PE32+ optional header, 8 bytes each (RVA, then
  // size). Sixteen of them end at 112 + 128 = 240, the header size the truncation case expects.
  size_t Directory(int index) const { return opt + 112 + 8 * index; }
  // Steps through the 40-byte section headers until the name matches. The named section must
  // exist, as nothing else ends the loop. Comparing 8 bytes at most suits names that fill the
  // field without a terminator.
  size_t Section(const std::vector<uint8_t> &f, const char *name) const {
    for (size_t h = sections;; h += 40)
      if (std::strncmp(reinterpret_cast<const char *>(f.data() + h), name, 8) == 0) return h;
  }
};
// Follows the offset at 0x3C to the signature, then skips 4 signature bytes and the 20-byte COFF
// header. The section table's place comes from SizeOfOptionalHeader, at COFF offset 16, not from a
// fixed 240. Expects a sound file, so callers run it before mutating.
Layout Find(const std::vector<uint8_t> &f) {
  Layout l;
  l.pe = Get32(f, 0x3C);
  l.coff = l.pe + 4;
  l.opt = l.coff + 20;
  uint16_t optional_size;
  std::memcpy(&optional_size, f.data() + l.coff + 16, 2);
  l.sections = l.opt + optional_size;
  return l;
}

// File offset of the first base relocation block (the .reloc section's raw data).
size_t RelocBlock(const std::vector<uint8_t> &f) {
  const Layout l = Find(f);
  // Offset 20 in a section header is PointerToRawData, a file offset and not an RVA.
  return Get32(f, l.Section(f, ".reloc") + 20);
}

struct Malformed {
  const char *name;
  // May patch or shorten the copy; the Layout it receives was taken before the change.
  std::function<void(std::vector<uint8_t> &, const Layout &)> mutate;
  std::string expected;  // a part of the message
};

std::string Hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Expected messages are built from the good image's own offsets and size, so the table keeps
// fitting when the driver is rebuilt with a different layout.
std::vector<Malformed> Cases() {
  const std::vector<uint8_t> good = ShippedImage();
  const Layout l = Find(good);
  // Each edit breaks one rule and leaves the rest intact. SizeOfImageShort, for example, sets the
  // size to the RVA of .reloc, which is still aligned but leaves that section outside.
  // SectionRawDataPastFile starts 0x200 bytes of data 0x100 before the end of the file, so half of
  // them are missing.
  return {
      {"TruncatedDosHeader", [](auto &f, auto &) { f.resize(0x20); },
       "truncated: DOS header needs 64 bytes at offset 0x0, the file has 32"},
      {"NotMz", [](auto &f, auto &) { f[0] = 'Z'; }, "DOS signature"},
      {"LfanewPastFile", [](auto &f, auto &) { Put32(f, 0x3C, 0x100000); }, "e_lfanew 0x100000"},
      {"NoPeSignature", [](auto &f, auto &l) { f[l.pe + 1] = 'X'; }, "no PE signature"},
      {"TruncatedOptionalHeader", [](auto &f, auto &l) { f.resize(l.opt + 100); },
       "truncated: PE optional header needs 240 bytes at offset " + Hex(l.opt) + ", the file has " +
           std::to_string(l.opt + 100)},
      {"MachineI386", [](auto &f, auto &l) { Put16(f, l.coff, 0x14C); }, "machine 0x14c is not AMD64"},
      {"RelocationsStripped", [](auto &f, auto &l) { Put16(f, l.coff + 18, 0x2023); }, "relocations stripped"},
      {"Pe32Magic", [](auto &f, auto &l) { Put16(f, l.opt, 0x10B); }, "magic 0x10b is not PE32+"},
      {"Application", [](auto &f, auto &l) { Put16(f, l.opt + 68, 10); },
       "subsystem 10 (EFI application) is not a driver image (11 or 12)"},
      {"TooManyDirectories", [](auto &f, auto &l) { Put32(f, l.opt + 108, 17); }, "NumberOfRvaAndSizes 17"},
      {"SectionAlignmentNotPowerOfTwo", [](auto &f, auto &l) { Put32(f, l.opt + 32, 0x3000); },
       "section alignment 0x3000 is not a power of two"},
      {"SizeOfImageUnaligned", [](auto &f, auto &l) { Put32(f, l.opt + 56, Get32(f, l.opt + 56) - 0x800); },
       "is not a nonzero multiple of the section alignment"},
      {"SizeOfImageShort", [](auto &f, auto &l) { Put32(f, l.opt + 56, Get32(f, l.Section(f, ".reloc") + 12)); },
       "section .reloc at RVA"},
      {"SectionRawDataPastFile",
       [](auto &f, auto &l) { Put32(f, l.Section(f, ".data") + 20, static_cast<uint32_t>(f.size()) - 0x100); },
       "section .data raw data " + Hex(good.size() - 0x100) + "+0x200 lies past the end of the file (" +
           Hex(good.size()) + " bytes)"},
      {"SectionsOverlap", [](auto &f, auto &l) { Put32(f, l.Section(f, ".rdata") + 12, 0x2000); },
       "section .rdata at RVA 0x2000 overlaps"},
      {"EntryInData", [](auto &f, auto &l) { Put32(f, l.opt + 16, Get32(f, l.Section(f, ".rdata") + 12)); },
       "is not inside a code section"},
      {"Imports",
       [](auto &f, auto &l) {
         // RVA and size are both set because the expected message quotes both.
         Put32(f, l.Directory(1), 0x5000);
         Put32(f, l.Directory(1) + 4, 0x28);
       },
       "imports present (import directory RVA 0x5000, size 0x28)"},
      {"Tls", [](auto &f, auto &l) { Put32(f, l.Directory(9), 0x5000); }, "TLS directory present"},
      {"WritableCode",
       [](auto &f, auto &l) { Put32(f, l.Section(f, ".text") + 36, Get32(f, l.Section(f, ".text") + 36) | 0x80000000); },
       "section .text is both writable and executable"},
      {"RelocationType3", [](auto &f, auto &) { Put16(f, RelocBlock(f) + 8, 0x3000); },
       "base relocation block at RVA " + Hex(Get32(good, RelocBlock(good))) + ", entry 0: type 3 not supported"},
      {"RelocationOutsideImage", [](auto &f, auto &l) { Put32(f, RelocBlock(f), Get32(f, l.opt + 56)); },
       "entry 0: DIR64 at RVA"},
      {"RelocationBlockSizeOdd", [](auto &f, auto &) { Put32(f, RelocBlock(f) + 4, 9); },
       "size 0x9 is not an even 8.."},
  };
}

TEST(PeImage, RejectsMalformedImagesWithOneLine) {
  // The untouched image must parse first; otherwise every case below could be refused for a reason
  // unrelated to its edit.
  ASSERT_NO_THROW(sim::image::ParsePe(ShippedImage()));
  for (const Malformed &c : Cases()) {
    std::vector<uint8_t> f = ShippedImage();
    // The layout is found on the fresh copy, since the mutation may damage the very fields Find
    // reads.
    c.mutate(f, Find(f));
    try {
      sim::image::ParsePe(f);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const PeError &e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.expected), std::string::npos) << c.name << ": " << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(PeImage, ParsesTheShippedImage) {
  const PeImage image = sim::image::ParsePe(ShippedImage());
  EXPECT_EQ(image.machine, 0x8664);
  EXPECT_EQ(image.subsystem, 11);
  EXPECT_EQ(image.section_alignment, 0x1000u);
  ASSERT_GE(image.sections.size(), 3u);
  EXPECT_EQ(image.sections[0].name, ".text");
  EXPECT_TRUE(image.sections[0].Executable());
  EXPECT_NE(image.reloc_size, 0u);
}

// An mmap'd range below 4 GiB, as the simulated memory hands one out.
class LowMapping {
 public:
  // Tries 0x40000000, 0x50000000 and so on up to 0xE0000000 and keeps the first address that is
  // free. If none is, base_ stays null and Base() returns 0, which callers must check.
  explicit LowMapping(size_t size) : size_(size) {
    for (uint64_t at = 0x40000000; at < 0xF0000000 && base_ == nullptr; at += 0x10000000) {
      void *p = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      // Kernels that don't know MAP_FIXED_NOREPLACE treat the address as a hint and may map
      // elsewhere; such a mapping is given back and the search goes on.
      if (p == reinterpret_cast<void *>(at)) base_ = p;
      else if (p != MAP_FAILED) munmap(p, size);
    }
  }
  ~LowMapping() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  uint64_t Base() const { return reinterpret_cast<uint64_t>(base_); }

 private:
  void *base_ = nullptr;
  size_t size_;
};

// "r-xp" for the mapping holding address, from /proc/self/maps.
std::string Permissions(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t lo, hi;
    char perms[5] = {};
    // Each range excludes its end address, so a page boundary belongs to the mapping that starts
    // there. The %4s leaves room in perms for the terminator.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && address >= lo && address < hi) return perms;
  }
  return "unmapped";
}

TEST(PeImage, PlacesRelocatesAndProtectsTheShippedImage) {
  const std::vector<uint8_t> file = ShippedImage();
  const PeImage image = sim::image::ParsePe(file);
  LowMapping memory(image.size_of_image);
  ASSERT_NE(memory.Base(), 0u) << "no free range below 4 GiB";
  const uint64_t base = memory.Base();

  const sim::image::PlacedPe placed = sim::image::PlacePe(image, file, base);
  EXPECT_EQ(placed.entry, base + image.entry_rva);
  EXPECT_EQ(placed.size, image.size_of_image);
  EXPECT_GE(placed.relocations_applied, 1u);
  EXPECT_GE(placed.relocation_blocks, 1u);

  // The first DIR64 slot: in the file it points into the image at its preferred base, placed it
  // points into the placed image at the same offset.
  const size_t block = RelocBlock(file);
  // A relocation block opens with its page RVA and its size, 4 bytes each, so the first 16-bit
  // entry sits at offset 8.
  const uint32_t page = Get32(file, block);
  uint16_t entry;
  std::memcpy(&entry, file.data() + block + 8, 2);
  ASSERT_EQ(entry >> 12, 10) << "first relocation is not DIR64";
  // An entry holds the type in its top 4 bits and the page offset in the low 12: entry 0xA123 on
  // page 0x3000 is a DIR64 slot at RVA 0x3123.
  const uint32_t slot_rva = page + (entry & 0xFFF);
  uint64_t linked, relocated;
  const sim::image::PeSection *holder = nullptr;
  for (const auto &s : image.sections)
    if (slot_rva >= s.rva && slot_rva < s.rva + s.virtual_size) holder = &s;
  ASSERT_NE(holder, nullptr);
  // The file is laid out by raw offsets and the placed image by RVAs, so the slot's RVA is
  // translated through the section that holds it.
  std::memcpy(&linked, file.data() + holder->raw_offset + (slot_rva - holder->rva), 8);
  std::memcpy(&relocated, reinterpret_cast<const void *>(base + slot_rva), 8);
  // Compares offsets within the image: with a preferred base of 0x180000000, a linked 0x180003010
  // placed at 0x40000000 must read 0x40003010, and both sides give 0x3010.
  EXPECT_EQ(relocated - base, linked - image.preferred_base);
  EXPECT_GE(relocated, base);
  EXPECT_LT(relocated, base + image.size_of_image);
  // Code is copied unchanged.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(placed.entry),
                        file.data() + image.sections[0].raw_offset + (image.entry_rva - image.sections[0].rva), 16),
            0);

  sim::image::ProtectPe(image, base);
  EXPECT_EQ(Permissions(base), "r--p");
  for (const auto &s : image.sections) {
    // Executable is tested first; a section that is writable as well never gets this far, since
    // ParsePe refuses it.
    const std::string expected = s.Executable() ? "r-xp" : s.Writable() ? "rw-p" : "r--p";
    EXPECT_EQ(Permissions(base + s.rva), expected) << s.name;
  }
  sim::image::UnprotectPe(image, base);
  EXPECT_EQ(Permissions(base + image.sections[0].rva), "rw-p");
}

TEST(PeImage, RefusedRelocationsLeaveTheRangeUntouched) {
  const std::vector<uint8_t> good = ShippedImage();
  // The headers come from the good file because ParsePe itself refuses the type 3 entry; this way
  // the bad bytes reach PlacePe and its own check is tested.
  const PeImage image = sim::image::ParsePe(good);
  std::vector<uint8_t> bad = good;
  Put16(bad, RelocBlock(bad) + 8, 0x3000);
  LowMapping memory(image.size_of_image);
  ASSERT_NE(memory.Base(), 0u);
  // A nonzero fill also reveals a range that was merely cleared before the refusal.
  std::memset(reinterpret_cast<void *>(memory.Base()), 0xAA, image.size_of_image);
  EXPECT_THROW(sim::image::PlacePe(image, bad, memory.Base()), PeError);
  const auto *bytes = reinterpret_cast<const uint8_t *>(memory.Base());
  EXPECT_TRUE(std::all_of(bytes, bytes + image.size_of_image, [](uint8_t b) { return b == 0xAA; }));
}

TEST(PeImage, ReadNamesThePath) {
  const std::string path = (scratch::ScratchDir("pe-image") / "truncated.efi").string();
  {
    std::vector<uint8_t> f = ShippedImage();
    f.resize(0x100);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), f.size());
  }
  auto message = [](const std::string &p) {
    try {
      sim::image::ReadPe(p);
    } catch (const PeError &e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(path).rfind(path + ": truncated: ", 0), 0u) << message(path);
  EXPECT_EQ(message(::testing::TempDir()), ::testing::TempDir() + ": not a regular file");
  EXPECT_EQ(sim::image::ReadPe(EDID_IMAGE).image.entry_rva, sim::image::ParsePe(ShippedImage()).entry_rva);
}

}  // namespace
