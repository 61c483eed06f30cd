/*
 * Runs a descriptor dump command on a flash image and turns its text into an IfdToolDump, next to
 * small helpers that load and pad test images. RunIfdTool writes the image to a temporary file,
 * runs the command through a shell, cuts the text into key and value lines and looks the fields up
 * by key. Those lines are views into the dump's own output string, so that string must stay
 * unchanged while it is parsed. Problems collect in the error text, and ok is set at the end if
 * that text is still empty.
 */
#include "FlashModel/IfdTool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace flashtest {

std::optional<std::string> IfdToolPath() {
#ifdef EDID_IFDTOOL_PATH
  return std::string(EDID_IFDTOOL_PATH);
#else
  return std::nullopt;
#endif
}

// Splits off the last two characters as the unit and shifts the number: "8MB" gives 8 << 20 =
// 8388608, "512KB" gives 512 << 10 = 524288. A bare "MB" is too short and gives 0.
uint64_t IfdDensityBytes(const std::string &text) {
  const std::string_view t(text);
  if (t.size() < 3) return 0;
  const std::string_view digits = t.substr(0, t.size() - 2), unit = t.substr(t.size() - 2);
  if (unit != "KB" && unit != "MB") return 0;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses leftovers that from_chars stops at, so "8 MB" gives 0 because of its
  // blank.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return unit == "KB" ? n << 10 : n << 20;
}

namespace {

// A temporary file that goes away with the object.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ifdtool-XXXXXX").string();
    // mkstemp creates the file and replaces the X's in pattern, so the real name exists after this
    // call. On failure path_ stays empty, which RunIfdTool tests for.
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

// Collects what the command prints until the pipe closes. status is the wait status from pclose,
// not the exit code, or -1 when no pipe could be opened; the caller just compares it with 0.
std::string RunCommand(const std::string &command, int &status) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = pclose(pipe);
  return out;
}

// One line of ifdtool's output as "key: value" ("FLMAP0:    0x03040002", "  NC:      1") or
// "key value" ("FLCOMP     0x0990001c"), both sides trimmed; indented lines are details of the
// line above.
struct DumpLine {
  std::string_view key, value;
  bool indented = false;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<DumpLine> DumpLines(std::string_view text) {
  std::vector<DumpLine> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    DumpLine d;
    // Indentation must be taken from raw, since line has lost its leading blanks. raw has a first
    // character here because its trimmed form is not empty.
    d.indented = std::isspace(static_cast<unsigned char>(raw.front())) != 0;
    // The colon is tried first because keys such as "Component 1 Density" contain blanks;
    // splitting at a blank would cut them to "Component".
    size_t split = line.find(':');
    if (split == std::string_view::npos) split = line.find_first_of(" \t");
    d.key = Trim(line.substr(0, split));
    d.value = split == std::string_view::npos ? std::string_view() : Trim(line.substr(split + 1));
    lines.push_back(d);
  }
  return lines;
}

// "0x0990001c" -> 0x0990001C; nullopt for anything else.
std::optional<uint32_t> HexValue(std::string_view v) {
  // from_chars does not accept the 0x prefix in base 16, so it is checked and skipped by hand. A
  // value over 32 bits fails as out of range below.
  if (v.size() < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::nullopt;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data() + 2, v.data() + v.size(), n, 16);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<unsigned> DecimalValue(std::string_view v) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The number after `prefix` in a key such as "FLREG3" or "JID0"; nullopt when the key is not that.
std::optional<unsigned> Indexed(std::string_view key, std::string_view prefix) {
  // The key must be longer than the prefix: "FLREG3" gives 3, while "FLREG" alone or "FLREGx"
  // gives nullopt.
  if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  return DecimalValue(key.substr(prefix.size()));
}

}  // namespace

std::string IfdPlatformFor(const sim::PchGeneration &generation) {
  return generation.Encoding() == sim::DensityEncoding::FourBit ? "sklkbl" : "";
}

IfdToolDump RunIfdTool(std::span<const uint8_t> image, const std::string &platform) {
  IfdToolDump d;
  const auto tool = IfdToolPath();
  if (!tool) {
    d.error = "ifdtool was not found when the build was configured (install coreboot-utils: scripts/setup.sh)";
    return d;
  }
  TempFile file;
  if (file.Path().empty()) {
    d.error = "cannot create a temporary file";
    return d;
  }
  {
    // The enclosing block closes the stream, and so flushes the file, before the command reads it.
    std::ofstream out(file.Path(), std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) {
      d.error = "cannot write " + file.Path();
      return d;
    }
  }
  int status = 0;
  const std::string options = platform.empty() ? "-d" : "-p " + platform + " -d";
  // Standard error joins the pipe, so a failing run's messages end up in the error text below.
  d.output = RunCommand("'" + *tool + "' " + options + " '" + file.Path() + "' 2>&1", status);
  if (status != 0) {
    d.error = "ifdtool -d failed (status " + std::to_string(status) + "):\n" + d.output;
    return d;
  }

  const std::vector<DumpLine> lines = DumpLines(d.output);
  // The first line with the key wins. The pointer stays good because lines does not change after
  // this.
  auto first = [&](std::string_view key) -> const DumpLine * {
    for (const auto &l : lines)
      if (l.key == key) return &l;
    return nullptr;
  };
  if (const DumpLine *l = first("PCH Revision"); l != nullptr) d.revision = l->value;
  if (const DumpLine *l = first("ICH Revision"); l != nullptr) d.revision = l->value;
  // A missing required field adds its name and parsing goes on, so one error text lists them all.
  // An optional one keeps its preset 0.
  auto field = [&](const char *name, uint32_t &out, bool required = true) {
    const DumpLine *l = first(name);
    const std::optional<uint32_t> v = l != nullptr ? HexValue(l->value) : std::nullopt;
    if (!v) {
      if (required) d.error += std::string("no ") + name + " in the output; ";
      return;
    }
    out = *v;
  };
  field("FLMAP0", d.flmap0);
  field("FLMAP1", d.flmap1);
  field("FLMAP2", d.flmap2, false);  // the 100 series on have none
  field("FLUMAP1", d.flumap1);
  field("FLCOMP", d.flcomp);
  std::optional<unsigned> components;  // FLMAP0's NC detail line
  // first() will not do here: the NC line must be indented and hold a decimal number, and lines
  // that fail either test are passed over.
  for (const auto &l : lines) {
    if (!l.indented || l.key != "NC") continue;
    components = DecimalValue(l.value);
    if (components) break;
  }
  if (components)
    d.components = *components;
  else
    d.error += "no NC in the output; ";
  if (const DumpLine *l = first("Component 1 Density"); l != nullptr) d.density1 = l->value;
  if (const DumpLine *l = first("Component 2 Density"); l != nullptr) d.density2 = l->value;
  d.density1_bytes = IfdDensityBytes(d.density1);
  d.density2_bytes = IfdDensityBytes(d.density2);

  // FLREGn in order; each JIDn with the VSCCn that follows it.
  bool jid_open = false;  // a JIDn waits for its VSCCn
  unsigned jid_index = 0;
  uint32_t jid = 0;
  for (const auto &l : lines) {
    const std::optional<uint32_t> value = HexValue(l.value);
    if (!value) continue;
    // The number in the key is checked but not stored, so flreg keeps the order of printing.
    if (Indexed(l.key, "FLREG")) d.flreg.push_back(*value);
    if (auto n = Indexed(l.key, "JID")) {
      jid_open = true;
      jid_index = *n;
      jid = *value;
    }
    // JID0 followed by VSCC0 gives one pair; VSCC1 after JID0 gives none. A new JIDn replaces one
    // still waiting, and closing the pair keeps a repeated VSCCn from being added twice.
    if (auto n = Indexed(l.key, "VSCC"); n && jid_open && jid_index == *n) {
      d.vscc.push_back({jid, *value});
      jid_open = false;
    }
  }
  d.ok = d.error.empty();
  return d;
}

std::vector<uint8_t> ReadTestData(const std::string &relative) {
  const std::filesystem::path path = std::filesystem::path(EDID_TEST_DATA_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  // This expectation does not stop the test, which goes on with an empty vector when the file
  // cannot be opened.
  EXPECT_TRUE(in.good()) << "cannot read test data " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> PadImage(std::vector<uint8_t> region, uint64_t size) {
  // A region already longer than size comes back whole, not cut.
  if (region.size() < size) region.resize(size, 0xFF);
  return region;
}

}  // namespace flashtest
