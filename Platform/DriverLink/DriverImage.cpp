#include "DriverLink/DriverImage.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "DriverLink/ModuleState.h"

// The host driver's symbol names (generated from its archive; absent in executables without a
// driver).
extern "C" const char *const gSimDriverSymbolNames[] __attribute__((weak));
extern "C" const size_t gSimDriverSymbolCount __attribute__((weak));

namespace sim::driver_image {

namespace {

struct HostSymbol {
  uint64_t address;
  uint64_t size;
  std::string name;
};

// "_Z19OnDxeSmmReadyToLockPvS_" -> "OnDxeSmmReadyToLock"; a variable's plain name stays.
std::string PlainName(const char *mangled) {
  // A free function's name (_Z, or _ZL for internal linkage, then its length and its name, not
  // a template, no ABI tag) is read off directly; anything else goes to the demangler.
  const std::string_view m(mangled);
  size_t at = m.starts_with("_ZL") ? 3 : m.starts_with("_Z") ? 2 : std::string_view::npos;
  if (at != std::string_view::npos && at < m.size() && m[at] >= '1' && m[at] <= '9') {
    size_t length = 0;
    while (at < m.size() && m[at] >= '0' && m[at] <= '9' && length < 4096) length = length * 10 + size_t(m[at++] - '0');
    if (length <= m.size() - at && (at + length == m.size() || (m[at + length] != 'I' && m[at + length] != 'B')))
      return std::string(m.substr(at, length));
  }
  int status = 0;
  char *text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return mangled;
  std::string name(text);
  std::free(text);
  if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
  return name;
}

// A name's first eight bytes, zero past its end; `room` is what may be read from `name`.
uint64_t NameHead(const char *name, size_t room) {
  uint64_t head = 0;
  if (room >= 8)
    std::memcpy(&head, name, 8);  // one load
  else
    std::memcpy(&head, name, room);
  // The lowest zero byte ends the name (the usual test: exact for the first zero byte).
  const uint64_t zeros = (head - 0x0101010101010101ull) & ~head & 0x8080808080808080ull;
  if (zeros != 0) {
    const unsigned bytes = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;
    head = bytes == 0 ? 0 : head & (~0ull >> (64 - 8 * bytes));
  }
  return head;
}

// The driver's symbols in this executable, by address, read once from its ELF symbol table.
const std::vector<HostSymbol> &HostSymbols() {
  static const std::vector<HostSymbol> symbols = [] {
    std::vector<HostSymbol> out;
    if (&gSimDriverSymbolCount == nullptr || gSimDriverSymbolNames == nullptr) return out;
    // Every symbol of the executable passes here, and the C++ runtime linked in makes them
    // thousands: the first eight bytes of a name, through a bitmap of the driver's names'
    // beginnings, turn nearly all away before their length or a hash is taken.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(gSimDriverSymbolCount * 2);
    std::bitset<4096> beginnings;
    auto slot = [](uint64_t head) { return static_cast<size_t>((head * 0x9E3779B97F4A7C15ull) >> 52); };
    for (size_t i = 0; i < gSimDriverSymbolCount; ++i) {
      const std::string_view name = gSimDriverSymbolNames[i];
      wanted.insert(name);
      beginnings.set(slot(NameHead(name.data(), name.size() + 1)));
    }

    uint64_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
          *static_cast<uint64_t *>(data) = info->dlpi_addr;  // the first entry is the executable
          return 1;
        },
        &bias);

    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return out;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return out;
    const auto *file = static_cast<const uint8_t *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(file);
    const bool sane = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                      eh->e_shentsize == sizeof(Elf64_Shdr) &&
                      eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= length;
    if (sane) {
      const auto *sh = reinterpret_cast<const Elf64_Shdr *>(file + eh->e_shoff);
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr &strtab = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > length || strtab.sh_offset + strtab.sh_size > length) continue;
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(file + sh[i].sh_offset);
        const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
        const char *names = reinterpret_cast<const char *>(file + strtab.sh_offset);
        for (size_t k = 0; k < count; ++k) {
          const Elf64_Sym &s = syms[k];
          if (s.st_shndx == SHN_UNDEF || s.st_name >= strtab.sh_size) continue;
          const unsigned type = ELF64_ST_TYPE(s.st_info);
          if (type != STT_FUNC && type != STT_OBJECT) continue;
          const char *name = names + s.st_name;
          if (!beginnings.test(slot(NameHead(name, strtab.sh_size - s.st_name)))) continue;
          if (!wanted.contains(name)) continue;
          out.push_back({bias + s.st_value, s.st_size, PlainName(name)});
        }
      }
    }
    munmap(map, length);
    std::sort(out.begin(), out.end(), [](const HostSymbol &a, const HostSymbol &b) { return a.address < b.address; });
    return out;
  }();
  return symbols;
}

std::vector<LoadedImage> &Images() {
  static std::vector<LoadedImage> images;
  return images;
}

std::optional<std::string> HostSymbolize(uint64_t address) {
  const auto &symbols = HostSymbols();
  // Finds the first symbol above the address, then steps back one. With symbols at 0x1000 (size
  // 0x20) and 0x1040, address 0x101C steps back to the first and gives offset 0x1C, while 0x1030
  // falls in the gap and gives nullopt.
  auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                             [](uint64_t a, const HostSymbol &s) { return a < s.address; });
  if (it == symbols.begin()) return std::nullopt;
  --it;
  const uint64_t offset = address - it->address;
  // A symbol of size 0 still matches at its exact address.
  if (offset >= std::max<uint64_t>(it->size, 1)) return std::nullopt;
  return SymbolText(it->name, offset);
}

// "Name+0x1C" -> ("Name", 0x1C).
std::optional<std::pair<std::string_view, uint64_t>> SplitSymbolText(std::string_view text) {
  const size_t plus = text.rfind("+0x");
  if (plus == std::string_view::npos || plus == 0 || plus + 3 == text.size()) return std::nullopt;
  uint64_t offset = 0;
  for (char c : text.substr(plus + 3)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Checked before the shift: 0x0FFFFFFFFFFFFFFF can take another digit, but 0x1000000000000000
    // would lose its top one.
    if (digit < 0 || offset > (UINT64_MAX >> 4)) return std::nullopt;
    offset = offset << 4 | uint64_t(digit);
  }
  return std::make_pair(text.substr(0, plus), offset);
}

}  // namespace

std::string SymbolText(std::string_view name, uint64_t offset) { return fmt::format("{}+0x{:X}", name, offset); }

std::optional<std::string> Symbolize(uint64_t address) {
  // The image's answer is final: a nullopt from it does not lead on to the host symbols.
  if (const LoadedImage *image = FindImage(address)) return image->symbolize(address);
  // Addresses below 4 GiB belong to the simulated machine's memory, so host symbols are not
  // searched for them.
  if (address < 0x100000000ull) return std::nullopt;
  return HostSymbolize(address);
}

std::optional<uint64_t> Resolve(std::string_view text) {
  const auto parts = SplitSymbolText(text);
  if (!parts) return std::nullopt;
  const auto &[name, offset] = *parts;
  // A loaded image's names first: in image mode they are the driver that ran.
  for (const auto &image : Images())
    if (auto a = image.resolve(name)) return *a + offset;
  // Overloads share one plain name; the list is sorted by address, so the lowest one wins.
  for (const auto &s : HostSymbols())
    if (s.name == name) return s.address + offset;
  return std::nullopt;
}

bool ContainsData(uint64_t address, uint64_t length) {
  // The last byte, address + length - 1, must not wrap: length 1 at UINT64_MAX passes this test,
  // length 2 does not.
  if (length == 0 || address > UINT64_MAX - (length - 1)) return false;
  for (const auto &image : Images())
    if (address >= image.base && address - image.base < image.size) return image.contains_data(address, length);
  const auto *p = reinterpret_cast<const char *>(address);
  // The section is one contiguous range, so its first and last byte being inside proves the whole
  // span is.
  return module_state::Contains(p) && module_state::Contains(p + (length - 1));
}

void AddImage(LoadedImage image) { Images().push_back(std::move(image)); }

void RemoveImage(uint64_t base) {
  auto &images = Images();
  images.erase(std::remove_if(images.begin(), images.end(), [base](const LoadedImage &i) { return i.base == base; }),
               images.end());
}

// The pointer goes into the image list, so a later AddImage or RemoveImage can leave it dangling.
const LoadedImage *FindImage(uint64_t address) {
  for (const auto &image : Images())
    if (address >= image.base && address - image.base < image.size) return &image;
  return nullptr;
}

}  // namespace sim::driver_image
