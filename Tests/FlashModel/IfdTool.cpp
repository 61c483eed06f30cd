#include "FlashModel/IfdTool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace flashtest {

std::optional<std::string> IfdToolPath() {
#ifdef EDID_IFDTOOL_PATH
  return std::string(EDID_IFDTOOL_PATH);
#else
  return std::nullopt;
#endif
}

uint64_t IfdDensityBytes(const std::string &text) {
  static const std::regex kSize(R"((\d+)(KB|MB))");
  std::smatch m;
  if (!std::regex_match(text, m, kSize)) return 0;
  const uint64_t n = std::stoull(m[1].str());
  return m[2].str() == "KB" ? n << 10 : n << 20;
}

namespace {

// A temporary file that goes away with the object.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ifdtool-XXXXXX").string();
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

std::optional<uint32_t> Hex(const std::string &text, const std::regex &re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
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
    std::ofstream out(file.Path(), std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) {
      d.error = "cannot write " + file.Path();
      return d;
    }
  }
  int status = 0;
  const std::string options = platform.empty() ? "-d" : "-p " + platform + " -d";
  d.output = RunCommand("'" + *tool + "' " + options + " '" + file.Path() + "' 2>&1", status);
  if (status != 0) {
    d.error = "ifdtool -d failed (status " + std::to_string(status) + "):\n" + d.output;
    return d;
  }

  const std::string &o = d.output;
  std::smatch m;
  if (std::regex_search(o, m, std::regex(R"((?:ICH|PCH) Revision: ([^\n]*))"))) d.revision = m[1].str();
  auto field = [&](const char *name, uint32_t &out, bool required = true) {
    auto v = Hex(o, std::regex(std::string(name) + R"(:?\s+0x([0-9a-fA-F]+))"));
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
  if (std::regex_search(o, m, std::regex(R"(\n\s+NC:\s+(\d+))")))
    d.components = static_cast<unsigned>(std::stoul(m[1].str()));
  else
    d.error += "no NC in the output; ";
  if (std::regex_search(o, m, std::regex(R"(Component 1 Density:\s+(\S+))"))) d.density1 = m[1].str();
  if (std::regex_search(o, m, std::regex(R"(Component 2 Density:\s+(\S+))"))) d.density2 = m[1].str();
  d.density1_bytes = IfdDensityBytes(d.density1);
  d.density2_bytes = IfdDensityBytes(d.density2);

  const std::regex flreg(R"(FLREG(\d+):\s+0x([0-9a-fA-F]+))");
  for (auto it = std::sregex_iterator(o.begin(), o.end(), flreg); it != std::sregex_iterator(); ++it)
    d.flreg.push_back(static_cast<uint32_t>(std::stoul((*it)[2].str(), nullptr, 16)));
  const std::regex jid(R"(JID(\d+):\s+0x([0-9a-fA-F]+)[\s\S]*?VSCC\1:\s+0x([0-9a-fA-F]+))");
  for (auto it = std::sregex_iterator(o.begin(), o.end(), jid); it != std::sregex_iterator(); ++it)
    d.vscc.push_back({static_cast<uint32_t>(std::stoul((*it)[2].str(), nullptr, 16)),
                      static_cast<uint32_t>(std::stoul((*it)[3].str(), nullptr, 16))});
  d.ok = d.error.empty();
  return d;
}

std::vector<uint8_t> ReadTestData(const std::string &relative) {
  const std::filesystem::path path = std::filesystem::path(EDID_TEST_DATA_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read test data " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> PadImage(std::vector<uint8_t> region, uint64_t size) {
  if (region.size() < size) region.resize(size, 0xFF);
  return region;
}

}  // namespace flashtest
