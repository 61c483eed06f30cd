// The report's facts for the registry, the boot script state and the lock boxes, as dxesim
// shows them and as a board's [expect] table checks them.
#include <gtest/gtest.h>

#include "Boot.h"
#include "SmmTestBoards.h"

namespace {

using smmtest::Board;

std::string Fact(const sim::dxesim::BootResult &r, const std::string &key) {
  const auto v = r.report.FindFact(key);
  return v ? std::string(*v) : "<missing " + key + ">";
}

// A DXE image seals at DXE SMM ready-to-lock, after the SMM foundation's notify has locked the
// lock box handler: its lock boxes are refused, and S3 resume has nothing to restore.
TEST(SmmReport, RuntimeImageWithALateRegistrySealedButItsLockBoxesRefused) {
  const auto r = sim::dxesim::BootBoard(Board(R"(
[image]
code_type = "runtime"
[runtime]
registry = "late"
[[scenario]]
action = "boot-script-table"
table = "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
[[scenario]]
action = "install-registry"
[[scenario]]
action = "install-dxe-smm-ready-to-lock"
[[scenario]]
action = "exit-boot-services"
[[scenario]]
action = "set-virtual-address-map"
[[scenario]]
action = "s3-resume"
clobber = 0xEE
[expect]
"registry.state" = "located"
"bootscript.sealed" = "1"
"lockbox.refused_locked" = 5
)"));
  EXPECT_TRUE(r.Passed()) << (r.Reasons().empty() ? "" : r.Reasons().front());
  EXPECT_EQ(Fact(r, "registry.state"), "located");
  EXPECT_EQ(Fact(r, "registry.runtime_image"), "true");
  EXPECT_EQ(Fact(r, "registry.registered"), "1");
  EXPECT_EQ(Fact(r, "registry.virtual_mode"), "true");
  EXPECT_EQ(Fact(r, "registry.mRuntimeAddressRegistry.conversion"), "converted");
  EXPECT_EQ(Fact(r, "bootscript.sealed"), "1");
  EXPECT_EQ(Fact(r, "bootscript.script_length"), "0x20");
  EXPECT_EQ(Fact(r, "bootscript.smm_owned"), "0");
  EXPECT_EQ(Fact(r, "bootscript.in_use"), "state block");
  EXPECT_EQ(Fact(r, "smm.ready_to_lock"), "true");
  EXPECT_EQ(Fact(r, "lockbox.locked"), "true");
  EXPECT_EQ(Fact(r, "lockbox.refused_locked"), "5");
  EXPECT_EQ(Fact(r, "lockbox.count"), "0");
}

// An SMM image that created the block seals from its SMM notify, which SMM ready-to-lock runs
// before the image's DXE notify: the locked handler takes the lock boxes, as they come from SMM.
TEST(SmmReport, SmmImageSealsFromSmmAndIsResumed) {
  const auto r = sim::dxesim::BootBoard(Board(R"(
[smm]
in_smm = true
[[scenario]]
action = "boot-script-table"
table = "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
[[scenario]]
action = "install-dxe-smm-ready-to-lock"
[[scenario]]
action = "s3-resume"
clobber = 0xEE
)"));
  EXPECT_TRUE(r.Passed()) << (r.Reasons().empty() ? "" : r.Reasons().front());
  EXPECT_EQ(Fact(r, "smm.ready_to_lock"), "true");
  EXPECT_EQ(Fact(r, "lockbox.locked"), "true");
  EXPECT_EQ(Fact(r, "lockbox.refused_locked"), "0");
  EXPECT_EQ(Fact(r, "lockbox.count"), "3");
  EXPECT_EQ(Fact(r, "lockbox.BootScriptTableCopyLockBox.size"), "35");
  EXPECT_EQ(Fact(r, "lockbox.BootScriptTableCopyLockBox.attributes"), "0x0");
  EXPECT_EQ(Fact(r, "lockbox.BootScriptTableAddressLockBox.size"), "8");
  EXPECT_EQ(Fact(r, "lockbox.BootScriptTableAddressLockBox.attributes"), "0x1");
  EXPECT_EQ(Fact(r, "lockbox.BootScriptTableLockBox.restores"), "1");
  EXPECT_EQ(Fact(r, "bootscript.smram.sealed"), "1");
  EXPECT_EQ(Fact(r, "bootscript.in_use"), "smram copy");
}

TEST(SmmReport, InertAndWaitingClients) {
  const struct {
    const char *toml;
    const char *state;
  } cases[] = {
      {"[smm]\nin_smm = true\n", "inert"},
      {"[runtime]\nregistry = \"absent\"\n", "waiting"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.toml);
    const auto r = sim::dxesim::BootBoard(Board(c.toml));
    EXPECT_TRUE(r.Passed());
    EXPECT_EQ(Fact(r, "registry.state"), c.state);
    EXPECT_EQ(Fact(r, "registry.runtime_image"), "false");
    EXPECT_EQ(Fact(r, "registry.registered"), "0");
  }
  const auto smm =
      sim::dxesim::BootBoard(Board("[smm]\nin_smm = true\n[[scenario]]\naction = \"install-smm-ready-to-lock\"\n"));
  EXPECT_EQ(Fact(smm, "bootscript.in_use"), "smram copy");
  EXPECT_EQ(Fact(smm, "bootscript.smram.smm_owned"), "1");
  EXPECT_EQ(Fact(smm, "smm.in_smm"), "true");
}

}  // namespace
