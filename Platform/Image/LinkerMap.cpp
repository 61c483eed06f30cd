/*
 * Reads a linker map's text into a list of symbols by RVA and answers questions about addresses
 * from it. Read checks and loads the file and passes its text to Parse, which first gathers
 * section pieces and symbols line by line and, once the last line is read, works out where the
 * sections lie. Parse leaves both symbols_ and sections_ sorted by RVA, and Lookup's binary
 * searches depend on that order. Describe is a formatted Lookup. Malformed input ends in a PeError
 * that names the source.
 */
#include "Image/LinkerMap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>

namespace sim::image {

namespace {

// 16 MiB; Read compares the file size with this before it loads the text into memory.
constexpr uint64_t kMaxMapSize = 16u << 20;

// Splits at spaces, tabs and carriage returns, so CRLF maps parse like LF ones. The words are
// views into line and are valid only while its text lives; a blank line gives an empty vector.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Up to 16 digits fill a uint64_t exactly, so no accepted text can overflow. from_chars takes no
// "0x" prefix: it would stop at the x, and the end check then refuses the text.
std::optional<uint64_t> Hex(std::string_view text) {
  uint64_t v = 0;
  if (text.empty() || text.size() > 16) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0003:00000010" -> {3, 0x10}
std::optional<std::pair<uint32_t, uint32_t>> SectionOffset(std::string_view text) {
  // Four digits, a colon and eight digits make 13 characters, which also bounds both values so
  // that the casts to 32 bits lose nothing.
  if (text.size() != 13 || text[4] != ':') return std::nullopt;
  const auto section = Hex(text.substr(0, 4));
  const auto offset = Hex(text.substr(5));
  if (!section || !offset) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*section), static_cast<uint32_t>(*offset)};
}

}  // namespace

std::string UndecorateSymbol(std::string_view decorated) {
  // ?Name@Scope1@Scope2@@<type> is Scope2::Scope1::Name. Special names (??...), templates (?$),
  // back references (a digit) and anonymous namespaces (?A...) keep their decoration.
  if (decorated.size() < 2 || decorated[0] != '?' || decorated[1] == '?' || decorated[1] == '$')
    return std::string(decorated);
  std::vector<std::string_view> parts;
  size_t at = 1;
  while (true) {
    const size_t end = decorated.find('@', at);
    // No further '@', or an empty part, means the name does not have the plain scoped form, so it
    // goes back unchanged. "?foo@" ends here on the second round.
    if (end == std::string_view::npos || end == at) return std::string(decorated);
    const std::string_view part = decorated.substr(at, end - at);
    if (std::isdigit(static_cast<unsigned char>(part[0])) || part[0] == '?' || part[0] == '$')
      return std::string(decorated);
    parts.push_back(part);
    at = end + 1;
    // A second '@' directly after a part closes the qualified name; what follows is the type
    // encoding, which is dropped.
    if (at < decorated.size() && decorated[at] == '@') break;
  }
  std::string name;
  // Parts were collected innermost first, so walking backwards puts the outermost scope in front.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!name.empty()) name += "::";
    name += *it;
  }
  return name;
}

LinkerMap LinkerMap::Parse(std::string_view text, std::string_view source_name) {
  enum class Part { kHeader, kSections, kPublics, kStatics } part = Part::kHeader;
  struct Piece {
    uint32_t section, start, length;
  };
  struct RawSymbol {
    uint32_t section, offset;
    uint64_t address;
    std::string name;
    size_t line;
  };
  std::vector<Piece> pieces;
  std::vector<RawSymbol> raw;
  std::optional<std::pair<uint32_t, uint32_t>> entry;
  size_t entry_line = 0;
  std::optional<uint64_t> preferred;

  size_t line_no = 0;
  // Returns the error instead of throwing it, so that each call site reads "throw fail(...)" and
  // visibly ends the path.
  auto fail = [&](size_t line, const std::string &message) {
    return PeError(fmt::format("{}:{}: {}", source_name, line, message));
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a newline; pos then moves past the end and stops the loop.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    const std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;

    // Headings and the entry point line are matched before the switch, whatever the current part;
    // inside a symbol list they would otherwise be taken for malformed symbol lines.
    if (line.find("Preferred load address is") != std::string_view::npos) {
      preferred = Hex(w.back());
      if (!preferred) throw fail(line_no, fmt::format("load address '{}' is not hexadecimal", w.back()));
      continue;
    }
    if (w.size() >= 4 && w[0] == "Start" && w[1] == "Length") {
      part = Part::kSections;
      continue;
    }
    if (line.find("Publics by Value") != std::string_view::npos) {
      part = Part::kPublics;
      continue;
    }
    if (line.find("Static symbols") != std::string_view::npos) {
      part = Part::kStatics;
      continue;
    }
    if (w.size() >= 3 && w[0] == "entry" && w[1] == "point" && w[2] == "at") {
      entry = w.size() == 4 ? SectionOffset(w[3]) : std::nullopt;
      if (!entry) throw fail(line_no, "entry point is not SSSS:OOOOOOOO");
      entry_line = line_no;
      continue;
    }

    switch (part) {
      case Part::kHeader:
        break;  // module name, timestamp
      case Part::kSections: {
        // " 0001:00000000 000037abH .text                   CODE"
        const auto where = w.size() >= 3 ? SectionOffset(w[0]) : std::nullopt;
        // At least one digit must precede the H: "000037abH" gives 0x37ab. The where test comes
        // first because it also proves that w[1] exists.
        const auto length = where && w[1].size() >= 2 && w[1].back() == 'H' ? Hex(w[1].substr(0, w[1].size() - 1))
                                                                             : std::nullopt;
        if (!where || !length || *length > UINT32_MAX)
          throw fail(line_no, "section line is not 'SSSS:OOOOOOOO LLLLLLLLH name class'");
        pieces.push_back({where->first, where->second, static_cast<uint32_t>(*length)});
        break;
      }
      case Part::kPublics:
      case Part::kStatics: {
        // " 0001:000034a0       _ModuleEntryPoint          00000001800044a0     ImageEntry.obj"
        const auto where = w.size() >= 3 ? SectionOffset(w[0]) : std::nullopt;
        const auto address = where && w[2].size() == 16 ? Hex(w[2]) : std::nullopt;
        if (!where || !address) throw fail(line_no, "symbol line is not 'SSSS:OOOOOOOO name address object'");
        raw.push_back({where->first, where->second, *address, std::string(w[1]), line_no});
        break;
      }
    }
  }
  if (!preferred) throw fail(line_no, "no 'Preferred load address is' line");

  // Each section's RVA, from its symbols (address - load address - offset).
  LinkerMap map;
  map.preferred_base_ = *preferred;
  std::map<uint32_t, uint32_t> section_rva;
  for (const RawSymbol &s : raw) {
    if (s.section == 0) continue;  // absolute
    // The first test keeps the subtraction from wrapping. An offset larger than the distance from
    // the load address is refused too, so the section RVA below fits 32 bits.
    if (s.address < *preferred || s.address - *preferred - s.offset > UINT32_MAX || s.address - *preferred < s.offset)
      throw fail(s.line, fmt::format("{} at {:016x} lies outside the image loaded at {:016x}", s.name, s.address,
                                     *preferred));
    // With load address 0x180000000, a symbol 0001:000034a0 at 0x1800044a0 puts section 1 at RVA
    // 0x44a0 - 0x34a0 = 0x1000.
    const uint32_t rva = static_cast<uint32_t>(s.address - *preferred - s.offset);
    // emplace keeps an existing entry, so the first symbol of a section sets its RVA and later
    // ones must agree with it.
    const auto [it, fresh] = section_rva.emplace(s.section, rva);
    if (!fresh && it->second != rva)
      throw fail(s.line, fmt::format("{} puts section {:04x} at RVA {:#x}, earlier symbols at {:#x}", s.name,
                                     s.section, rva, it->second));
    map.symbols_.push_back({UndecorateSymbol(s.name), static_cast<uint32_t>(s.address - *preferred)});
  }
  // Stable, so names that share an RVA stay in map order; Lookup relies on this to pick the first
  // one listed.
  std::stable_sort(map.symbols_.begin(), map.symbols_.end(),
                   [](const MapSymbol &a, const MapSymbol &b) { return a.rva < b.rva; });

  // Each section's extent: every piece (.data and .bss share one) from its start to its end.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> extent;
  for (const Piece &p : pieces) {
    // Ends are held in 64 bits because start plus length can exceed 32. Later pieces widen the
    // range, and a gap between two pieces counts as inside.
    auto [it, fresh] = extent.emplace(p.section, std::pair<uint64_t, uint64_t>{p.start, uint64_t{p.start} + p.length});
    if (!fresh) {
      it->second.first = std::min<uint64_t>(it->second.first, p.start);
      it->second.second = std::max<uint64_t>(it->second.second, uint64_t{p.start} + p.length);
    }
  }
  // Walks the sections that have symbols. One with a length line but no symbol gets no range,
  // since nothing tells its RVA, and Lookup finds nothing there.
  for (const auto &[section, rva] : section_rva) {
    const auto it = extent.find(section);
    if (it == extent.end()) throw fail(line_no, fmt::format("section {:04x} has symbols but no Start/Length line", section));
    // Section 1 at RVA 0x1000 with a single piece 0..0x37ab becomes 0x1000..0x47ab.
    const uint64_t begin = rva + it->second.first, end = rva + it->second.second;
    if (end > UINT32_MAX) throw fail(line_no, fmt::format("section {:04x} ends past 4 GiB", section));
    map.sections_.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
  }
  std::sort(map.sections_.begin(), map.sections_.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
  // After the sort, comparing neighbours is enough to find an overlap. Ends are exclusive, so
  // sections may touch.
  for (size_t i = 1; i < map.sections_.size(); ++i)
    if (map.sections_[i].begin < map.sections_[i - 1].end)
      throw fail(line_no, fmt::format("sections overlap at RVA {:#x}", map.sections_[i].begin));

  if (entry) {
    const auto it = section_rva.find(entry->first);
    if (it == section_rva.end())
      throw fail(entry_line, fmt::format("entry point in section {:04x}, which no symbol places", entry->first));
    // Entry 0001:000034a0 in a section at 0x1000 gives 0x44a0. A map without an entry line leaves
    // entry_rva_ empty.
    map.entry_rva_ = it->second + entry->second;
  }
  return map;
}

LinkerMap LinkerMap::Read(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw PeError(fmt::format("{}: {}", path, std::strerror(errno)));
  // Checked before the stream is opened, because opening a FIFO for reading could wait for a
  // writer.
  if (!S_ISREG(st.st_mode)) throw PeError(fmt::format("{}: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > kMaxMapSize)
    throw PeError(fmt::format("{}: {} bytes is larger than the {} MiB a map may have", path, st.st_size,
                              kMaxMapSize >> 20));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PeError(fmt::format("{}: cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path);
}

std::optional<uint32_t> LinkerMap::Rva(std::string_view name) const {
  // A linear scan, as the list is ordered by RVA and not by name. If a name occurs twice, the
  // lowest RVA wins.
  for (const MapSymbol &s : symbols_)
    if (s.name == name) return s.rva;
  return std::nullopt;
}

std::optional<std::pair<const MapSymbol *, uint32_t>> LinkerMap::Lookup(uint32_t rva) const {
  // upper_bound finds the first section that begins after rva, so the one before it is the only
  // candidate.
  auto section = std::upper_bound(sections_.begin(), sections_.end(), rva,
                                  [](uint32_t v, const Range &r) { return v < r.begin; });
  if (section == sections_.begin()) return std::nullopt;
  --section;
  if (rva >= section->end) return std::nullopt;
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                             [](uint32_t v, const MapSymbol &s) { return v < s.rva; });
  if (it == symbols_.begin()) return std::nullopt;
  --it;
  // The nearest symbol below may belong to an earlier section: in a section that begins at 0x2000
  // with its first symbol at 0x2020, RVA 0x2010 has no name.
  if (it->rva < section->begin) return std::nullopt;
  // Of several names at one address (folded functions), the first the map lists.
  while (it != symbols_.begin() && std::prev(it)->rva == it->rva) --it;
  // The pointer refers into symbols_, so it must not outlive the map.
  return std::pair{&*it, rva - it->rva};
}

std::optional<std::string> LinkerMap::Describe(uint32_t rva) const {
  const auto hit = Lookup(rva);
  if (!hit) return std::nullopt;
  return fmt::format("{}+{:#x}", hit->first->name, hit->second);
}

std::string MapPathFor(const std::string &image_path) {
  const size_t slash = image_path.find_last_of('/');
  const size_t dot = image_path.find_last_of('.');
  // The dot must come after the last slash, or a folder name such as "a.efi/driver" would be cut.
  // The match is case sensitive: "X.EFI" becomes "X.EFI.map".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
      image_path.compare(dot, std::string::npos, ".efi") == 0)
    return image_path.substr(0, dot) + ".map";
  return image_path + ".map";
}

}  // namespace sim::image
