// The shipped image's own hardware access functions, run natively under the trap engine, make
// exactly the hook calls the host back end makes for the same call, and return the same value.
// The image is placed by the loader and its functions are found by the linker map.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "CaseName.h"
#include "HardwareAccess/Host/HostBusHooks.h"
#include "Image/LinkerMap.h"
#include "Image/PeImage.h"
#include "Image/TrapEngine.h"
#include "Library/HardwareAccessLib.h"

namespace {

using sim::image::GateExit;
using sim::image::TrapEngine;

// Runs functions of the built image natively and compares them with the same functions of the host
// build. The suite setup maps the image at this fixed base, protects it, and registers its
// executable sections with the trap engine. Each case then calls the host function and the image
// function under one set of recording hooks, which log to whichever vector gCalls points at. The
// two logs must be equal, and so must the meaningful bytes of the two results. One more test
// checks the counts of rewritten instructions, and another the message for a fatal trap.
constexpr uint64_t kImageBase = 0x20000000;  // inside the arena range kept out of the holes

// The log the hooks append to. It must point at a live vector whenever a hook can run; the
// comparison test aims it at a local vector for each run and clears it afterwards.
std::vector<std::string> *gCalls = nullptr;
// The raw value behind every simulated read. PortRead cuts it to 32 bits, but MemoryRead returns
// all 64 whatever the width, so narrowing is left to the code that made the access.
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
// A fixed count, not a real clock, so the host run and the image run can return equal values.
UINT64 Tsc(VOID *) {
  gCalls->push_back("TscRead");
  return 0x0000001234567890;
}
VOID Pause(VOID *) { gCalls->push_back("Pause"); }
// In 0x202, bit 9 is the interrupt flag and bit 1 is the bit that always reads as one, so
// interrupts appear enabled.
UINT64 Flags(VOID *) {
  gCalls->push_back("ReadFlags");
  return 0x202;
}
// Only logs the request. The value from Flags does not change, so the host run cannot alter what
// the image run sees.
VOID SetIf(VOID *, BOOLEAN e) { gCalls->push_back(fmt::format("SetInterruptFlag {}", e ? 1 : 0)); }
// The initializers are positional and must follow the field order of HOST_BUS_HOOKS. The hooks
// ignore their first argument, so the leading null is enough.
const HOST_BUS_HOOKS kHooks = {nullptr, PortRead, PortWrite, MemoryRead, MemoryWrite, Tsc, Pause, Flags, SetIf};

using ImageFn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t);
using HostFn = std::function<uint64_t(uint64_t, uint64_t, uint64_t)>;

// One function with its arguments. Unused arguments are zero, and result_bytes says how many low
// bytes of the returned register carry meaning.
struct Case {
  const char *name;  // the function, as the map names it
  HostFn host;       // the same function of the host build
  uint64_t a, b, c;
  int result_bytes;  // 0: VOID
};

// GoogleTest calls this to print a parameter, so a failure shows the function's name instead of
// the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const uint64_t kSpiBar = 0xFED1F800;  // an MMIO hole, as the SPI BAR

// Some arguments are wider than the operand on purpose. PortOut8 gets 0x1A5: the host lambda casts
// it to 0xA5, while the image function receives the whole register and has to write 0xA5 by
// itself. Likewise 0x12345 becomes 0x2345 for PortOut16.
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

// Used by both TEST_F and TEST_P. Only the TEST_P body may call GetParam, since the plain tests
// have no parameter.
class ImagePrimitivesTrapTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest treats the plain tests and the instantiated ones as separate suites, so this can
    // run twice in one process. The second run must not map the image again, because the address
    // is already taken.
    if (!TrapEngine::Unsupported().empty() || placed_) return;
    pe_ = sim::image::ReadPe(EDID_IMAGE);
    map_ = sim::image::LinkerMap::Read(EDID_IMAGE_MAP);
    // Rounds up to whole 4 KiB pages: 0x5234 becomes 0x6000.
    size_t size = (pe_.image.size_of_image + 0xFFF) & ~size_t{0xFFF};
    // The pages start writable so that PlacePe can fill them; ProtectPe comes after it.
    // MAP_FIXED_NOREPLACE makes the call fail if something already occupies the range, where
    // MAP_FIXED would replace it.
    void *p = mmap(reinterpret_cast<void *>(kImageBase), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Covers both a failed mapping and a kernel that does not know the flag and picks another
    // address. placed_ stays false, and SetUp then fails each test with a message.
    if (p != reinterpret_cast<void *>(kImageBase)) return;
    sim::image::PlacePe(pe_.image, pe_.bytes, kImageBase);
    sim::image::ProtectPe(pe_.image, kImageBase);
    TrapEngine::ReserveMmioHoles({{0x10000000, 0x28000000}});
    for (const sim::image::PeSection &s : pe_.image.sections) {
      if (!s.Executable()) continue;
      // The callback turns an absolute address back into an image offset and names it from the
      // map, or gives an empty string if the map has no answer. It captures nothing and reads the
      // static map_, which outlives every test.
      sim::image::RewriteCounts n = TrapEngine::AddGuestCode(kImageBase + s.rva, s.virtual_size, [](uint64_t a) {
        return map_.Describe(static_cast<uint32_t>(a - kImageBase)).value_or("");
      });
      // Counts are summed over all executable sections, so the totals do not depend on how the
      // code is divided among them.
      rewritten_.pushf += n.pushf;
      rewritten_.pause += n.pause;
      rewritten_.popf += n.popf;
    }
    // Set last, so that true means every step above has finished.
    placed_ = true;
  }
  void SetUp() override {
    // Checked before placed_, because on an unsupported machine the image is never placed and the
    // reason given here is the useful one.
    ASSERT_EQ(TrapEngine::Unsupported(), "") << "this machine cannot trap image code";
    ASSERT_TRUE(placed_) << "cannot place " << EDID_IMAGE << " at " << std::hex << kImageBase;
  }
  static inline bool placed_ = false;
  static inline sim::image::PeFile pe_;
  static inline sim::image::LinkerMap map_;
  static inline sim::image::RewriteCounts rewritten_;
};

// The counts are of places in the code, not of executions. A second copy of either instruction,
// for instance through inlining, would change them.
TEST_F(ImagePrimitivesTrapTest, TheImagesPushfAndPauseSitesAreRewrittenAndItHasNoPopf) {
  EXPECT_EQ(rewritten_.pushf, 1u);  // CpuReadFlags
  EXPECT_EQ(rewritten_.pause, 1u);  // SpinPause
  EXPECT_EQ(rewritten_.popf, 0u);
}

TEST_F(ImagePrimitivesTrapTest, AFatalTrapIsNamedByTheMapsSymbol) {
  auto fn = reinterpret_cast<ImageFn>(kImageBase + map_.Rva("MmioRawLoad32").value_or(0));
  // The address is 0x40 past 4 GiB. In the Microsoft convention the first argument arrives in RCX,
  // which is why the expected message shows a read through [rcx] at offset 0 of the function.
  GateExit exit = TrapEngine::Enter([&] { fn(0x100000040, 0, 0); });
  EXPECT_EQ(exit, GateExit::Fatal);
  EXPECT_EQ(TrapEngine::ExitMessage(),
            fmt::format("fatal trap in image code: mov eax, [rcx] at MmioRawLoad32+0x0 ({:#x}): SIGSEGV (read of "
                        "0x100000040 above 4 GiB)",
                        kImageBase + map_.Rva("MmioRawLoad32").value_or(0)));
}

TEST_P(ImagePrimitivesTrapTest, MakesTheHostBackEndsCallsAndReturnsItsValue) {
  const Case &c = GetParam();
  std::optional<uint32_t> rva = map_.Rva(c.name);
  ASSERT_TRUE(rva) << c.name << " not in " << EDID_IMAGE_MAP;
  auto fn = reinterpret_cast<ImageFn>(kImageBase + *rva);
  // The hook table is global, so the earlier one is kept and put back after both runs.
  const HOST_BUS_HOOKS *previous = gHostBusHooks;
  gHostBusHooks = &kHooks;
  // Every byte is different from zero and the upper half is all ones, so a wrong width shows: the
  // low 8 bits are 0x69, the low 16 are 0x7A69 and the low 32 are 0x9C8B7A69.
  gRead = 0xFFFFFFFF9C8B7A69ull;
  std::vector<std::string> host_calls, image_calls;
  gCalls = &host_calls;
  // The host function is called directly, outside the trap engine, and its log is the reference
  // for the image's.
  uint64_t host = c.host(c.a, c.b, c.c);
  gCalls = &image_calls;
  uint64_t image = 0;
  GateExit exit = TrapEngine::Enter([&] { image = fn(c.a, c.b, c.c); });
  // Restored before the first assertion below, since a failed ASSERT leaves the function at once
  // and gCalls would be left pointing at a destroyed local vector.
  gHostBusHooks = previous;
  gCalls = nullptr;
  ASSERT_EQ(exit, GateExit::Returned) << TrapEngine::ExitMessage();
  // Two empty logs would also compare equal, so the host must have made at least one call.
  EXPECT_FALSE(host_calls.empty());
  EXPECT_EQ(image_calls, host_calls);
  // Bits above a narrow result are unspecified in the return register, so only the result's own
  // bytes count: 1 byte gives 0xFF, and 0 gives an empty mask that ignores the value of a VOID
  // function. Eight bytes need their own branch, because shifting a 64-bit value by 64 is
  // undefined.
  uint64_t mask = c.result_bytes == 8 ? ~0ull : (1ull << (8 * c.result_bytes)) - 1;
  EXPECT_EQ(image & mask, host & mask);
}

// Names each case after its function, so a single one can be selected with a test filter.
INSTANTIATE_TEST_SUITE_P(Image, ImagePrimitivesTrapTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return CaseName(info.param.name); });

}  // namespace
