#include "Board/BoardFile.h"

#include "BoardText/BoardFiles.h"
#include "BoardText/TomlReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "Board/DevicePathText.h"
#include "Board/FlashCandidates.h"
#include "Board/Scenario.h"
#include "Board/SmmSteps.h"
#include "Firmware/FirmwareDataBoard.h"
#include "Firmware/SmmBoard.h"
#include "Trace/StatusNames.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/HardwareBoard.h"
#include "Trace/FaultPoints.h"

namespace sim {

namespace {

// Names that end up in fact keys ("edid.<child>.status") and in scenario arguments.
bool IsPlainName(std::string_view s) {
  // The loop below would accept an empty string, so it is refused here.
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}


// A scalar board value as the text a scenario argument or an expectation carries. Hex integers
// keep their hex form, so messages show what was written.
std::optional<std::string> ScalarText(const toml::node &n) {
  if (const auto *s = n.as_string()) return s->get();
  if (const auto *i = n.as_integer()) {
    // Negative numbers leave before the cast to unsigned, which would print -1 as
    // 18446744073709551615.
    if (i->get() < 0) return fmt::format("{}", i->get());
    const auto u = static_cast<uint64_t>(i->get());
    // The number is formatted anew, not copied from the file: 0x00ff comes back as "0xFF", while a
    // plain 255 stays "255".
    if ((i->flags() & toml::value_flags::format_as_hexadecimal) != toml::value_flags::none)
      return fmt::format("0x{:X}", u);
    return fmt::format("{}", u);
  }
  if (const auto *b = n.as_boolean()) return b->get() ? "true" : "false";
  // Floats, dates, arrays and tables have no text form here; callers turn the empty result into a
  // failure on the key.
  return std::nullopt;
}

// The text was parsed as it was read; a problem fails the key.
void CheckDevicePathText(const TomlSection &s, std::string_view key, const DevicePathConfig &path) {
  if (!path.Problem().empty()) s.Fail(key, path.Problem());
}

// Callers pass the pair of types that "boot" and "runtime" stand for, so the same words work for
// code and for data. An absent key yields the fallback; a wrong one fails rather than falling
// back.
EFI_MEMORY_TYPE MemoryType(TomlSection &s, std::string_view key, EFI_MEMORY_TYPE boot, EFI_MEMORY_TYPE runtime,
                           EFI_MEMORY_TYPE fallback) {
  const toml::node *n = s.Node(key);
  if (n == nullptr) return fallback;
  if (const auto *str = n->as_string()) {
    if (str->get() == "boot") return boot;
    if (str->get() == "runtime") return runtime;
    s.Fail(key, fmt::format("'{}' is not a memory type: write \"boot\", \"runtime\" or a memory type number",
                            str->get()));
  }
  if (const auto *i = n->as_integer()) {
    // The bound is tested on the signed 64-bit value before the cast, so the conversion to the
    // enum cannot hide a negative or oversized number.
    if (i->get() < 0 || i->get() >= EfiMaxMemoryType)
      s.Fail(key, fmt::format("memory type {} is out of range (0 to {})", i->get(), EfiMaxMemoryType - 1));
    return static_cast<EFI_MEMORY_TYPE>(i->get());
  }
  // Reached for any other kind of node. There is no return value after it, so this function
  // depends on Fail throwing.
  s.Fail(key, "expected \"boot\", \"runtime\" or a memory type number");
}

void ParseImage(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  auto image = root.OptTable("image");
  if (!image) return;
  LoadedImageConfig &cfg = board.image;
  cfg.code_type = MemoryType(*image, "code_type", EfiBootServicesCode, EfiRuntimeServicesCode, cfg.code_type);
  // The data type follows the code type unless given.
  const EFI_MEMORY_TYPE data_fallback = cfg.code_type == EfiRuntimeServicesCode ? EfiRuntimeServicesData
                                        : cfg.code_type == EfiBootServicesCode ? EfiBootServicesData
                                                                              : cfg.data_type;
  // Must come after code_type is settled. With code_type = "runtime" and no data_type the result
  // is EfiRuntimeServicesData; a code type that is neither boot nor runtime services code leaves
  // the default data type in place.
  cfg.data_type = MemoryType(*image, "data_type", EfiBootServicesData, EfiRuntimeServicesData, data_fallback);
  cfg.system_table_revision =
      static_cast<uint32_t>(image->U64("system_table_revision", cfg.system_table_revision, UINT32_MAX));
  cfg.has_loaded_image = image->Bool("loaded_image", cfg.has_loaded_image);
  done.push_back(std::move(*image));
}

void ParseChildren(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  std::vector<TomlSection> tables = root.TableArray("child");
  // Children without a name are called childN, N their index, or the next number that no
  // child's own name takes.
  std::set<std::string> given;
  for (auto &t : tables)
    if (auto name = t.OptStr("name")) given.insert(*name);
  std::set<std::string> names;
  size_t next_auto = 0;
  for (auto &t : tables) {
    VideoChildConfig child;
    if (auto name = t.OptStr("name")) {
      child.name = *name;
    } else {
      next_auto = std::max(next_auto, board.children.size());
      while (given.contains(fmt::format("child{}", next_auto))) ++next_auto;
      child.name = fmt::format("child{}", next_auto++);
    }
    if (!IsPlainName(child.name))
      t.Fail("name", fmt::format("'{}' is not a usable child name (letters, digits, '_' and '-')", child.name));
    if (!names.insert(child.name).second) t.Fail("name", fmt::format("a child named '{}' is already defined", child.name));
    child.device_path = t.Str("device_path", "");
    if (t.Has("device_path") && child.device_path.Empty())
      t.Fail("device_path", "an empty device path: leave the key out for a child without one");
    if (!child.device_path.Empty()) CheckDevicePathText(t, "device_path", child.device_path);
    board.children.push_back(std::move(child));
    done.push_back(std::move(t));
  }
}

void ParseOverrideRecord(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  auto t = root.OptTable("edid");
  if (!t) return;
  EdidRecordConfig rec;
  rec.attributes = static_cast<uint32_t>(t->U64("attributes", 0, UINT32_MAX));
  if (t->Has("edid") && t->Has("edid_file")) t->Fail("edid_file", "give the EDID either inline (edid) or as a file, not both");
  if (auto bytes = t->OptBytes("edid")) rec.edid = std::move(*bytes);
  if (auto bytes = OptBoardFileBytes(*t, "edid_file")) rec.edid = std::move(*bytes);
  if (t->Has("device_path") && t->Has("device_path_bytes"))
    t->Fail("device_path_bytes", "give the device path either as text (device_path) or as bytes, not both");
  rec.device_path = t->OptStr("device_path");
  if (rec.device_path && rec.device_path->Empty())
    t->Fail("device_path", "an empty device path: leave the key out for a record without one, or give "
                           "device_path_bytes");
  if (rec.device_path) CheckDevicePathText(*t, "device_path", *rec.device_path);
  rec.device_path_bytes = t->OptBytes("device_path_bytes");
  // Raw bytes may break the path rules on purpose, but a reader must still be able to walk them
  // without running past the bytes given.
  if (rec.device_path_bytes)
    if (auto problem = DevicePathWalkProblem(*rec.device_path_bytes)) t->Fail("device_path_bytes", *problem);
  rec.edid_size = t->OptU64("edid_size");
  if (const toml::node *n = t->Node("status")) {
    if (const auto *s = n->as_string()) {
      auto status = StatusFromName(s->get());
      if (!status) t->Fail("status", fmt::format("'{}' is not an EFI_STATUS name", s->get()));
      rec.status = *status;
    } else if (const auto *i = n->as_integer()) {
      rec.status = static_cast<uint64_t>(i->get());
    } else {
      t->Fail("status", "expected an EFI_STATUS name (\"EFI_UNSUPPORTED\") or an integer");
    }
  }
  board.edid = std::move(rec);
  done.push_back(std::move(*t));
}

// One scenario action with its arguments: the table's keys other than `action` and `own`.
ScenarioStep ReadStep(TomlSection &t, std::string path, std::initializer_list<std::string_view> own) {
  ScenarioStep step;
  step.path = std::move(path);
  step.line = t.Line();
  step.action = t.RequireStr("action");
  // Finds only registered actions, so callers must run RegisterAllScenarioActions first.
  const ScenarioAction *action = FindScenarioAction(step.action);
  if (action == nullptr) {
    std::string known;
    for (const auto &a : ScenarioActions()) known += (known.empty() ? "" : ", ") + a.name;
    t.Fail("action", fmt::format("unknown action '{}' (known: {})", step.action, known));
  }
  for (const auto &key : t.Keys()) {
    // Keys in `own` belong to the surrounding table and not to the action; a timer passes its
    // name, due_ns and tpl this way.
    if (key == "action" || std::find(own.begin(), own.end(), key) != own.end()) continue;
    const bool allowed = std::find(action->required.begin(), action->required.end(), key) != action->required.end() ||
                         std::find(action->optional.begin(), action->optional.end(), key) != action->optional.end();
    if (!allowed) t.Fail(key, fmt::format("'{}' takes no argument '{}'", step.action, key));
    const toml::node *n = t.Node(key);
    auto text = ScalarText(*n);
    if (!text) t.Fail(key, "expected a string, an integer or a boolean");
    step.args.emplace(key, std::move(*text));
    step.arg_lines.emplace(key, t.LineOf(key));
  }
  // A missing key has no line of its own, so the error is built by hand with the line of the
  // table.
  for (const auto &key : action->required)
    if (!step.args.contains(key))
      throw BoardError(t.File(), t.Line(), t.KeyPath(key), fmt::format("'{}' needs the argument '{}'", step.action, key));
  return step;
}

// Runs an action's own check, if it has one, against the board as read so far. Image, children and
// the EDID record are filled in by then, but hardware, flash, firmware data and SMM settings still
// hold their defaults, so a check must not rely on them.
void CheckStep(const BoardConfig &board, const ScenarioStep &step) {
  const ScenarioAction *action = FindScenarioAction(step.action);
  if (action != nullptr && action->check) action->check(board, step);
}

void ParseScenario(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  // ParseTimers registers again, so this call has to tolerate being repeated.
  RegisterAllScenarioActions();
  size_t index = 0;
  for (auto &t : root.TableArray("scenario")) {
    board.scenario.push_back(ReadStep(t, fmt::format("scenario[{}]", index++), {}));
    CheckStep(board, board.scenario.back());
    done.push_back(std::move(t));
  }
}

// [[timer]]: see Board/PlatformTimers.h.
void ParseTimers(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  RegisterAllScenarioActions();
  std::set<std::string> names;
  for (auto &t : root.TableArray("timer")) {
    PlatformTimerConfig timer;
    timer.line = t.Line();
    // The default is the plain index and does not step around given names: if the first timer is
    // named "timer1", an unnamed second one also becomes "timer1" and is refused as a duplicate.
    timer.name = t.Str("name", fmt::format("timer{}", board.timers.size()));
    if (!IsPlainName(timer.name))
      t.Fail("name", fmt::format("'{}' is not a usable timer name (letters, digits, '_' and '-')", timer.name));
    if (!names.insert(timer.name).second) t.Fail("name", fmt::format("a timer named '{}' is already defined", timer.name));
    const uint64_t due_ns = t.RequireU64("due_ns");
    // UEFI timers count in units of 100 ns, so 150 is refused while 200 passes and becomes 200000
    // ps below. The upper limit itself is allowed.
    if (due_ns == 0 || due_ns % 100 != 0 || due_ns > 2'000'000'000)
      t.Fail("due_ns", "a timer comes due at a nonzero multiple of 100 ns, within the boot's 2 s");
    timer.due_ps = due_ns * 1000;
    timer.tpl = t.U64("tpl", TPL_CALLBACK, TPL_HIGH_LEVEL);
    // Together with the limit passed to U64 this leaves levels 5 to 31.
    if (timer.tpl <= TPL_APPLICATION) t.Fail("tpl", "a notify TPL lies above TPL_APPLICATION (4)");
    if (t.Has("action")) timer.step = ReadStep(t, fmt::format("timer[{}]", board.timers.size()), {"name", "due_ns", "tpl"});
    board.timers.push_back(std::move(timer));
    // `timer` has been moved from by now, so the step is checked through the stored copy.
    if (board.timers.back().step) CheckStep(board, *board.timers.back().step);
    done.push_back(std::move(t));
  }
}

// [expect] keys are fact keys; a dotted bare key (edid.child0.status = ...) makes nested tables,
// a quoted one ("edid.child0.status" = ...) does not. Both read the same.
void FlattenExpect(TomlSection &t, const std::string &prefix, Expectations &out, std::vector<TomlSection> &done) {
  for (const auto &key : t.Keys()) {
    const std::string full = prefix.empty() ? key : prefix + "." + key;
    const toml::node *n = t.Node(key);
    // Each nested table adds its key to the prefix: edid, then child0, then status gives
    // "edid.child0.status", the same text as the quoted key.
    if (n->is_table()) {
      auto sub = t.OptTable(key);
      FlattenExpect(*sub, full, out, done);
      done.push_back(std::move(*sub));
      continue;
    }
    auto text = ScalarText(*n);
    if (!text) t.Fail(key, "an expected value is a string, an integer or a boolean");
    // If both spellings name the same fact, the one visited later replaces the earlier value and
    // line.
    out.values[full] = std::move(*text);
    out.lines[full] = t.LineOf(key);
  }
}

// What can be known before the boot: a per-child fact names a [[child]] of the board.
void CheckExpectKeys(const TomlSection &t, const BoardConfig &board) {
  for (const auto &[key, line] : board.expect.lines) {
    if (!key.starts_with("edid.")) continue;
    // For "edid.child0.status" this leaves "child0.status", and the part before the dot, "child0",
    // must be a child. The fact name after it is not checked here.
    const std::string rest = key.substr(5);
    const auto dot = rest.find('.');
    if (dot == std::string::npos) continue;  // edid.protocol_handle, edid.source_calls
    const std::string child = rest.substr(0, dot);
    std::string names;
    if (!HasChildNamed(board, child, names))
      throw BoardError(t.File(), line, "expect." + key,
                       fmt::format("the report has no fact {}: no [[child]] named '{}' (children: {})", key, child,
                                   names));
  }
}

void ParseExpect(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  auto t = root.OptTable("expect");
  if (!t) return;
  FlattenExpect(*t, "", board.expect, done);
  CheckExpectKeys(*t, board);
  done.push_back(std::move(*t));
}

// A point no model has would never fire, and the boot would pass as if it had been survived.
std::string UnknownFaultPointMessage(const std::string &point) {
  // Expects a dot in `point`, which ParseFaults has checked. The channel keeps its dot, so "boot."
  // matches only points of that exact channel; the dot is cut off again for the message.
  const std::string channel = point.substr(0, point.find('.') + 1);
  std::string same;
  for (const auto &p : FaultPointCatalogue())
    if (p.name.starts_with(channel)) same += fmt::format("{}{}", same.empty() ? "" : ", ", p.name);
  // No point shares the channel, so the channel itself is wrong and the full list is more helpful.
  if (same.empty()) return fmt::format("'{}' is not a fault point (known: {})", point, FaultPointNames());
  return fmt::format("'{}' is not a fault point (known {} points: {})", point, channel.substr(0, channel.size() - 1),
                     same);
}

void ParseFaults(TomlSection &root, BoardConfig &board, std::vector<TomlSection> &done) {
  for (auto &t : root.TableArray("fault")) {
    FaultRule rule;
    rule.point = t.RequireStr("point");
    const auto dot = rule.point.find('.');
    // Both sides of the first dot need text: ".AllocatePool" and "boot." are refused before the
    // catalogue is searched.
    if (dot == std::string::npos || dot == 0 || dot + 1 == rule.point.size())
      t.Fail("point", fmt::format("'{}' is not a fault point: write channel.Op, e.g. \"boot.AllocatePool\"", rule.point));
    if (FindFaultPoint(rule.point) == nullptr) t.Fail("point", UnknownFaultPointMessage(rule.point));
    rule.occurrence = t.RequireU64("occurrence");
    rule.from = t.Bool("from", false);
    // An occurrence of 0 is accepted on its own, but gives `from` no starting point.
    if (rule.from && rule.occurrence == 0) t.Fail("from", "from = true needs the first failing occurrence (1 or more)");
    board.faults.push_back(std::move(rule));
    done.push_back(std::move(t));
  }
}

// Every area's own board sections. Each function reads its tables from the root, finishes the
// tables it opened, and leaves the root to this file.
void ParseAreaSections(TomlSection &root, BoardConfig &board) {
  ParseHardware(root, board.hardware);            // [cpu] [timing] [pci] [lpc] [pm_timer] [tsc]
  ParseFlash(root, board.flash);                  // [spi] [spi_flash] [parallel_flash] [flash_window]
  ParseFirmwareData(root, board.firmware_data);  // PCD database, DXE services, HOB list, HII
  ParseFlashCandidates(root, board.firmware_data.pcd);  // [[flash_candidate]]: PCD values built from fields
  // Keep last: it checks the boot script PCDs against [[pcd]] (firmware data read first).
  ParseSmmBoard(root, board.smm, board.firmware_data.pcd);
  // Unlike the checks made per step, this one gets the board with its scenario and all area
  // sections already read.
  CheckSmmScenario(root, board);
}

}  // namespace

BoardConfig ReadBoardText(std::string_view text, const std::string &file) {
  const toml::table doc = ParseTomlText(text, file);
  TomlSection root(doc, file, "");
  BoardConfig board;
  board.source = file;
  if (auto name = root.OptStr("name")) {
    if (name->empty()) root.Fail("name", "the board name is empty");
    board.name = *name;
  } else if (file != kBuiltInBoardSource) {
    // "boards/alpha.toml" without a name key is called "alpha"; the built-in board keeps the name
    // "default".
    board.name = std::filesystem::path(file).stem().string();
  }
  board.description = root.Str("description", "");

  std::vector<TomlSection> done;
  ParseImage(root, board, done);
  ParseChildren(root, board, done);
  ParseOverrideRecord(root, board, done);
  ParseScenario(root, board, done);
  ParseTimers(root, board, done);
  ParseExpect(root, board, done);
  ParseFaults(root, board, done);
  ParseAreaSections(root, board);

  // A parser that opens a table here without adding it to `done` leaves that table unfinished. The
  // root goes last, after every parser has taken its tables from it.
  for (const auto &t : done) t.Finish();
  root.Finish();
  return board;
}

BoardConfig ReadBoardFile(const std::filesystem::path &path) {
  // A folder opens as an empty stream, which would read as an empty board.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw std::runtime_error(fmt::format("{}: is a folder, not a board file (e.g. {})", path.string(),
                                         (path / "default.toml").string()));
  // A path that does not exist passes this test and is reported by the failed open below. The
  // error_code overloads keep a failing query from throwing its own exception.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error(fmt::format("{}: is not a regular file", path.string()));
  // Binary mode hands the parser the bytes as stored, without line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot read the board file", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return ReadBoardText(text.str(), path.string());
}

}  // namespace sim
