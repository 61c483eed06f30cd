/*
 * Turns the command line into one boot or a walk over injected faults, and the outcome into an
 * exit status. RunDxesim declares the options, parses them into local argument structs and loads
 * the board from a file or from the built-in text, with a flash image applied on top if one is
 * given. A single boot then goes through Boot, which opens the output files, runs BootBoard and
 * prints the result in the chosen format; a walk goes to RunFaultsCommand. Helpers report bad
 * input by throwing, and RunDxesim turns those exceptions into a message on the error stream and
 * status 2.
 */
#include "Cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "Board/BoardFile.h"
#include "Board/FlashImage.h"
#include "Board/Scenario.h"
#include "BoardText/BoardFiles.h"
#include "BoardText/TomlReader.h"
#include "Boot.h"
#include "DefaultBoard.h"
#include "FaultRun.h"
#include "ReportFormat.h"

namespace sim::dxesim {

namespace {

constexpr const char *kUsage =
    "Boots the EdidOverrideDxe driver on a simulated board and reports what it did.\n"
    "\n"
    "  dxesim                              boot the built-in default board, print the report\n"
    "  dxesim boot BOARD.toml [--trace out.jsonl] [--timeline out.json] [--json] [--trace-text] [--brief]\n"
    "  dxesim boot --flash-image dump.bin [BOARD.toml] [--part NAME | --jedec-id EF4017]\n"
    "                                      boot a whole SPI flash image as flashrom reads it\n"
    "  dxesim faults BOARD.toml [--once | --from | --pairs] [--shard I/N]\n"
    "                                      fail platform calls and hardware steps: each once, each\n"
    "                                      from an occurrence on, or two in one run\n"
    "  add --image EdidOverrideDxe.efi to either to run the real PE32+ image natively instead of\n"
    "  the host build (its linker map must lie beside it)\n";

// Builds the text below the help from the action registry, so a newly registered action shows up
// without an edit here. Required keys are printed bare and optional ones in brackets.
std::string Footer() {
  std::string text =
      "Exit status: 0 when the boot ends Resident with no diagnostics (warnings are shown, they do\n"
      "not fail it) and every [expect] entry of the board holds; 1 when not (the reason is\n"
      "printed); 2 for bad usage, a bad board file or a flash image that no part fits.\n"
      "\n"
      "Scenario actions ([[scenario]] action = ..., also the notify of a [[timer]]):\n";
  // Must come before the loop, which lists only what is registered by then. RunDxesim builds the
  // footer before it parses, so this runs on every invocation, and BootOnce calls it again for
  // each boot.
  RegisterAllScenarioActions();
  for (const auto &a : ScenarioActions()) {
    std::string args;
    for (const auto &k : a.required) args += " " + k;
    for (const auto &k : a.optional) args += " [" + k + "]";
    text += fmt::format("  {}{}\n", a.name, args);
    // The help wrapped to the width of a terminal.
    std::string line;
    // The <= lets the last word through: there end becomes the help's length and pos moves one
    // past it, which ends the loop. An empty help makes one pass with an empty word and prints
    // nothing.
    for (size_t pos = 0; pos <= a.help.size();) {
      size_t end = a.help.find(' ', pos);
      if (end == std::string::npos) end = a.help.size();
      const std::string word = a.help.substr(pos, end - pos);
      // The 1 is the joining space: 80 characters plus a 7-letter word make 88 and stay, while an
      // 8-letter word starts a new line. The indent of six is not counted. A word longer than 88
      // is not split but gets a line of its own.
      if (!line.empty() && line.size() + 1 + word.size() > 88) {
        text += "      " + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      pos = end + 1;
    }
    // Writes the last, partly filled line, which the loop leaves behind.
    if (!line.empty()) text += "      " + line + "\n";
  }
  return text;
}

// Filled in by the parser through references. A default-constructed value means a text report from
// the host build with no trace output, which is how the run without a subcommand uses it.
struct BootArgs {
  std::string board;
  std::string image_path;
  FlashImageRequest flash_image;
  std::string trace_path;
  std::string timeline_path;
  bool json = false;
  bool trace_text = false;
  bool brief = false;
};

// Returns null once the error is printed, so the caller only has to return. Opening truncates, so
// an existing file loses its content even if the run stops later.
std::unique_ptr<std::ofstream> OpenOutput(const std::string &path, std::ostream &err) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) {
    err << fmt::format("dxesim: {}: cannot write the file\n", path);
    return nullptr;
  }
  return file;
}

// The image of --image, read and checked before anything runs; a board whose scenario needs
// image mode refuses host mode.
std::optional<image::DriverImageFile> ImageFor(const BoardConfig &board, const std::string &path) {
  if (path.empty()) {
    for (const auto &step : board.scenario)
      if (step.action == "load-image")
        throw BoardError(board.source, step.line, "action",
                         "load-image needs image mode: run the board with --image EdidOverrideDxe.efi");
    return std::nullopt;
  }
  return image::ReadDriverImage(path);
}

// Returns 0 when the boot passed, 1 when it did not, and 2 when an output file cannot be opened or
// written.
int Boot(const BoardConfig &board, const BootArgs &args, std::ostream &out, std::ostream &err) {
  // Outputs are opened before the boot, so a bad path stops the run before anything runs.
  std::unique_ptr<std::ofstream> trace_file, timeline_file;
  if (!args.trace_path.empty() && !(trace_file = OpenOutput(args.trace_path, err))) return 2;
  if (!args.timeline_path.empty() && !(timeline_file = OpenOutput(args.timeline_path, err))) return 2;

  // Has to outlive BootBoard, because the options hold only a pointer into it.
  const std::optional<image::DriverImageFile> image = ImageFor(board, args.image_path);
  BootOptions options;
  options.image = image ? &*image : nullptr;
  // Records are kept only if something will print or save them; otherwise BootBoard keeps just
  // those its report reads.
  options.keep_trace = args.trace_text || trace_file || timeline_file;
  const BootResult result = BootBoard(board, options);
  if (args.json) {
    nlohmann::json report = ReportJson(board, result);
    if (args.trace_text) {
      // WriteText writes only to a stream, so its output is caught in a string and split into an
      // array with one element per line.
      std::ostringstream text;
      result.trace.WriteText(text);
      nlohmann::json lines = nlohmann::json::array();
      std::istringstream in(text.str());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      report["trace_text"] = std::move(lines);
    }
    out << report.dump(2) << '\n';
  } else if (args.brief) {
    WriteBriefText(board, result, out);
  } else {
    // The verdict first, so a long report need not be scrolled for it; and again at the end.
    out << VerdictLine(result) << "\n\n";
    WriteReportText(result.report, out);
    WriteVerdictText(result, out);
  }
  // With --json, stdout stays one JSON document: the trace goes into it.
  if (args.trace_text && !args.json) {
    out << "\nTrace\n";
    result.trace.WriteText(out);
  }
  if (trace_file) result.trace.WriteJsonLines(*trace_file);
  if (timeline_file) result.trace.WriteChromeTrace(*timeline_file);
  // A failed write outranks the verdict: the status is 2 even if the boot passed.
  if ((trace_file && !*trace_file) || (timeline_file && !*timeline_file)) {
    err << "dxesim: writing a trace file failed\n";
    return 2;
  }
  if (result.Passed()) return 0;
  if (args.json)
    for (const auto &reason : result.Reasons()) err << "dxesim: FAIL: " << reason << '\n';
  return 1;
}

}  // namespace

int RunDxesim(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
  CLI::App app(kUsage, "dxesim");
  app.footer(Footer());
  // Zero subcommands is allowed and means a boot of the built-in board.
  app.require_subcommand(0, 1);

  BootArgs boot_args;
  CLI::App *boot = app.add_subcommand("boot", "boot the driver on BOARD.toml and print the report");
  boot->add_option("BOARD.toml", boot_args.board, "the board file (optional with --flash-image)");
  // The flash options below take a list, and a list option would normally swallow every argument
  // after it. With extra arguments off, each flag takes one value, so in "--flash-image dump.bin
  // BOARD.toml" the second name still reaches this positional.
  boot->add_option("--flash-image", boot_args.flash_image.files,
                   "a whole SPI flash image as flashrom reads it (4, 8 or 16 MiB; twice for two parts): its "
                   "descriptor and contents replace the board's SPI flash")
      ->allow_extra_args(false);
  boot->add_option("--part", boot_args.flash_image.parts,
                   "the part holding the image, from the parts table (W25Q64, MX25L6405D, ...); twice for two parts")
      ->allow_extra_args(false);
  boot->add_option("--jedec-id", boot_args.flash_image.jedec_ids,
                   "the ID bytes the part answers to 0x9F (EF4017), for a part the table lacks")
      ->allow_extra_args(false);
  boot->add_option("--trace", boot_args.trace_path, "write every platform interaction as JSON Lines to this file");
  boot->add_option("--timeline", boot_args.timeline_path,
                   "write a Chrome trace-event timeline (opens in Perfetto) to this file");
  boot->add_flag("--json", boot_args.json, "print the report as JSON instead of text");
  boot->add_flag("--trace-text", boot_args.trace_text, "print the trace after the report");
  boot->add_option("--image", boot_args.image_path,
                   "run this PE32+ driver image natively (image mode), its linker map beside it");
  boot->add_flag("--brief", boot_args.brief,
                 "print only the board, the EDID override outcome, the flash outcome and the verdict");

  // The options keep references to these variables, so they must stay alive until the parse is
  // done.
  std::string faults_board, faults_image;
  bool once = false, from = false, pairs = false;
  std::string shard;
  FaultWalkOptions walk;
  CLI::App *faults = app.add_subcommand("faults", "fail platform calls and hardware steps, one run each");
  faults->add_option("BOARD.toml", faults_board, "the board file")->required();
  faults->add_option("--image", faults_image, "walk the faults with this PE32+ driver image (image mode)");
  CLI::Option *once_opt = faults->add_flag("--once", once, "fail each walked occurrence once (the default)");
  CLI::Option *from_opt =
      faults->add_flag("--from", from, "fail each walked occurrence and every later one: a fault that persists");
  CLI::Option *pairs_opt = faults->add_flag(
      "--pairs", pairs, "fail two walked occurrences in one run: every pair, or every k-th beyond --max-pairs");
  // An exclusion works in both directions, so these two statements cover all three pairs of modes.
  once_opt->excludes(from_opt)->excludes(pairs_opt);
  from_opt->excludes(pairs_opt);
  faults->add_option("--max-pairs", walk.max_pairs, "the most pair runs before pairs are sampled (default 2000)")
      ->check(CLI::Range(size_t{1}, size_t{1} << 24));
  faults->add_option("--shard", shard,
                     "I/N: make only every N-th run of the run list, from the I-th (the union of the N "
                     "shards is the whole walk)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Prints the help or the error and returns 0 for a help request. The library's other codes are
    // folded into 2, so that a usage error cannot be taken for the 1 of a failed boot.
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }

  try {
    if (*boot) {
      FlashImageRequest &dump = boot_args.flash_image;
      if (dump.files.empty()) {
        if (boot_args.board.empty()) {
          err << "dxesim: boot: give BOARD.toml, or --flash-image dump.bin (run with --help for more)\n";
          return 2;
        }
        // Without a dump these options would have no effect, so they are refused rather than
        // ignored.
        if (!dump.parts.empty() || !dump.jedec_ids.empty()) {
          err << "dxesim: boot: --part and --jedec-id name the part of a --flash-image dump\n";
          return 2;
        }
        return Boot(ReadBoardFile(boot_args.board), boot_args, out, err);
      }
      // Recorded before the fallback to the built-in board, after which the two cases would look
      // the same to ApplyFlashImage.
      dump.board_given = !boot_args.board.empty();
      BoardConfig board = dump.board_given ? ReadBoardFile(boot_args.board)
                                           : ReadBoardText(DefaultBoardText(), std::string(kBuiltInBoardSource));
      // Changes the board in place, so it has to run before the boot reads it.
      ApplyFlashImage(board, dump);
      return Boot(board, boot_args, out, err);
    }
    if (*faults) {
      // The once flag needs no test, being the mode left when neither of the others is set.
      walk.mode = from ? FaultMode::From : pairs ? FaultMode::Pairs : FaultMode::Once;
      if (!shard.empty()) {
        size_t i = 0, n = 0;
        char slash = 0, rest = 0;
        // Exactly three conversions must succeed. The fourth catches trailing text: "2/8" yields 3
        // and "2/8x" yields 4, which is refused, as are "0/8" and "9/8".
        if (std::sscanf(shard.c_str(), "%zu%c%zu%c", &i, &slash, &n, &rest) != 3 || slash != '/' || n == 0 ||
            i == 0 || i > n) {
          err << fmt::format("dxesim: --shard {}: write I/N with 1 <= I <= N, e.g. --shard 2/8\n", shard);
          return 2;
        }
        // The user counts shards from 1 and the walk from 0: 2/8 becomes index 1 of 8.
        walk.shard_index = i - 1;
        walk.shard_count = n;
      }
      const BoardConfig board = ReadBoardFile(faults_board);
      const std::optional<image::DriverImageFile> image = ImageFor(board, faults_image);
      BootOptions options;
      options.image = image ? &*image : nullptr;
      return RunFaultsCommand(board, walk, options, out);
    }
    return Boot(ReadBoardText(DefaultBoardText(), std::string(kBuiltInBoardSource)), {}, out, err);
  } catch (const BoardError &e) {
    // Printed without the program name, unlike the messages of the handlers below.
    err << e.what() << '\n';
    return 2;
  } catch (const image::PeError &e) {
    err << "dxesim: " << e.what() << '\n';
    return 2;
  } catch (const FlashImageError &e) {
    err << "dxesim: " << e.what() << '\n';
    return 2;
  } catch (const std::exception &e) {
    // Stands last because a handler for the base class would otherwise take derived exceptions
    // before their own handlers.
    err << "dxesim: " << e.what() << '\n';
    return 2;
  }
}

}  // namespace sim::dxesim
