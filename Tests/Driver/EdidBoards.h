// Boards for the driver suites: a graphics controller with video output children and, when a
// test wants one, a board EDID record.
#pragma once
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/Machine.h"

namespace test {

inline constexpr const char *kPanelPath = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)";
inline constexpr const char *kExternalPath = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)";

// An EDID block: the fixed header, then a recognisable pattern.
inline std::vector<uint8_t> SampleEdid() {
  std::vector<uint8_t> edid{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (int i = 8; i < 128; ++i) edid.push_back(uint8_t(i));
  return edid;
}

// panel and external differ in the last node; "longer" is the panel's path with one more node;
// "bare" has no device path.
inline sim::BoardConfig GraphicsBoard(std::optional<sim::EdidRecordConfig> record = std::nullopt) {
  sim::BoardConfig board;
  board.name = "graphics";
  board.children = {
      {"panel", kPanelPath},
      {"external", kExternalPath},
      {"longer", fmt::format("{}/Ctrl(0x0)", kPanelPath)},
      {"bare", ""},
  };
  board.edid = std::move(record);
  return board;
}

inline sim::EdidRecordConfig PanelRecord() {
  sim::EdidRecordConfig record;
  record.attributes = 0x02;  // EFI_EDID_OVERRIDE_ENABLE_HOT_PLUG
  record.edid = SampleEdid();
  record.device_path = kPanelPath;
  return record;
}

// Make the next occurrence of a fault point fail (the points count from the machine's start).
inline void FailNext(sim::Machine &machine, const std::string &point) {
  auto &faults = machine.Ctx().faults;
  faults.Add({point, faults.Count(point) + 1});
}

}  // namespace test
