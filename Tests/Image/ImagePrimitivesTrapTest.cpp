// The shipped image's own hardware access functions, run natively under the trap engine, make
// exactly the hook calls the host back end makes for the same call, and return the same value.
// The image's .text is placed as it is (these functions reach nothing outside .text) and its
// functions are found by the linker map.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>

#include "CaseName.h"
#include "HardwareAccess/Host/HostBusHooks.h"
#include "Image/TrapEngine.h"
#include "Library/HardwareAccessLib.h"

namespace {

using sim::image::GateExit;
using sim::image::TrapEngine;

constexpr uint64_t kTextBase = 0x20000000;  // inside the arena range kept out of the holes

std::vector<uint8_t> ReadFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
T At(const std::vector<uint8_t> &b, size_t off) {
  T v{};
  if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

// The raw bytes of the image's .text section.
std::vector<uint8_t> TextOf(const std::vector<uint8_t> &image) {
  uint32_t pe = At<uint32_t>(image, 0x3C);
  uint16_t sections = At<uint16_t>(image, pe + 6);
  uint16_t optional = At<uint16_t>(image, pe + 20);
  size_t table = pe + 24 + optional;
  for (uint16_t i = 0; i < sections; ++i) {
    size_t s = table + 40u * i;
    if (s + 40 > image.size() || std::memcmp(image.data() + s, ".text", 6) != 0) continue;
    uint32_t size = std::min(At<uint32_t>(image, s + 8), At<uint32_t>(image, s + 16));
    uint32_t raw = At<uint32_t>(image, s + 20);
    if (raw + size > image.size()) return {};
    return std::vector<uint8_t>(image.begin() + raw, image.begin() + raw + size);
  }
  return {};
}

// "?PortIn8@@YAE_K@Z" at "0001:00003690" -> PortIn8 at .text offset 0x3690.
std::map<std::string, uint64_t> TextSymbols(const char *map_path) {
  std::map<std::string, uint64_t> out;
  std::ifstream in(map_path);
  std::string line;
  std::regex entry(R"(^\s*0001:([0-9a-fA-F]+)\s+\?([A-Za-z0-9_]+)@@)");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, entry)) out[m[2]] = std::stoull(m[1], nullptr, 16);
  return out;
}

std::vector<std::string> *gCalls = nullptr;
uint64_t gRead = 0;
UINT32 PortRead(VOID *, UINT16 p, UINT8 w) {
  gCalls->push_back(fmt::format("PortRead {:#x} {}", p, w));
  return static_cast<UINT32>(gRead);
}
VOID PortWrite(VOID *, UINT16 p, UINT8 w, UINT32 v) { gCalls->push_back(fmt::format("PortWrite {:#x} {} {:#x}", p, w, v)); }
UINT64 MemoryRead(VOID *, UINT64 a, UINT8 w) {
  gCalls->push_back(fmt::format("MemoryRead {:#x} {}", a, w));
  return gRead;
}
VOID MemoryWrite(VOID *, UINT64 a, UINT8 w, UINT64 v) { gCalls->push_back(fmt::format("MemoryWrite {:#x} {} {:#x}", a, w, v)); }
UINT64 Tsc(VOID *) {
  gCalls->push_back("TscRead");
  return 0x0000001234567890;
}
VOID Pause(VOID *) { gCalls->push_back("Pause"); }
UINT64 Flags(VOID *) {
  gCalls->push_back("ReadFlags");
  return 0x202;
}
VOID SetIf(VOID *, BOOLEAN e) { gCalls->push_back(fmt::format("SetInterruptFlag {}", e ? 1 : 0)); }
const HOST_BUS_HOOKS kHooks = {nullptr, PortRead, PortWrite, MemoryRead, MemoryWrite, Tsc, Pause, Flags, SetIf};

using ImageFn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t);
using HostFn = std::function<uint64_t(uint64_t, uint64_t, uint64_t)>;

struct Case {
  const char *name;  // the function, as the map names it
  HostFn host;       // the same function of the host build
  uint64_t a, b, c;
  int result_bytes;  // 0: VOID
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const uint64_t kSpiBar = 0xFED1F800;  // an MMIO hole, as the SPI BAR

std::vector<Case> Cases() {
  return {
      {"PortIn8", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)PortIn8(a); }, 0x71, 0, 0, 1},
      {"PortIn16", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)PortIn16(a); }, 0x1004, 0, 0, 2},
      {"PortIn32", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)PortIn32(a); }, 0x408, 0, 0, 4},
      {"PortOut8", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)PortOut8(a, (UINT8)b); }, 0x80, 0x1A5, 0, 1},
      {"PortOut16", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)PortOut16(a, (UINT16)b); }, 0xCFC, 0x12345, 0, 2},
      {"PortOut32", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)PortOut32(a, (UINT32)b); }, 0xCF8, 0x80000F8C, 0, 4},
      {"PortOr8", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)PortOr8(a, (UINT8)b); }, 0x70, 0x80, 0, 1},
      {"MmioLoad8", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)MmioLoad8(a); }, kSpiBar + 6, 0, 0, 1},
      {"MmioLoad16", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)MmioLoad16(a); }, kSpiBar + 4, 0, 0, 2},
      {"MmioLoad32", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)MmioLoad32(a); }, kSpiBar + 8, 0, 0, 4},
      {"MmioStore8", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)MmioStore8(a, (UINT8)b); }, kSpiBar + 0x91, 0x3C, 0, 1},
      {"MmioStore16", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)MmioStore16(a, (UINT16)b); }, kSpiBar + 4, 0x8001, 0, 2},
      {"MmioStore32", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)MmioStore32(a, (UINT32)b); }, kSpiBar + 8, 0xDEADBEEF, 0, 4},
      {"MmioAndOr8", [](uint64_t a, uint64_t b, uint64_t c) { return (uint64_t)MmioAndOr8(a, (UINT8)b, (UINT8)c); }, kSpiBar, 0xF0, 0x05, 1},
      {"PcieCfgRead32", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)PcieCfgRead32(a); }, 0xF80DC, 0, 0, 4},
      {"PciCfgRead8", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)PciCfgRead8(a); }, 0xF80DC, 0, 0, 1},
      {"PciCfgWrite16", [](uint64_t a, uint64_t b, uint64_t) { return (uint64_t)PciCfgWrite16(a, (UINT16)b); }, 0xF80DE, 0xBEEF, 0, 2},
      {"TscRead", [](uint64_t, uint64_t, uint64_t) { return TscRead(); }, 0, 0, 0, 8},
      {"SpinPause", [](uint64_t, uint64_t, uint64_t) { SpinPause(); return uint64_t{0}; }, 0, 0, 0, 0},
      {"CpuReadFlags", [](uint64_t, uint64_t, uint64_t) { return CpuReadFlags(); }, 0, 0, 0, 8},
      {"InterruptsSaveAndDisable", [](uint64_t, uint64_t, uint64_t) { return (uint64_t)InterruptsSaveAndDisable(); }, 0, 0, 0, 1},
      {"InterruptsRestore", [](uint64_t a, uint64_t, uint64_t) { return (uint64_t)InterruptsRestore((BOOLEAN)a); }, 1, 0, 0, 1},
      {"InterruptsEnabled", [](uint64_t, uint64_t, uint64_t) { return (uint64_t)InterruptsEnabled(); }, 0, 0, 0, 1},
  };
}

class ImagePrimitivesTrapTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (!TrapEngine::Unsupported().empty() || placed_) return;
    std::vector<uint8_t> text = TextOf(ReadFile(EDID_IMAGE));
    symbols_ = TextSymbols(EDID_IMAGE_MAP);
    if (text.empty()) return;
    size_t size = (text.size() + 0xFFF) & ~size_t{0xFFF};
    void *p = mmap(reinterpret_cast<void *>(kTextBase), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void *>(kTextBase)) return;
    std::memcpy(p, text.data(), text.size());
    mprotect(p, size, PROT_READ | PROT_EXEC);
    TrapEngine::ReserveMmioHoles({{0x10000000, 0x28000000}});
    rewritten_ = TrapEngine::AddGuestCode(kTextBase, text.size(), nullptr);
    placed_ = true;
  }
  void SetUp() override {
    ASSERT_EQ(TrapEngine::Unsupported(), "") << "this machine cannot trap image code";
    ASSERT_TRUE(placed_) << "cannot place the .text of " << EDID_IMAGE << " at " << std::hex << kTextBase;
  }
  static inline bool placed_ = false;
  static inline std::map<std::string, uint64_t> symbols_;
  static inline sim::image::RewriteCounts rewritten_;
};

TEST_F(ImagePrimitivesTrapTest, TheImagesPushfAndPauseSitesAreRewrittenAndItHasNoPopf) {
  EXPECT_EQ(rewritten_.pushf, 1u);  // CpuReadFlags
  EXPECT_EQ(rewritten_.pause, 1u);  // SpinPause
  EXPECT_EQ(rewritten_.popf, 0u);
}

TEST_P(ImagePrimitivesTrapTest, MakesTheHostBackEndsCallsAndReturnsItsValue) {
  const Case &c = GetParam();
  ASSERT_EQ(symbols_.count(c.name), 1u) << c.name << " not in " << EDID_IMAGE_MAP;
  auto fn = reinterpret_cast<ImageFn>(kTextBase + symbols_.at(c.name));
  const HOST_BUS_HOOKS *previous = gHostBusHooks;
  gHostBusHooks = &kHooks;
  gRead = 0xFFFFFFFF9C8B7A69ull;
  std::vector<std::string> host_calls, image_calls;
  gCalls = &host_calls;
  uint64_t host = c.host(c.a, c.b, c.c);
  gCalls = &image_calls;
  uint64_t image = 0;
  GateExit exit = TrapEngine::Enter([&] { image = fn(c.a, c.b, c.c); });
  gHostBusHooks = previous;
  gCalls = nullptr;
  ASSERT_EQ(exit, GateExit::Returned) << TrapEngine::ExitMessage();
  EXPECT_FALSE(host_calls.empty());
  EXPECT_EQ(image_calls, host_calls);
  uint64_t mask = c.result_bytes == 8 ? ~0ull : (1ull << (8 * c.result_bytes)) - 1;
  EXPECT_EQ(image & mask, host & mask);
}

INSTANTIATE_TEST_SUITE_P(Image, ImagePrimitivesTrapTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return CaseName(info.param.name); });

}  // namespace
