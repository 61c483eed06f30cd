// Reading board files: what a good file becomes, and the one error (file, line, key) that each
// kind of bad file gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Board/BoardFile.h"
#include "Trace/FaultPoints.h"
#include "BoardText/TomlReader.h"
#include "CaseName.h"
#include "ScratchDir.h"

namespace {

namespace fs = std::filesystem;


// Creates missing parent folders first, since opening a stream does not. Binary mode keeps the
// bytes as given on every platform, which matters for EDID data. The stream is a temporary, so it
// is flushed and closed at the end of its statement and the file is complete when the caller reads
// it.
void WriteFile(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One board that uses most sections at once. The second [[child]] is deliberately left without
// keys, so it shows what a child gets by default.
TEST(BoardFile, ReadsRootImageChildrenAndRecord) {
  const auto board = sim::ReadBoardText(R"toml(
name = "panel-board"
description = "a panel"
[image]
code_type = "runtime"
system_table_revision = 0x0002001E
loaded_image = false
[[child]]
name = "panel"
device_path = "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"
[[child]]
[edid]
attributes = 0x3
edid = "00 FF FF FF FF FF FF 00"
device_path_bytes = [0x7F, 0xFF, 0x04, 0x00]
edid_size = 0
status = "EFI_WARN_STALE_DATA"
[[fault]]
point = "boot.AllocatePool"
occurrence = 2
)toml", "test.toml");
  EXPECT_EQ(board.name, "panel-board");
  EXPECT_EQ(board.description, "a panel");
  EXPECT_EQ(board.source, "test.toml");
  EXPECT_EQ(board.image.code_type, EfiRuntimeServicesCode);
  // The text gives only code_type; "runtime" sets the data type along with it.
  EXPECT_EQ(board.image.data_type, EfiRuntimeServicesData);
  EXPECT_EQ(board.image.system_table_revision, 0x0002001Eu);
  EXPECT_FALSE(board.image.has_loaded_image);
  ASSERT_EQ(board.children.size(), 2u);
  EXPECT_EQ(board.children[0].name, "panel");
  EXPECT_EQ(board.children[1].name, "child1") << "an unnamed child is named by its position";
  EXPECT_EQ(board.children[1].device_path.Text(), "") << "no device_path: the handle has no device path";
  ASSERT_TRUE(board.edid);
  EXPECT_EQ(board.edid->attributes, 3u);
  EXPECT_EQ(board.edid->edid, (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  // The path as text and the path as bytes are held apart: giving only the bytes leaves the text
  // form unset.
  EXPECT_FALSE(board.edid->device_path);
  EXPECT_EQ(board.edid->device_path_bytes, (std::vector<uint8_t>{0x7F, 0xFF, 0x04, 0x00}));
  // The size given in the file stands even though the edid text holds eight bytes; it is not
  // replaced by the length of the data.
  EXPECT_EQ(board.edid->edid_size, 0u);
  EXPECT_EQ(board.edid->status, EFI_WARN_STALE_DATA);
  ASSERT_EQ(board.faults.size(), 1u);
  EXPECT_EQ(board.faults[0].point, "boot.AllocatePool");
  EXPECT_EQ(board.faults[0].occurrence, 2u);
}

// An unnamed child starts from its own position and moves on to the next free number. Child 0
// finds "child0" given to child 1 and becomes "child1"; child 2 finds "child2" given to child 3
// and becomes "child3". Both given names come later in the text than the child they affect, so
// given names have to be known before any name is made up.
TEST(BoardFile, UnnamedChildrenNeverTakeAGivenName) {
  const auto board = sim::ReadBoardText("[[child]]\n[[child]]\nname = \"child0\"\n[[child]]\n[[child]]\nname = \"child2\"\n",
                                        "c.toml");
  std::vector<std::string> names;
  for (const auto &c : board.children) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"child1", "child0", "child3", "child2"}));
}

// Empty text is a valid board. The name comes from the source label without its folder and
// extension: "dir/quiet.toml" gives "quiet".
TEST(BoardFile, DefaultsWhenSectionsAreAbsent) {
  const auto board = sim::ReadBoardText("", "dir/quiet.toml");
  EXPECT_EQ(board.name, "quiet") << "a board without a name is named after its file";
  EXPECT_EQ(board.image.code_type, EfiBootServicesCode);
  EXPECT_TRUE(board.image.has_loaded_image);
  EXPECT_FALSE(board.edid);
  EXPECT_TRUE(board.children.empty());
  EXPECT_TRUE(board.scenario.empty());

  // A memory type may also be a number, here 1 for EfiLoaderCode. Unlike "runtime", it does not
  // bring its matching data type along: data_type keeps the boot services default.
  const auto numbered = sim::ReadBoardText("[image]\ncode_type = 1\n", "n.toml");
  EXPECT_EQ(numbered.image.code_type, EfiLoaderCode);
  EXPECT_EQ(numbered.image.data_type, EfiBootServicesData);
}

// Scenario arguments keep their text (hex stays hex); expectations read the same whether the
// key is quoted or dotted.
TEST(BoardFile, ScenarioArgumentsAndExpectations) {
  const auto board = sim::ReadBoardText(R"toml(
[[child]]
name = "panel"
[[scenario]]
action = "install-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
interface_size = 0x10
[[scenario]]
action = "advance-time"
us = 250
[expect]
state = "Resident"
diagnostics = 0
"edid.panel.status" = "EFI_SUCCESS"
edid.panel.override_installed = true
)toml", "s.toml");
  ASSERT_EQ(board.scenario.size(), 2u);
  EXPECT_EQ(board.scenario[0].action, "install-protocol");
  EXPECT_EQ(board.scenario[0].args.at("guid"), "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
  // Had the value gone through an integer, this would read "16"; the spelling in the file has to
  // survive the reading.
  EXPECT_EQ(board.scenario[0].args.at("interface_size"), "0x10");
  EXPECT_EQ(board.scenario[0].line, 4);
  EXPECT_EQ(board.scenario[1].args.at("us"), "250");
  // To TOML, the quoted "edid.panel.status" is a single key, while the dotted
  // edid.panel.override_installed makes nested tables. Both must end up as one flat key with the
  // dots in it. Integers and booleans become text as well: 0 gives "0" and true gives "true".
  const std::map<std::string, std::string> expected = {{"state", "Resident"},
                                                       {"diagnostics", "0"},
                                                       {"edid.panel.status", "EFI_SUCCESS"},
                                                       {"edid.panel.override_installed", "true"}};
  EXPECT_EQ(board.expect.values, expected);
}

// edid_file is relative to the board file's folder.
TEST(BoardFile, EdidFileRelativeToTheBoard) {
  const fs::path dir = scratch::ScratchDir("board-file");
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and the file would be empty.
  WriteFile(dir / "boards" / "edid" / "panel.bin", std::string("\x00\xFF\x01\x02", 4));
  WriteFile(dir / "boards" / "b.toml", "[edid]\nedid_file = \"edid/panel.bin\"\n");
  // The path passed in leads to "boards", so "edid/panel.bin" is found only if it is joined to
  // that folder and not to the working directory.
  const auto board = sim::ReadBoardFile(dir / "boards" / "b.toml");
  ASSERT_TRUE(board.edid);
  EXPECT_EQ(board.edid->edid, (std::vector<uint8_t>{0x00, 0xFF, 0x01, 0x02}));
}

// One bad input and the error it must give. The text is a C string, so a case cannot hold a zero
// byte.
struct BadBoard {
  const char *what;
  const char *text;
  // Counted from 1, over the text exactly as written in the case.
  int line;
  const char *key;      // the key the error names (for a syntax error: the nearest)
  // An empty string is found in any text, so it leaves the wording unchecked; file, line and key
  // are still compared.
  const char *message;  // a part of the message
};

const BadBoard kBadBoards[] = {
    {"syntax error", "name = \"x\"\n[image\ncode_type = \"boot\"\n", 2, "image", ""},
    {"syntax error after a key", "[image]\ncode_type = \"boot\"\nloaded_image = tru\n", 3, "image.loaded_image", ""},
    {"syntax error at the top", "name = \"x\n", 1, "name", ""},
    // Outside ASCII only in strings and comments; elsewhere toml++ 3.3 reached a path it holds
    // unreachable (U+044F at the very start).
    {"non-ASCII at the start", "\xD1\x8F# a comment\nname = \"x\"\n", 1, "", "outside ASCII"},
    {"non-ASCII after strings and comments that hold it",
     "# caf\xC3\xA9\nname = \"caf\xC3\xA9 \\\" \xC3\xA9\"\n[image]\ncode_type = '\xC3\xA9'\n"
     "x = \"\"\"\n\xC3\xA9 \\\"\"\" \"\"\"\ny = '''\n\xC3\xA9'''\n\xC3\xA9 = 1\n",
     9, "image.\xC3\xA9", "outside ASCII"},
    {"unknown root key", "name = \"x\"\nnmae = \"y\"\n", 2, "nmae", "unknown key"},
    {"unknown key in a table", "[image]\ncode_typ = \"boot\"\n", 2, "image.code_typ", "unknown key"},
    {"wrong type", "[image]\nloaded_image = 1\n", 2, "image.loaded_image", "true or false"},
    {"unknown memory type name", "[image]\ncode_type = \"rom\"\n", 2, "image.code_type", "not a memory type"},
    {"memory type out of range", "[image]\ncode_type = 15\n", 2, "image.code_type", "out of range"},
    {"revision wider than 32 bits", "[image]\nsystem_table_revision = 0x100000000\n", 2,
     "image.system_table_revision", "above the largest"},
    {"a table where an array of tables belongs", "[child]\nname = \"a\"\n", 1, "child", "array of tables"},
    {"duplicate child", "[[child]]\nname = \"a\"\n[[child]]\nname = \"a\"\n", 4, "child[1].name", "already defined"},
    {"child name unusable in a fact key", "[[child]]\nname = \"a b\"\n", 2, "child[0].name", "not a usable"},
    {"bad device path text", "[[child]]\ndevice_path = \"PciRoot(0x0)/Pxi(2,0)\"\n", 2, "child[0].device_path", ""},
    {"EDID inline and from a file", "[edid]\nedid = \"00\"\nedid_file = \"x.bin\"\n", 3, "edid.edid_file", "not both"},
    {"EDID file missing", "[edid]\nedid_file = \"no-such.bin\"\n", 2, "edid.edid_file", "cannot read"},
    {"EDID file that never ends", "[edid]\nedid_file = \"/dev/zero\"\n", 2, "edid.edid_file", "not a regular file"},
    {"odd hex digits", "[edid]\nedid = \"00F\"\n", 2, "edid.edid", "odd number"},
    {"unknown status name", "[edid]\nstatus = \"EFI_MAYBE\"\n", 2, "edid.status", "not an EFI_STATUS name"},
    {"device path bytes a reader would run past", "[edid]\ndevice_path_bytes = \"01010600\"\n", 2,
     "edid.device_path_bytes", ""},
    {"path as text and as bytes", "[edid]\ndevice_path = \"PciRoot(0x0)\"\ndevice_path_bytes = \"7FFF0400\"\n", 3,
     "edid.device_path_bytes", "not both"},
    {"unknown scenario action", "[[scenario]]\naction = \"reboot\"\n", 2, "scenario[0].action", "unknown action"},
    {"action without its argument", "\n[[scenario]]\naction = \"install-protocol\"\n", 2, "scenario[0].guid",
     "needs the argument"},
    {"argument the action does not take", "[[scenario]]\naction = \"exit-boot-services\"\ncolour = \"red\"\n", 3,
     "scenario[0].colour", "takes no argument"},
    {"GUID neither named nor in text form", "[[scenario]]\naction = \"signal-event-group\"\nguid = \"EXIT_BOOT\"\n", 3,
     "scenario[0].guid", "known GUID name"},
    {"time in two units", "[[scenario]]\naction = \"advance-time\"\nus = 1\nms = 1\n", 4, "scenario[0].ms",
     "one unit"},
    {"time as text", "[[scenario]]\naction = \"advance-time\"\nus = \"soon\"\n", 3, "scenario[0].us",
     "not a non-negative integer"},
    {"get-edid for a child the board lacks", "[[scenario]]\naction = \"get-edid\"\nchild = \"panel\"\n", 3,
     "scenario[0].child", "panel"},
    {"argument that is an array", "[[scenario]]\naction = \"install-protocol\"\nguid = [1, 2]\n", 3,
     "scenario[0].guid", "a string, an integer or a boolean"},
    {"expected value that is an array", "[expect]\nstate = [\"Resident\"]\n", 2, "expect.state", ""},
    {"fault point without a channel", "[[fault]]\npoint = \"AllocatePool\"\noccurrence = 1\n", 2, "fault[0].point",
     "channel.Op"},
    {"fault without occurrence", "[[fault]]\npoint = \"boot.AllocatePool\"\n", 1, "fault[0].occurrence", "missing"},
    {"timer without a due time", "[[timer]]\nname = \"t\"\n", 1, "timer[0].due_ns", "missing"},
    {"timer due between timer ticks", "[[timer]]\ndue_ns = 150\n", 2, "timer[0].due_ns", "multiple of 100 ns"},
    {"timer notify at TPL_APPLICATION", "[[timer]]\ndue_ns = 100\ntpl = 4\n", 3, "timer[0].tpl", "above"},
    {"timer argument its action does not take", "[[timer]]\ndue_ns = 100\naction = \"install-registry\"\nx = 1\n", 4,
     "timer[0].x", "takes no argument"},
    {"two timers of one name", "[[timer]]\nname = \"t\"\ndue_ns = 100\n[[timer]]\nname = \"t\"\ndue_ns = 100\n", 5,
     "timer[1].name", "already defined"},
    // Inputs that once passed silently.
    {"fault point no model has", "[[fault]]\npoint = \"boot.Nonsense\"\noccurrence = 1\n", 2, "fault[0].point",
     "'boot.Nonsense' is not a fault point (known boot points: boot.AllocatePages, boot.AllocatePool,"},
    {"fault point in the wrong case", "[[fault]]\npoint = \"boot.allocatepool\"\noccurrence = 1\n", 2,
     "fault[0].point", "boot.AllocatePool"},
    {"fault point of no channel", "[[fault]]\npoint = \"bios.Flash\"\noccurrence = 1\n", 2, "fault[0].point",
     "(known: boot.AllocatePages,"},
    {"persistent fault from occurrence 0", "[[fault]]\npoint = \"spi.Cycle\"\noccurrence = 0\nfrom = true\n", 4,
     "fault[0].from", "1 or more"},
    {"empty child device path", "[[child]]\nname = \"p\"\ndevice_path = \"\"\n", 3, "child[0].device_path",
     "empty device path"},
    {"empty record device path", "[edid]\nedid = \"00\"\ndevice_path = \"\"\n", 3, "edid.device_path",
     "empty device path"},
    {"repeat count that would fill memory",
     "[[child]]\nname = \"p\"\n[[scenario]]\naction = \"get-edid\"\nchild = \"p\"\nrepeat = 4000000000\n", 6,
     "scenario[0].repeat", "from 1 to 100000"},
    {"interface larger than any protocol",
     "[[scenario]]\naction = \"install-protocol\"\nguid = \"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL\"\n"
     "interface_size = 0x40000000\n",
     4, "scenario[0].interface_size", "at most 0x100000"},
    {"time step beyond the boot's bound", "[[scenario]]\naction = \"advance-time\"\nms = 100000\n", 3,
     "scenario[0].ms", "at most 1 s"},
    {"expectation about a child the board lacks", "[[child]]\nname = \"panel\"\n[expect]\n\"edid.pnael.status\" = \"x\"\n",
     4, "expect.edid.pnael.status", "no [[child]] named 'pnael' (children: panel)"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadBoard. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadBoard &c, std::ostream *os) { *os << c.what; }

class BadBoardFile : public ::testing::TestWithParam<BadBoard> {};

// The file name is only a label here, as the text is read from memory. An exception of another
// type is not caught below and fails the test through GoogleTest.
TEST_P(BadBoardFile, GivesOneErrorWithFileLineAndKey) {
  const BadBoard &c = GetParam();
  try {
    (void)sim::ReadBoardText(c.text, "bad.toml");
    // Reached only when nothing was thrown. FAIL records the failure and returns, so the handler
    // below does not run for it.
    FAIL() << c.what << ": no error";
  } catch (const sim::BoardError &e) {
    EXPECT_EQ(e.File(), "bad.toml") << c.what;
    EXPECT_EQ(e.Line(), c.line) << c.what << ": " << e.what();
    EXPECT_EQ(e.Key(), c.key) << c.what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix such as "bad.toml:2: ", the form in which editors and terminals can jump to the
    // place.
    EXPECT_EQ(std::string(e.what()).rfind("bad.toml:" + std::to_string(c.line) + ": ", 0), 0u) << e.what();
  }
}

// GoogleTest takes only letters, digits and underscores in a test name and wants each name once,
// while the descriptions hold spaces and hyphens. They therefore go through CaseName, and a new
// case needs a description that stays distinct afterwards.
INSTANTIATE_TEST_SUITE_P(Cases, BadBoardFile, ::testing::ValuesIn(kBadBoards),
                         [](const ::testing::TestParamInfo<BadBoard> &info) { return CaseName(info.param.what); });

TEST(BoardFile, UnreadableFileIsAnError) {
  // The folder is missing too, so the read fails whatever the working directory. Types derived
  // from std::runtime_error also satisfy the check.
  EXPECT_THROW((void)sim::ReadBoardFile("/nonexistent/board.toml"), std::runtime_error);
}

// A model names its point by channel and member apart ("pcd" and "Get8"): each catalogue point
// is found from its two halves, and text that only joins to a point some other way is not.
TEST(FaultPointCatalogue, ChannelAndMemberFindTheirPointOnly) {
  // The id of a point is its index in this catalogue, so the loop compares each lookup with its
  // own position.
  const auto catalogue = sim::FaultPointCatalogue();
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const std::string_view name = catalogue[i].name;
    // Splits at the first dot: "boot.AllocatePool" gives "boot" and "AllocatePool". A name without
    // a dot would make dot + 1 wrap to 0 and pass the whole name as both halves, so the
    // catalogue's names need one.
    const size_t dot = name.find('.');
    EXPECT_EQ(sim::FaultPointIdOf(name.substr(0, dot), name.substr(dot + 1)), i) << name;
  }
  // Near misses of "boot.AllocatePool", which has 17 characters. "Allocate" is too short and
  // "AllocatePool2" too long. "boot.Allocate" and "ool" also come to 13 + 1 + 3 = 17, but the
  // place of the dot holds a "P", so comparing the length and both halves is not enough. "boo" and
  // "t.AllocatePool" give the name when joined without a dot. "pcd" with "AllocatePool" pairs a
  // channel with another channel's member, and the last two put the whole name in one half.
  const struct {
    std::string_view channel, op;
  } misses[] = {{"boot", "Allocate"}, {"boot", "AllocatePool2"}, {"boot.Allocate", "ool"}, {"boo", "t.AllocatePool"},
                {"pcd", "AllocatePool"}, {"", "boot.AllocatePool"}, {"boot.AllocatePool", ""}};
  for (const auto &m : misses)
    EXPECT_EQ(sim::FaultPointIdOf(m.channel, m.op), sim::kNoFaultPoint) << m.channel << " / " << m.op;
}

}  // namespace
