// The shipped image run natively gives the host build's trace, byte for byte, on every board
// it can run, and the same fault walk; boards that load a second image show what only image
// mode can.
#include <gtest/gtest.h>

#include <sstream>

#include "Boot.h"
#include "FaultRun.h"
#include "Image/ImageInstance.h"
#include "Image/TrapEngine.h"
#include "ImageModeBoards.h"

namespace {

using imagemode::ImageBoard;
using sim::dxesim::BootBoard;
using sim::dxesim::BootOptions;
using sim::dxesim::BootResult;

std::string TraceText(const BootResult &r) {
  std::ostringstream out;
  r.trace.WriteJsonLines(out);
  return out.str();
}

// The first line where two traces part, for a readable failure.
std::string FirstDifference(const std::string &a, const std::string &b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ga = static_cast<bool>(std::getline(sa, la)), gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return "none";
    if (!ga || !gb || la != lb)
      return "line " + std::to_string(line) + "\n  host:  " + (ga ? la : "<end>") + "\n  image: " + (gb ? lb : "<end>");
  }
}

class ImageModeBoard : public ::testing::TestWithParam<ImageBoard> {
 protected:
  void SetUp() override {
    const std::string why = sim::image::TrapEngine::Unsupported();
    // Fail, not skip: a machine that cannot trap would otherwise pass this suite silently.
    ASSERT_TRUE(why.empty()) << "image mode cannot run here: " << why;
  }
};

TEST_P(ImageModeBoard, TraceAndVerdictMatchHostMode) {
  const ImageBoard &b = GetParam();
  const sim::BoardConfig board = sim::ReadBoardFile(b.path);
  const sim::image::DriverImageFile image = sim::image::ReadDriverImage(b.image);
  BootOptions options;
  options.image = &image;
  const BootResult in_image = BootBoard(board, options);
  EXPECT_TRUE(in_image.image_fault.empty()) << in_image.image_fault;
  if (b.image_only) {
    EXPECT_TRUE(in_image.Passed()) << b.name << ": " << (in_image.Reasons().empty() ? "" : in_image.Reasons()[0]);
    return;
  }
  const BootResult on_host = BootBoard(board);
  EXPECT_EQ(on_host.Passed(), in_image.Passed());
  const std::string host_trace = TraceText(on_host), image_trace = TraceText(in_image);
  EXPECT_TRUE(host_trace == image_trace) << b.name << " with " << b.image << ": traces differ at "
                                         << FirstDifference(host_trace, image_trace);
}

TEST_P(ImageModeBoard, FaultWalkMatchesHostMode) {
  const ImageBoard &b = GetParam();
  const sim::BoardConfig board = sim::ReadBoardFile(b.path);
  const sim::image::DriverImageFile image = sim::image::ReadDriverImage(b.image);
  BootOptions options;
  options.image = &image;
  // A trapped port read costs far more than a host one: points reached a thousand times (the PM
  // timer's) are walked at their edges and a short spread.
  const sim::dxesim::FaultWalkOptions walk{.edge = 2, .spread = 3};
  if (b.image_only) {
    // Nothing to compare with: the walk itself must pass.
    std::ostringstream native;
    EXPECT_EQ(sim::dxesim::RunFaultsCommand(board, walk, options, native), 0) << native.str();
    return;
  }
  std::ostringstream host, native;
  const int host_code = sim::dxesim::RunFaultsCommand(board, walk, {}, host);
  const int image_code = sim::dxesim::RunFaultsCommand(board, walk, options, native);
  EXPECT_EQ(host_code, image_code);
  EXPECT_TRUE(host.str() == native.str()) << b.name << ": fault walks differ at "
                                          << FirstDifference(host.str(), native.str());
}

INSTANTIATE_TEST_SUITE_P(Shipped, ImageModeBoard, ::testing::ValuesIn(imagemode::ShippedImageBoards()),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace

namespace {

// A parallel candidate whose first JEDEC command address is not canonical (bit 63 set): the
// CPU raises #GP at the first command write. Both modes stop the boot there, with one
// diagnostic and the same trace.
constexpr const char *kNonCanonicalBoard = R"toml(
name = "non-canonical"
[parallel_flash]
kind = "jedec"
id = 0xD8BF
size = 0x100000
[[pcd]]
token = 40
type = "u32"
value = 0
[[pcd]]
space = "gFlashDeviceTokenSpaceGuid"
token = 4
type = "ptr"
bytes = "00000000 BFD80000 00000000 1000 0001"
[[pcd]]
space = "gFlashCommandTokenSpaceGuid"
token = 4
type = "ptr"
bytes = "00000000 0000F0FF00000000 5555F0FF00000080 AA2AF0FF00000000"
)toml";

TEST(ImageMode, GeneralProtectionFaultStopsBothModesAlike) {
  ASSERT_TRUE(sim::image::TrapEngine::Unsupported().empty()) << sim::image::TrapEngine::Unsupported();
  const sim::BoardConfig board = sim::ReadBoardText(kNonCanonicalBoard, "non-canonical.toml");
  const sim::image::DriverImageFile image = sim::image::ReadDriverImage(imagemode::ConfigurationImage());
  BootOptions options;
  options.image = &image;
  const BootResult on_host = BootBoard(board), in_image = BootBoard(board, options);
  for (const BootResult *r : {&on_host, &in_image}) {
    ASSERT_EQ(r->diagnostics.size(), 1u);
    EXPECT_EQ(r->diagnostics[0].code, "cpu-fault");
    EXPECT_NE(r->diagnostics[0].message.find("non-canonical address 0x80000000FFF05555"), std::string::npos)
        << r->diagnostics[0].message;
    EXPECT_FALSE(r->Passed());
  }
  EXPECT_EQ(on_host.diagnostics[0].message, in_image.diagnostics[0].message);
  EXPECT_TRUE(TraceText(on_host) == TraceText(in_image))
      << FirstDifference(TraceText(on_host), TraceText(in_image));
}

}  // namespace

namespace {

// A platform timer that falls due inside the PM-timer loop enters the image as an interrupt:
// the trapped context is redirected and the notify runs as ordinary code, with the host build's
// trace (the board is also in the table above).
TEST(ImageMode, TimerInterruptEntersTheImageByRedirection) {
  ASSERT_TRUE(sim::image::TrapEngine::Unsupported().empty()) << sim::image::TrapEngine::Unsupported();
  const sim::BoardConfig board = sim::ReadBoardFile(std::string(EDID_BOARDS_DIR) + "/timer-in-calibration.toml");
  const sim::image::DriverImageFile image = sim::image::ReadDriverImage(imagemode::ConfigurationImage());
  BootOptions options;
  options.image = &image;
  const BootResult r = BootBoard(board, options);
  EXPECT_TRUE(r.Passed()) << (r.Reasons().empty() ? "" : r.Reasons().front());
  EXPECT_GE(sim::image::TrapEngine::Counts().interrupts, 1u);
  EXPECT_FALSE(r.trace.Select(sim::event::kTimerInterrupt).empty());
}

}  // namespace
