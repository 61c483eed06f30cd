// dxesim as a user runs it, in-process: exit statuses, the report and its verdict, the JSON,
// trace and timeline outputs, the fault walk, and the boards shipped in Boards/.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "Firmware/LowMemory.h"
#include "Firmware/BootServices.h"
#include "Firmware/PcdDatabase.h"
#include "Trace/StatusNames.h"
#include "Guids.h"
#include "Boot.h"
#include "Cli.h"
#include "CliRun.h"
#include "FaultRun.h"
#include "ReportFormat.h"
#include "ReportSections.h"

namespace {

namespace fs = std::filesystem;

using clirun::CliRun;
using clirun::Dxesim;

fs::path Dir() { return scratch::ScratchDir("dxesim"); }

std::string WriteBoard(const std::string &name, const std::string &text) {
  const fs::path p = Dir() / name;
  std::ofstream(p) << text;
  return p.string();
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

constexpr const char *kPanel = R"toml(
name = "panel"
[[child]]
name = "panel"
device_path = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"
[edid]
device_path = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"
edid = "00FFFFFFFFFFFF00"
)toml";

TEST(Dxesim, UsageErrorsAndHelp) {
  const CliRun help = Dxesim({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(Has(help.out, "dxesim boot BOARD.toml [--trace out.jsonl] [--timeline out.json] [--json] [--trace-text]"));
  EXPECT_TRUE(Has(help.out, "dxesim faults BOARD.toml"));
  EXPECT_TRUE(Has(help.out, "install-protocol guid [handle] [interface_size]")) << "help lists the scenario actions";

  for (const auto &args : std::vector<std::vector<std::string>>{
           {"boot"}, {"reboot"}, {"boot", "a.toml", "--bogus"}, {"faults"}, {"--json"}}) {
    const CliRun r = Dxesim(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

// One error line naming file, line and key; the boot never starts.
TEST(Dxesim, BadBoardFileStopsBeforeAnythingRuns) {
  const std::string board = WriteBoard("bad.toml", "name = \"bad\"\n[[scenario]]\naction = \"get-edid\"\nchild = 7\n");
  const CliRun r = Dxesim({"boot", board});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, board + ":4: scenario[0].child: no [[child]] named '7' (children: none)\n");
  EXPECT_EQ(r.out, "");

  const CliRun missing = Dxesim({"boot", (Dir() / "absent.toml").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Has(missing.err, "absent.toml: cannot read the board file"));

  const CliRun faults = Dxesim({"faults", board});
  EXPECT_EQ(faults.code, 2);
}

// Inputs a new user tried that once passed or hung: each ends with exit 2 and one clear line
// before anything runs, or (where a boot ran) exit 1 with the line of the board that is wrong.
TEST(Dxesim, BadInputNeverPasses) {
  const CliRun folder = Dxesim({"boot", EDID_BOARDS_DIR});
  EXPECT_EQ(folder.code, 2);
  EXPECT_TRUE(Has(folder.err, "is a folder, not a board file")) << folder.err;
  EXPECT_EQ(std::count(folder.err.begin(), folder.err.end(), '\n'), 1) << folder.err;
  EXPECT_EQ(Dxesim({"faults", EDID_BOARDS_DIR}).code, 2);

  const std::string point = WriteBoard("point.toml", "[[fault]]\npoint = \"boot.allocatepool\"\noccurrence = 1\n");
  const CliRun unknown = Dxesim({"boot", point});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(Has(unknown.err, point + ":2: fault[0].point: 'boot.allocatepool' is not a fault point (known boot "
                                       "points: boot.AllocatePages, boot.AllocatePool,"))
      << unknown.err;
  EXPECT_EQ(unknown.out, "");

  // A fact no report has: the boot ran, so exit 1, with the line and the nearest fact.
  const std::string fact = WriteBoard("fact.toml", std::string(kPanel) + "[expect]\nstate = \"Resident\"\n"
                                                                         "\"edid.panel.stauts\" = \"EFI_SUCCESS\"\n");
  const CliRun absent = Dxesim({"boot", fact});
  EXPECT_EQ(absent.code, 1);
  EXPECT_TRUE(Has(absent.out, fact + ":11: expect.edid.panel.stauts: the report has no fact edid.panel.stauts "
                                     "(expected EFI_SUCCESS); did you mean edid.panel.status?"))
      << absent.out;

  for (const auto &shard : {"0/2", "3/2", "1/0", "x", "1/2/3"}) {
    const CliRun r = Dxesim({"faults", WriteBoard("s.toml", kPanel), "--shard", shard});
    EXPECT_EQ(r.code, 2) << shard;
    EXPECT_TRUE(Has(r.err, "write I/N")) << shard << r.err;
  }
  EXPECT_EQ(Dxesim({"faults", WriteBoard("m.toml", kPanel), "--from", "--pairs"}).code, 2);
}

// A run that keeps calling while no virtual time passes is stopped by the call bound and
// reported as hung, like a run past the time bound.
TEST(Dxesim, CallsWithoutVirtualTimeCountAsAHang) {
  const sim::BoardConfig board = sim::ReadBoardText(std::string(kPanel) + R"toml(
[[scenario]]
action = "get-edid"
child = "panel"
repeat = 100000
)toml", "calls.toml");
  sim::dxesim::BootOptions tight;
  tight.calls_without_time_limit = 5000;
  const auto r = sim::dxesim::BootBoard(board, tight);
  EXPECT_TRUE(r.hung);
  ASSERT_FALSE(r.Reasons().empty());
  EXPECT_TRUE(Has(r.Reasons().front(), "the boot hung: more than 5000 platform calls in a row while no virtual "
                                       "time passed"))
      << r.Reasons().front();
  EXPECT_LT(r.trace.Records().size(), 20000u) << "stopped at the bound, not at the end of the step";
}

// The README's board example, with its EDID placeholder filled in, boots and passes its own
// [expect] table, so the example cannot drift from what dxesim does.
TEST(Dxesim, ReadmeExampleBoardPasses) {
  const std::string readme = ReadFile(EDID_SOURCE_DIR "/README.md");
  size_t examples = 0;
  for (size_t at = readme.find("```toml\n"); at != std::string::npos; at = readme.find("```toml\n", at)) {
    at += 8;
    std::string text = readme.substr(at, readme.find("```", at) - at);
    // A valid 128-byte EDID: the header, zeros, and the checksum that makes the sum 0 mod 256.
    std::string edid = "00FFFFFFFFFFFF00";
    edid.append(2 * 119, '0');
    edid += fmt::format("{:02X}", (256 - (6 * 0xFF) % 256) % 256);
    const std::string placeholder = "\"00FFFFFFFFFFFF00...\"";
    if (const size_t p = text.find(placeholder); p != std::string::npos) text.replace(p, placeholder.size(), "\"" + edid + "\"");
    ++examples;
    const CliRun r = Dxesim({"boot", WriteBoard(fmt::format("readme{}.toml", examples), text)});
    EXPECT_EQ(r.code, 0) << text << r.out << r.err;
  }
  EXPECT_GE(examples, 1u);
}

TEST(Dxesim, DefaultBoardBootsResidentWithNoDiagnostics) {
  const CliRun r = Dxesim({});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Lifecycle state")) << r.out;
  EXPECT_TRUE(Has(r.out, "Resident"));
  EXPECT_TRUE(Has(r.out, "Result: PASS"));
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Dxesim, ExpectationsDecideTheExitStatus) {
  const CliRun pass = Dxesim({"boot", WriteBoard("pass.toml", std::string(kPanel) + R"toml(
[expect]
state = "Resident"
"edid.panel.status" = "EFI_SUCCESS"
"edid.panel.size" = 8
)toml")});
  EXPECT_EQ(pass.code, 0) << pass.out;

  const std::string failing = WriteBoard("fail.toml", std::string(kPanel) + R"toml(
[expect]
"edid.panel.size" = 128
"edid.panel.colour" = "blue"
)toml");
  const CliRun fail = Dxesim({"boot", failing});
  EXPECT_EQ(fail.code, 1);
  EXPECT_TRUE(Has(fail.out, "Result: FAIL"));
  EXPECT_TRUE(Has(fail.out, "expectation failed: " + failing + ":11: expect.edid.panel.size: expected 128, got 8")) << fail.out;
  EXPECT_TRUE(Has(fail.out, "expect.edid.panel.colour: the report has no fact edid.panel.colour (expected blue)")) << fail.out;
}

TEST(Dxesim, DiagnosticsAndHangsFailTheBoot) {
  const CliRun diag = Dxesim({"boot", WriteBoard("diag.toml", R"toml(
[[scenario]]
action = "uninstall-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
)toml")});
  EXPECT_EQ(diag.code, 1);
  EXPECT_TRUE(Has(diag.out, "diagnostic scenario-step-failed")) << diag.out;

  // Steps that run past the time limit stand for a boot that never ends.
  const CliRun hang = Dxesim({"boot", WriteBoard("hang.toml", R"toml(
[[scenario]]
action = "advance-time"
ms = 1000
[[scenario]]
action = "advance-time"
ms = 1000
[[scenario]]
action = "advance-time"
ms = 1
[[scenario]]
action = "exit-boot-services"
)toml")});
  EXPECT_EQ(hang.code, 1);
  EXPECT_TRUE(Has(hang.out, "the boot hung")) << hang.out;
}

// Warnings (misuse the driver makes by design) are shown with their reason and do not fail the
// boot; a diagnostic does. Here the controller is locked and the part left with WEL set.
TEST(Dxesim, WarningsAreShownAndDoNotFailTheBoot) {
  const std::string board = (fs::path(EDID_BOARDS_DIR) / "flash-spi-locked.toml").string();
  const CliRun text = Dxesim({"boot", board});
  EXPECT_EQ(text.code, 0) << text.out;
  EXPECT_TRUE(Has(text.out, "warning spi-write-locked")) << text.out;
  EXPECT_TRUE(Has(text.out, "FLOCKDN is set (the driver programs the controller without reading the lock)"));
  EXPECT_TRUE(Has(text.out, "Result: PASS (Resident, no diagnostics, 7 warnings")) << text.out;

  const CliRun json = Dxesim({"boot", board, "--json"});
  ASSERT_EQ(json.code, 0);
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["passed"], true);
  EXPECT_TRUE(report["diagnostics"].empty());
  ASSERT_EQ(report["warnings"].size(), 7u);
  EXPECT_EQ(report["warnings"][0]["code"], "spi-write-locked");
  EXPECT_EQ(report["facts"]["warnings"], 7);
  EXPECT_TRUE(report["reasons"].empty());

  const sim::dxesim::BootResult r = sim::dxesim::BootBoard(sim::ReadBoardFile(board));
  EXPECT_TRUE(r.Passed());
  EXPECT_EQ(r.warnings.size(), 7u);
}

TEST(Dxesim, JsonTraceAndTimelineOutputs) {
  const std::string board = WriteBoard("outputs.toml", std::string(kPanel) + R"toml(
[[scenario]]
action = "get-edid"
child = "panel"
)toml");
  const std::string trace = (Dir() / "out.jsonl").string();
  const std::string timeline = (Dir() / "out.json").string();
  const CliRun r = Dxesim({"boot", board, "--json", "--trace", trace, "--timeline", timeline});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  // The trace as text goes into the one JSON document, not after it.
  const CliRun both = Dxesim({"boot", board, "--json", "--trace-text"});
  ASSERT_EQ(both.code, 0) << both.err;
  const auto with_text = nlohmann::json::parse(both.out);
  ASSERT_TRUE(with_text["trace_text"].is_array());
  EXPECT_FALSE(with_text["trace_text"].empty());

  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["board"], "panel");
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["facts"]["state"], "Resident");
  EXPECT_EQ(report["facts"]["edid.panel.status"], "EFI_SUCCESS");
  EXPECT_EQ(report["facts"]["diagnostics"], 0) << "numbers as numbers";
  EXPECT_EQ(report["facts"]["edid.panel.outputs_written"], true) << "booleans as booleans";
  EXPECT_FALSE(report["sections"].empty());

  std::istringstream lines(ReadFile(trace));
  std::string line;
  size_t records = 0, scenario = 0;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line);
    ++records;
    if (j["channel"] == "scenario") {
      ++scenario;
      EXPECT_EQ(j["op"], "get-edid");
    }
  }
  EXPECT_GT(records, 1u);
  EXPECT_EQ(scenario, 1u);

  const auto doc = nlohmann::json::parse(ReadFile(timeline));
  std::set<std::string> span_categories;
  for (const auto &e : doc["traceEvents"])
    if (e["ph"] == "X") span_categories.insert(e["cat"].get<std::string>());
  EXPECT_TRUE(span_categories.contains("scenario"));
  EXPECT_TRUE(span_categories.contains("boot")) << "the load span";

  const CliRun text = Dxesim({"boot", board, "--trace-text"});
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(Has(text.out, "\nTrace\n"));
  EXPECT_TRUE(Has(text.out, "get-edid child=panel"));

  const CliRun unwritable = Dxesim({"boot", board, "--trace", (Dir() / "no" / "such" / "dir.jsonl").string()});
  EXPECT_EQ(unwritable.code, 2);
  EXPECT_EQ(unwritable.out, "") << "nothing runs when an output cannot be written";
}

// The panel board with one GetEdid call of the scenario.
sim::BoardConfig PanelAskedOnce(const char *file) {
  return sim::ReadBoardText(std::string(kPanel) + R"toml(
[[scenario]]
action = "get-edid"
child = "panel"
)toml", file);
}

// Same board, same result, byte for byte: each boot starts from fresh driver state.
TEST(Dxesim, BootsAreRepeatable) {
  const sim::BoardConfig board = PanelAskedOnce("repeat.toml");
  std::ostringstream first, second;
  sim::dxesim::BootBoard(board).trace.WriteJsonLines(first);
  sim::dxesim::BootBoard(board).trace.WriteJsonLines(second);
  EXPECT_EQ(first.str(), second.str());
}

// A machine built after a boot whose driver wrote pool and pages and freed them reads, byte for
// byte, as one built before it: the arena it takes over gives back as zero everything handed
// out, so nothing of the earlier boot shows in its tables or in its free memory.
TEST(Dxesim, AMachineAfterABootReadsAsTheFirst) {
  const sim::BoardConfig board = PanelAskedOnce("after.toml");
  struct Snapshot {
    std::vector<sim::ArenaRange> ranges;
    std::vector<uint8_t> bytes;  // every allocation's, in address order
  };
  // Free memory is checked near both ends of the arena, where pool (lowest) and pages and
  // platform data (highest) are placed.
  constexpr uint64_t kEnds = 16ull << 20;
  const auto snapshot = [&] {
    sim::Machine m(board);
    const sim::LowMemory &arena = m.BootServices().Memory();
    Snapshot s;
    s.ranges = arena.Allocations();
    uint64_t cursor = arena.Base();
    const auto free_reads_zero = [&](uint64_t from, uint64_t to) {
      for (uint64_t a = from; a < to; ++a) {
        if (a == arena.Base() + kEnds) a = std::max(a, arena.Limit() - kEnds);
        if (a >= to) break;
        if (*static_cast<const uint8_t *>(sim::LowMemory::Host(a)) != 0) {
          ADD_FAILURE() << fmt::format("free byte 0x{:X} reads nonzero", a);
          return;
        }
      }
    };
    for (const sim::ArenaRange &r : s.ranges) {
      free_reads_zero(cursor, r.base);
      const auto *p = static_cast<const uint8_t *>(sim::LowMemory::Host(r.base));
      s.bytes.insert(s.bytes.end(), p, p + (r.End() - r.base));
      cursor = r.End();
    }
    free_reads_zero(cursor, arena.Limit());
    return s;
  };
  const Snapshot before = snapshot();
  const auto boot = sim::dxesim::BootBoard(board);
  ASSERT_TRUE(boot.Passed()) << boot.Reasons().front();
  const Snapshot after = snapshot();
  ASSERT_EQ(after.ranges.size(), before.ranges.size());
  for (size_t i = 0; i < before.ranges.size(); ++i) {
    EXPECT_EQ(after.ranges[i].base, before.ranges[i].base) << i;
    EXPECT_EQ(after.ranges[i].pages, before.ranges[i].pages) << i;
  }
  EXPECT_TRUE(after.bytes == before.bytes) << "an allocation holds bytes of the earlier boot";
}

// A boot stopped at the time limit inside the driver (here during load, at the first access
// that costs time) is reported as hung, and the next boot starts clean.
TEST(Dxesim, HungBootIsStoppedInsideTheDriverAndTheNextBootIsClean) {
  const sim::BoardConfig board = sim::ReadBoardText(kPanel, "hang.toml");
  sim::dxesim::BootOptions tight;
  tight.time_limit_ps = 1;
  const auto hung = sim::dxesim::BootBoard(board, tight);
  EXPECT_TRUE(hung.hung);
  EXPECT_EQ(hung.state, sim::Lifecycle::NotLoaded);
  EXPECT_FALSE(hung.Passed());
  EXPECT_NE(hung.Reasons().front().find("the boot hung"), std::string::npos) << hung.Reasons().front();
  EXPECT_TRUE(hung.report.FindFact("state")) << "the report is still made";

  const auto next = sim::dxesim::BootBoard(board);
  EXPECT_TRUE(next.Passed()) << next.Reasons().front();
}

// Boards whose scenario loads a second image run in image mode only (Tests/ImageMode).
bool NeedsImageMode(const sim::BoardConfig &board) {
  for (const auto &step : board.scenario)
    if (step.action == "load-image") return true;
  return false;
}

TEST(Dxesim, FaultsCommandReportsEachRun) {
  const CliRun r = Dxesim({"faults", WriteBoard("walk.toml", kPanel)});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "boot.HandleProtocol#1")) << r.out;
  EXPECT_TRUE(Has(r.out, "Result: PASS")) << r.out;
}

// A boot that keeps only the records its report reads gives the same report, verdict and fault
// counts as one that keeps the whole trace, on every shipped board and for a hang.
TEST(Dxesim, BootWithoutTheTraceReportsTheSame) {
  std::vector<std::pair<std::string, sim::BoardConfig>> boards;
  for (const auto &entry : fs::directory_iterator(EDID_BOARDS_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    sim::BoardConfig board = sim::ReadBoardFile(entry.path());
    if (!NeedsImageMode(board)) boards.emplace_back(entry.path().filename().string(), std::move(board));
  }
  boards.emplace_back("hang", sim::ReadBoardText(kPanel, "hang.toml"));
  for (const auto &[name, board] : boards) {
    SCOPED_TRACE(name);
    sim::dxesim::BootOptions traced, untraced;
    untraced.keep_trace = false;
    if (name == "hang") traced.time_limit_ps = untraced.time_limit_ps = 300'000'000;  // inside TSC calibration
    const auto full = sim::dxesim::BootBoard(board, traced);
    const auto lean = sim::dxesim::BootBoard(board, untraced);
    EXPECT_EQ(sim::dxesim::ReportJson(board, full).dump(1), sim::dxesim::ReportJson(board, lean).dump(1));
    EXPECT_EQ(full.Reasons(), lean.Reasons());
    EXPECT_EQ(full.fault_counts, lean.fault_counts);
    // A board with timers keeps its trace: its report reads what each notify interrupted.
    if (board.timers.empty()) {
      EXPECT_LT(lean.trace.Records().size(), full.trace.Records().size());
    }
    if (name == "hang") {
      EXPECT_TRUE(lean.hung);
    }
  }
}

// Every board shipped in Boards/ reads and passes.
TEST(Dxesim, ShippedBoardsPass) {
  size_t boards = 0;
  for (const auto &entry : fs::directory_iterator(EDID_BOARDS_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    ++boards;
    if (NeedsImageMode(sim::ReadBoardFile(entry.path()))) continue;
    const CliRun r = Dxesim({"boot", entry.path().string()});
    EXPECT_EQ(r.code, 0) << entry.path() << "\n" << r.out << r.err;
  }
  EXPECT_GT(boards, 1u);
}

}  // namespace

namespace {

std::string ShippedBoard(const std::string &name) { return std::string(EDID_BOARDS_DIR) + "/" + name; }

}  // namespace

TEST(DxesimReport, VerdictFirstAndLastAndBrief) {
  const CliRun full = Dxesim({"boot", ShippedBoard("edid-override.toml")});
  ASSERT_EQ(full.code, 0) << full.err;
  const std::string verdict = full.out.substr(0, full.out.find('\n'));
  EXPECT_EQ(verdict.rfind("Result: PASS (", 0), 0u) << full.out;
  EXPECT_TRUE(full.out.ends_with(verdict + "\n")) << "the same verdict closes the report";

  const std::string failing = WriteBoard("fail.toml", std::string(kPanel) + "[expect]\n\"edid.panel.size\" = 128\n");
  const CliRun fail = Dxesim({"boot", failing});
  EXPECT_EQ(fail.code, 1);
  EXPECT_EQ(fail.out.rfind("Result: FAIL: expectation failed: " + failing + ":10: expect.edid.panel.size: expected 128, got 8\n", 0), 0u) << fail.out;

  const CliRun brief = Dxesim({"boot", ShippedBoard("edid-override.toml"), "--brief"});
  EXPECT_EQ(brief.code, 0);
  EXPECT_EQ(brief.out,
            "Board  edid-override: integrated graphics, EDID override record for the internal panel\n"
            "EDID   record of 128 bytes (SIM 0x1080, 1920x1080); panel EFI_SUCCESS (128 bytes, the record's); "
            "hdmi EFI_UNSUPPORTED; nopath EFI_UNSUPPORTED\n"
            "Flash  no flash candidates in the PCDs\n"
            "\n" + verdict + "\n");
  const CliRun flash = Dxesim({"boot", ShippedBoard("flash-candidates.toml"), "--brief"});
  EXPECT_TRUE(Has(flash.out, "Flash  identified PCD 9 (0x9), tried 5,7,9, hint 9, SPI part EF4017, LVSCC 0x20052005"))
      << flash.out;
}

// The SPI section tells what the driver wrote at its SPI BAR whoever decoded it: with RCBA
// disabled nobody does, the writes float and the controller holds none of them; the same with
// the trace kept or not.
TEST(DxesimReport, SpiProgrammingNobodyDecodes) {
  const sim::BoardConfig board =
      sim::ReadBoardText(ReadFile(ShippedBoard("flash-spi.toml")) + "\n[lpc]\nrcba = 0xFED1C000\n", "rcba-disabled.toml");
  for (const bool keep_trace : {true, false}) {
    SCOPED_TRACE(keep_trace ? "trace kept" : "no trace");
    sim::dxesim::BootOptions options;
    options.keep_trace = keep_trace;
    const auto r = sim::dxesim::BootBoard(board, options);
    auto fact = [&](std::string_view key) { return std::string(r.report.FindFact(key).value_or("<absent>")); };
    EXPECT_EQ(fact("spi.opmenu_low"), "0x105209F");
    EXPECT_EQ(fact("spi.opmenu_low_register"), "0x0");
    EXPECT_EQ(fact("spi.optype"), "0xEE4C");
    EXPECT_EQ(fact("spi.lvscc"), "none") << "no descriptor read, no VSCC programmed";
    EXPECT_EQ(fact("spi.cycles"), "0");
  }
}

TEST(DxesimReport, EdidsAreDecodedAndBadRecordsNamed) {
  const CliRun r = Dxesim({"boot", ShippedBoard("edid-override.toml")});
  EXPECT_TRUE(Has(r.out, "EDID decoded             SIM product 0x1080 \"SIM PANEL\", 1920x1080 @ 60.000 Hz (148.500 MHz), "
                         "34 x 19 cm, EDID 1.4, checksum valid"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "EDID decoded                SIM product 0x1080")) << "the GetEdid output of the panel too";

  // The same panel EDID with its checksum off by one and a record that claims 100 bytes.
  std::string board = ReadFile(ShippedBoard("edid-override.toml"));
  const size_t at = board.find("0000007A\"\"\"");
  ASSERT_NE(at, std::string::npos);
  board.replace(at, 8, "0000007B");
  board.replace(board.find("[[scenario]]"), 0, "edid_size = 100\n\n");
  board = board.substr(0, board.find("[expect]"));
  const CliRun bad = Dxesim({"boot", WriteBoard("bad-edid.toml", board), "--json"});
  const auto j = nlohmann::json::parse(bad.out);
  EXPECT_EQ(j["facts"]["edid.record.checksum_valid"], false);
  EXPECT_EQ(j["facts"]["edid.record.size_valid"], false);
  EXPECT_EQ(j["facts"]["edid.record.size"], 100);
  std::string problems;
  for (const auto &s : j["sections"])
    for (const auto &row : s["rows"])
      if (row["label"] == "EDID problem") problems += row["value"].get<std::string>() + "\n";
  EXPECT_TRUE(Has(problems, "block 0 checksum 0x7B, should be 0x7A")) << problems;
  EXPECT_TRUE(Has(problems, "the record's EdidSize says 100 bytes; 128 bytes are behind its pointer")) << problems;
}

TEST(DxesimReport, TraceValuesKeepTheirMeaning) {
  const std::string board = WriteBoard("trace.toml", std::string(kPanel) + "[[scenario]]\naction = \"get-edid\"\nchild = \"panel\"\n");
  const std::string trace = (Dir() / "out.jsonl").string();
  const std::string timeline = (Dir() / "out.json").string();
  const CliRun r = Dxesim({"boot", board, "--trace", trace, "--timeline", timeline, "--trace-text"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(ReadFile(trace));
  std::string line;
  bool status_named = false, address_hex = false, line_decimal = false;
  while (std::getline(lines, line)) {
    const auto fields = nlohmann::json::parse(line)["fields"];
    for (const auto &[name, value] : fields.items()) {
      // No number a viewer would round: every value above 2^53 is text.
      if (value.is_number_unsigned()) {
        EXPECT_LE(value.get<uint64_t>(), 1ull << 53) << line;
      }
      if (name == "status") {
        ASSERT_TRUE(value.is_string()) << line;
        EXPECT_EQ(value.get<std::string>().rfind("EFI_", 0), 0u) << line;
        status_named = true;
      }
      if (name == "address") {
        ASSERT_TRUE(value.is_string()) << line;
        EXPECT_EQ(value.get<std::string>().rfind("0x", 0), 0u) << line;
        address_hex = true;
      }
      if (name == "line") {
        EXPECT_TRUE(value.is_number()) << line;
        line_decimal = true;
      }
    }
  }
  EXPECT_TRUE(status_named && address_hex && line_decimal);
  EXPECT_TRUE(Has(r.out, "get-edid child=panel line=9")) << "scenario lines in decimal";
  EXPECT_TRUE(Has(r.out, "status=EFI_SUCCESS"));
  EXPECT_TRUE(Has(ReadFile(timeline), "\"status\":\"EFI_SUCCESS\""));
}

// The report writes a PCD token's name itself: the same text as the database's PcdTokenName,
// for tokens of one to sixteen hex digits.
TEST(Dxesim, ReportTokenNamesAreTheDatabaseNames) {
  sim::Report r;
  for (const uint64_t token : {uint64_t{0}, uint64_t{1}, uint64_t{0xF}, uint64_t{0x10}, uint64_t{0x30001}, uint64_t{0xFFFFFFFF},
                               uint64_t{0x123456789}, UINT64_MAX})
    EXPECT_EQ(sim::dxesim::TokenName(r, token), sim::PcdTokenName(token)) << token;
}

// The report names statuses and handles itself: the same text as StatusName and HandleName,
// for known statuses, a warning, an error the table lacks and a value with no bit set, and for
// a NULL handle, a pointer that is no handle and handles of the board.
TEST(Dxesim, ReportStatusAndHandleNamesAreTheModelNames) {
  sim::Report r;
  for (const EFI_STATUS status : {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_WARN_UNKNOWN_GLYPH, EFI_ERROR_BIT | 0x7F,
                                  static_cast<EFI_STATUS>(0x1234), static_cast<EFI_STATUS>(UINT64_MAX)})
    EXPECT_EQ(sim::dxesim::StatusText(r, status), sim::StatusName(status)) << status;

  sim::Machine m{sim::BoardConfig{}};
  const sim::BootServicesModel &boot = m.BootServices();
  int not_a_handle = 0;
  for (const EFI_HANDLE h : {EFI_HANDLE{nullptr}, static_cast<EFI_HANDLE>(&not_a_handle), m.Pcd().Handle()})
    EXPECT_EQ(sim::dxesim::HandleText(r, boot, h), boot.HandleName(h));
  const auto all = boot.HandlesWith(&gPcdProtocolGuid);
  ASSERT_FALSE(all.empty());
  for (const EFI_HANDLE h : all) EXPECT_EQ(sim::dxesim::HandleText(r, boot, h), boot.HandleName(h));
}
