// GetEdid against the boot-services model: which children a board record applies to, the
// outputs, the one installation per matched child, and no pool kept per call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "EdidBoards.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Guids.h"

namespace {

using test::GraphicsBoard;
using test::PanelRecord;

// MatchingTable branches on kOk: a child expected to get it must have outputs and one
// installation, and one expected to get kNo must have neither.
constexpr EFI_STATUS kOk = EFI_SUCCESS;
constexpr EFI_STATUS kNo = EFI_UNSUPPORTED;

// A machine with the driver already loaded, built afresh by each test or table case, so install
// and source-call counts never carry over from another one.
struct Booted {
  explicit Booted(const sim::BoardConfig &board) : machine(board) {
    // gtest's fatal assertions cannot be used in a constructor, so the load status is kept here
    // and the tests assert it before they call anything else.
    status = machine.Load(_ModuleEntryPoint);
  }
  sim::Machine machine;
  EFI_STATUS status;
  sim::EdidBoard &Edid() { return machine.Edid(); }
  // The lookup result is dereferenced unchecked, so the name must be that of a child on the board.
  EFI_HANDLE Child(const char *name) { return Edid().FindChild(name)->handle; }
  unsigned InstallsOn(const char *name) {
    return machine.BootServices().InstallCount(Child(name), &gEfiEdidOverrideProtocolGuid);
  }
};

// The board source of this configuration has no record: nothing is ever overridden.
TEST(GetEdid, BoardWithoutRecordOverridesNothing) {
  Booted boot(GraphicsBoard());
  ASSERT_EQ(boot.status, EFI_SUCCESS);
  for (const char *child : {"panel", "external", "longer", "bare"}) {
    sim::GetEdidResult r = sim::PlatformGetEdid(boot.machine, child);
    ASSERT_TRUE(r.protocol_found);
    EXPECT_EQ(r.status, EFI_UNSUPPORTED) << child;
    EXPECT_FALSE(r.outputs_written) << child;
    EXPECT_EQ(boot.InstallsOn(child), 0u) << child;
  }
  // Four children are asked and three have a path. No baseline is subtracted, so the count of 3
  // also shows that loading the driver asked the source nothing.
  EXPECT_EQ(boot.Edid().SourceCalls(), 3u) << "the child without a device path never asks the source";
}

struct MatchCase {
  const char *name;
  sim::EdidRecordConfig record;
  // A std::map is walked in key order, not as written: "bare", "external", "longer", "panel". The
  // checks must therefore not rely on the panel being asked first.
  std::map<std::string, EFI_STATUS> expected;  // per child
};

// Starts from a new PanelRecord each time, so one case's change cannot reach another. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
sim::EdidRecordConfig With(void (*change)(sim::EdidRecordConfig &)) {
  sim::EdidRecordConfig r = PanelRecord();
  change(r);
  return r;
}

std::vector<MatchCase> MatchCases() {
  return {
      {"NULL path applies to every child with a path",
       With([](sim::EdidRecordConfig &r) { r.device_path.reset(); }),
       {{"panel", kOk}, {"external", kOk}, {"longer", kOk}, {"bare", kNo}}},
      {"invalid path (end node of length 5) applies to every child with a path",
       With([](sim::EdidRecordConfig &r) {
         r.device_path.reset();
         // The end node carries length 5 where a well-formed one has 4, the size of the node
         // header alone. The expected results equal those of the NULL path above.
         r.device_path_bytes = std::vector<uint8_t>{0x01, 0x05, 0x08, 0x00, 1, 0, 0, 0, 0x7F, 0xFF, 0x05, 0x00, 0x00};
       }),
       {{"panel", kOk}, {"external", kOk}, {"longer", kOk}, {"bare", kNo}}},
      {"valid path matches that child only, not one that merely begins with it",
       PanelRecord(),
       {{"panel", kOk}, {"external", kNo}, {"longer", kNo}, {"bare", kNo}}},
      {"two instances: only the first counts",
       With([](sim::EdidRecordConfig &r) { r.device_path = fmt::format("{},{}", test::kPanelPath, test::kExternalPath); }),
       {{"panel", kOk}, {"external", kNo}, {"longer", kNo}, {"bare", kNo}}},
      {"EdidSize 0 overrides nothing",
       With([](sim::EdidRecordConfig &r) { r.device_path.reset(), r.edid_size = 0; }),
       {{"panel", kNo}, {"external", kNo}, {"longer", kNo}, {"bare", kNo}}},
      {"a warning from the source is success",
       With([](sim::EdidRecordConfig &r) { r.status = EFI_WARN_STALE_DATA; }),
       {{"panel", kOk}, {"external", kNo}, {"longer", kNo}, {"bare", kNo}}},
      {"an error from the source is no record",
       With([](sim::EdidRecordConfig &r) { r.status = EFI_NOT_FOUND; }),
       {{"panel", kNo}, {"external", kNo}, {"longer", kNo}, {"bare", kNo}}},
      {"first instance whose end node is too long yields no copy: a mismatch",
       With([](sim::EdidRecordConfig &r) {
         r.device_path.reset();
         // Here the closing end node has the regular length 4 and only the one ending the first
         // instance is wrong. Unlike the length 5 case, the record then applies to no child, and
         // even the panel is refused.
         r.device_path_bytes = std::vector<uint8_t>{0x01, 0x05, 0x08, 0x00, 1, 0, 0, 0, 0x7F, 0x01, 0x06, 0x00, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
       }),
       {{"panel", kNo}, {"external", kNo}, {"longer", kNo}, {"bare", kNo}}},
  };
}

TEST(GetEdid, MatchingTable) {
  for (const MatchCase &c : MatchCases()) {
    SCOPED_TRACE(c.name);
    Booted boot(GraphicsBoard(c.record));
    ASSERT_EQ(boot.status, EFI_SUCCESS);
    // Each case configures a record, even those whose status or size makes the driver ignore it,
    // so there is one to dereference here.
    const auto &record = *boot.Edid().GetRecord();
    for (const auto &[child, expected] : c.expected) {
      // Read again before each call, so the check for "bare" measures that call alone, whatever
      // children came before it.
      uint64_t source_calls = boot.Edid().SourceCalls();
      sim::GetEdidResult r = sim::PlatformGetEdid(boot.machine, std::string_view(child));
      EXPECT_EQ(r.status, expected) << child;
      if (expected == kOk) {
        EXPECT_EQ(r.attributes, c.record.attributes) << child;
        EXPECT_EQ(r.edid_size, record.edid_size) << child;
        EXPECT_EQ(r.edid, record.edid) << child << ": the board's own bytes, not a copy";
        // Exactly 1, because the machine is new for this case and each child is asked once.
        EXPECT_EQ(boot.InstallsOn(child.c_str()), 1u) << child;
      } else {
        EXPECT_FALSE(r.outputs_written) << child;
        EXPECT_EQ(boot.InstallsOn(child.c_str()), 0u) << child;
      }
      if (child == "bare") {
        EXPECT_EQ(boot.Edid().SourceCalls(), source_calls) << "no device path, no source call";
      }
      // Checked for matched and refused children alike, so a path copy that is dropped only on a
      // match would show up here.
      EXPECT_EQ(r.pool_delta, 0) << child;
      // All children of a case are compared with the same record path. If one call altered it, the
      // next child would be matched against something else.
      EXPECT_TRUE(boot.Edid().RecordPathIntact()) << child;
    }
    EXPECT_TRUE(boot.machine.Ctx().diags.Empty());
  }
}

// The record applies to one child: it gets the board's EDID and the protocol once; the others
// are refused and get nothing.
TEST(GetEdid, MatchedChildGetsProtocolOnce) {
  Booted boot(GraphicsBoard(PanelRecord()));
  ASSERT_EQ(boot.status, EFI_SUCCESS);
  sim::GetEdidResult first = sim::PlatformGetEdid(boot.machine, "panel");
  // The second call finds the protocol already on the panel. It must give the same answer, and the
  // count below must stay at 1 rather than reach 2.
  sim::GetEdidResult second = sim::PlatformGetEdid(boot.machine, "panel");
  ASSERT_EQ(first.status, EFI_SUCCESS);
  ASSERT_EQ(second.status, EFI_SUCCESS);
  // Literal values, where MatchingTable compares with the configured record, so a change to
  // PanelRecord is noticed here.
  EXPECT_EQ(first.attributes, 0x02u);
  EXPECT_EQ(first.edid_size, 128u);
  EXPECT_EQ(first.edid, boot.Edid().GetRecord()->edid);
  EXPECT_EQ(second.attributes, first.attributes);
  EXPECT_EQ(second.edid_size, first.edid_size);
  EXPECT_EQ(second.edid, first.edid);
  EXPECT_EQ(boot.InstallsOn("panel"), 1u);
  // Compares addresses: the interface on the child is the driver's own global, not a copy of it.
  EXPECT_EQ(boot.machine.BootServices().HandleInterface(boot.Child("panel"), &gEfiEdidOverrideProtocolGuid),
            &mEdidOverrideProtocol);
  // Asked after the panel was served, so this also shows that an earlier match does not open the
  // record to other children.
  for (const char *other : {"external", "longer", "bare"}) {
    EXPECT_EQ(sim::PlatformGetEdid(boot.machine, other).status, EFI_UNSUPPORTED) << other;
    EXPECT_EQ(boot.InstallsOn(other), 0u) << other;
  }
}

TEST(GetEdid, FailedInstallOnChildStillAnswersSuccess) {
  Booted boot(GraphicsBoard(PanelRecord()));
  ASSERT_EQ(boot.status, EFI_SUCCESS);
  // Armed after the load, so the failure hits the installation made inside the GetEdid call and
  // not one made while the driver starts.
  test::FailNext(boot.machine, "boot.InstallMultipleProtocolInterfaces");
  sim::GetEdidResult r = sim::PlatformGetEdid(boot.machine, "panel");
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.edid_size, 128u);
  EXPECT_EQ(boot.InstallsOn("panel"), 0u);
  // The next call tries again, and this time the protocol goes on.
  EXPECT_EQ(sim::PlatformGetEdid(boot.machine, "panel").status, EFI_SUCCESS);
  // The total is 1, not 2: the failed attempt is not counted, and the fault was used up by the
  // first call.
  EXPECT_EQ(boot.InstallsOn("panel"), 1u);
}

// The instance copy goes back to the pool on every call.
TEST(GetEdid, ThousandCallsKeepNoPool) {
  Booted boot(GraphicsBoard(PanelRecord()));
  ASSERT_EQ(boot.status, EFI_SUCCESS);
  sim::PlatformGetEdid(boot.machine, "panel");  // the first call installs on the child
  // The baseline is taken after the first installation, so memory that the installation keeps is
  // not mistaken for a leak.
  const uint64_t bytes = boot.machine.BootServices().PoolBytesInUse();
  const size_t allocations = boot.machine.BootServices().PoolAllocationsInUse();
  for (int i = 0; i < 1000; ++i) {
    // Odd rounds ask for the panel and even ones for the external child, 500 each, so both the
    // matching and the refusing path are repeated. The assertion is fatal to stop at the first
    // wrong answer.
    ASSERT_EQ(sim::PlatformGetEdid(boot.machine, i % 2 ? "panel" : "external").status,
              i % 2 ? EFI_SUCCESS : EFI_UNSUPPORTED);
  }
  EXPECT_EQ(boot.machine.BootServices().PoolBytesInUse(), bytes);
  EXPECT_EQ(boot.machine.BootServices().PoolAllocationsInUse(), allocations);
  // The final checks run before the count is read, so that a leak they report is included in it.
  boot.machine.BootServices().FinalChecks();
  EXPECT_EQ(boot.machine.Ctx().diags.Count("pool-leak"), 0u);
}

}  // namespace

namespace {

// A board's device paths are parsed as their text is given, at board read or by hand: a text
// set after the first machine is the one the next machine installs, and a bad one set by hand
// stops the build naming the child and the text, as at board read.
TEST(GetEdid, DevicePathsFollowTheirTextAfterEveryEdit) {
  sim::BoardConfig board = GraphicsBoard(PanelRecord());
  // Captures the board by reference and builds a new machine on each call, so it sees the edits
  // made in between. The bytes are copied out because the machine is gone when the lambda returns.
  const auto installed = [&board](const char *child) {
    sim::Machine machine(board);
    const sim::EdidBoard::Child *c = machine.Edid().FindChild(child);
    const auto *p = reinterpret_cast<const uint8_t *>(c->device_path);
    return std::vector<uint8_t>(p, p + c->device_path_size);
  };
  EXPECT_EQ(installed("panel"), sim::ParseDevicePathText(test::kPanelPath));
  // Only the path changes, not the name, so the lookup by "panel" still finds this child, now with
  // the same path as the external one.
  board.children[0].device_path = test::kExternalPath;
  EXPECT_EQ(installed("panel"), sim::ParseDevicePathText(test::kExternalPath)) << "the edited text, not the first";

  board.children[1].device_path = "PciRoot(0x0)/Pxi(2,0)";
  try {
    sim::Machine machine(board);
    // Reached only if the constructor did not throw. Without it, a bad path that was accepted
    // would let the test pass.
    ADD_FAILURE() << "a machine was built with a bad device path";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("child external: device path \"PciRoot(0x0)/Pxi(2,0)\""), std::string::npos)
        << e.what();
  }
  // The same board object is reused after the failed build, which shows that the error leaves
  // nothing behind in it.
  board.children[1].device_path = test::kExternalPath;
  EXPECT_EQ(installed("external"), sim::ParseDevicePathText(test::kExternalPath)) << "good again";
}

}  // namespace
