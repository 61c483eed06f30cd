// The "get-edid" scenario step, read from a board file and run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Board/BoardFile.h"
#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Guids.h"

namespace {

constexpr const char *kBoard = R"toml(
[[child]]
name = "panel"
device_path = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"

[edid]
device_path = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"
edid = "00FFFFFFFFFFFF00"
)toml";

TEST(GetEdidScenario, RepeatsTheCallForTheNamedChild) {
  const std::string text = fmt::format("{}[[scenario]]\naction = \"get-edid\"\nchild = \"panel\"\nrepeat = 3\n", kBoard);
  sim::Machine machine(sim::ReadBoardText(text, "edid.toml"));
  ASSERT_EQ(machine.Load(_ModuleEntryPoint), EFI_SUCCESS);
  machine.RunScenario();
  const auto &calls = machine.Edid().Calls();
  // The step's repeat = 3 must give three recorded calls, while the protocol is still installed on
  // the panel only once.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto &call : calls) {
    EXPECT_EQ(call.child, "panel");
    EXPECT_EQ(call.result.status, EFI_SUCCESS);
    EXPECT_EQ(call.result.edid_size, 8u);
  }
  EXPECT_EQ(machine.BootServices().InstallCount(machine.Edid().FindChild("panel")->handle, &gEfiEdidOverrideProtocolGuid), 1u);
}

TEST(GetEdidScenario, BadArgumentsStopTheBoard) {
  struct Case {
    const char *step;
    const char *message;
  } cases[] = {
      {"child = \"hdmi\"\n", "edid.toml:12: scenario[0].child: no [[child]] named 'hdmi' (children: panel)"},
      {"child = \"panel\"\nrepeat = 0\n", "edid.toml:13: scenario[0].repeat: repeat must be from 1 to 100000"},
  };
  for (const auto &c : cases) {
    const std::string text = fmt::format("{}\n[[scenario]]\naction = \"get-edid\"\n{}", kBoard, c.step);
    // The error must come from reading the text, before any machine exists. The failure after the
    // call is reached only if nothing was thrown.
    try {
      sim::ReadBoardText(text, "edid.toml");
      ADD_FAILURE() << c.step << " was accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
