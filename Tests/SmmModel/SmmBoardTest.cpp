// The board keys of the SMM side, the registry and the boot script presets: what a good board
// sets up, and one clear error (with the key) for each bad one.
#include <gtest/gtest.h>

#include "BoardText/TomlReader.h"
#include "Firmware/GuidNames.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "Library/BootScriptLib.h"
#include "SmmTestBoards.h"

namespace {

using smmtest::Board;

// One board text is checked twice: first as the parsed configuration, then through the machine
// built from it. The install-registry step at the end is needed, because registry = "late" without
// such a step is one of the refused boards in BadBoardsSayWhichKey.
TEST(SmmBoard, AFullBoardIsRead) {
  const sim::BoardConfig b = Board(R"(
[smm]
in_smm = true
communication = false
lock_box_handler = false
smram_size = 0x20000
protocols = ["SPI_SMM_PROTOCOL", "1C2E4602-E3BA-4B07-E3B8-3555A51C613A"]
[runtime]
registry = "late"
virtual_offset = "0xFFFFFF0000000000"
[[runtime.range]]
name = "spi"
base = 0xFED1F000
size = 0x5000
virtual = "0xFFFFFFFFFED1F000"
[boot_script.state]
table = "0011223344556677889900"
script_length = 9
table_space = 0x20
sealed = 1
[boot_script.smm_state]
[[scenario]]
action = "install-registry"
)");
  const sim::SmmBoardConfig &c = b.smm;
  EXPECT_TRUE(c.smm.in_smm);
  EXPECT_FALSE(c.smm.communication);
  EXPECT_FALSE(c.smm.lock_box_handler);
  EXPECT_EQ(c.smm.smram_size, 0x20000u);
  ASSERT_EQ(c.smm.protocols.size(), 2u);
  // The list mixes a protocol name with a bare GUID string, and the bare GUID has to resolve to
  // the same value as the declared constant.
  EXPECT_TRUE(sim::GuidEquals(c.smm.protocols[1], gRuntimeAddressRegistryProtocolGuid));
  EXPECT_EQ(c.runtime.registry, sim::RegistryPresence::Late);
  // The board writes this value in quotes because it does not fit a signed 64-bit TOML integer.
  // The quoted form must keep all 64 bits.
  EXPECT_EQ(c.runtime.virtual_offset, 0xFFFFFF0000000000ULL);
  ASSERT_EQ(c.runtime.ranges.size(), 1u);
  EXPECT_EQ(c.runtime.ranges[0].virtual_base, 0xFFFFFFFFFED1F000ULL);
  ASSERT_TRUE(c.boot_script.state.has_value());
  // The table text is 22 hex digits, so 11 bytes, yet the length stays 9: a given script_length
  // wins over the size of the table.
  EXPECT_EQ(c.boot_script.state->script_length, 9u);
  EXPECT_EQ(c.boot_script.state->table_space, 0x20u);
  ASSERT_TRUE(c.boot_script.smm_state.has_value());
  // The bare [boot_script.smm_state] header is enough to make the preset present, with its table
  // left unset.
  EXPECT_FALSE(c.boot_script.smm_state->table.has_value());

  // The machine publishes both presets in the PCDs it declares.
  sim::Machine m(b);
  const uint64_t state = m.Pcd().Value(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN).value();
  EXPECT_EQ(state, m.Smm().PresetStateAddress());
  // The PCD holds an address in this process, so the block can be read through a plain cast while
  // the machine m is alive.
  const auto *block = reinterpret_cast<const BOOT_SCRIPT_TABLE_STATE *>(state);
  EXPECT_EQ(block->ScriptLength, 9u);
  EXPECT_EQ(block->Sealed, 1u);
  EXPECT_EQ(block->TableAddress, m.Smm().PresetTableAddress());
  const uint64_t copy = m.Pcd().Value(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN).value();
  // The second preset must lie in SMRAM, unlike a mere copy of the first address.
  EXPECT_TRUE(m.Smm().Smm().SmramContains(copy, 16));
  // With lock_box_handler = false there is no handler object at all, so callers of LockBoxes()
  // have to allow for null.
  EXPECT_EQ(m.Smm().LockBoxes(), nullptr);
}

// Each row breaks one rule and names the key to blame. For overlapping ranges that is the later
// one: the first covers 0xFED1F000 to 0xFED21000, so a second base of 0xFED20000 is reported as
// runtime.range[1].base. A table_space equal to script_length (both 0x20) is refused too.
TEST(SmmBoard, BadBoardsSayWhichKey) {
  const struct {
    const char *toml;
    // Full path of the key, with a zero-based index for entries of an array of tables.
    const char *key;
  } cases[] = {
      {"[smm]\nin_smm = true\nbase2 = false\n", "smm.in_smm"},
      {"[smm]\nsmram_size = 0x1800\n", "smm.smram_size"},
      {"[smm]\nprotocols = [\"NO_SUCH_PROTOCOL\"]\n", "smm.protocols"},
      {"[smm]\nprotocols = \"SPI_SMM_PROTOCOL\"\n", "smm.protocols"},
      {"[smm]\nsmi = 1\n", "smm.smi"},
      {"[runtime]\nregistry = \"sometimes\"\n", "runtime.registry"},
      {"[runtime]\nregistry = \"late\"\n", "runtime.registry"},
      {"[runtime]\nvirtual_offset = 0x800\n", "runtime.virtual_offset"},
      {"[runtime]\nvirtual_offset = \"0xFFFF80000000000000\"\n", "runtime.virtual_offset"},
      {"[[runtime.range]]\nbase = 0xFED1F800\nsize = 0x1000\n", "runtime.range[0].base"},
      {"[[runtime.range]]\nbase = 0xFED1F000\nsize = 0\n", "runtime.range[0].size"},
      {"[[runtime.range]]\nbase = 0xFED1F000\n", "runtime.range[0].size"},
      {"[[runtime.range]]\nbase = 0xFED1F000\nsize = 0x2000\n[[runtime.range]]\nbase = 0xFED20000\nsize = 0x1000\n",
       "runtime.range[1].base"},
      {"[[scenario]]\naction = \"install-registry\"\n", "scenario[0].action"},
      {"[runtime]\nregistry = \"absent\"\n[[scenario]]\naction = \"install-registry\"\n[[scenario]]\n"
       "action = \"install-registry\"\n",
       "scenario[1].action"},
      {"[boot_script.state]\ntable = \"0011\"\ntable_space = 8\n", "boot_script.state.table_space"},
      {"[boot_script.state]\ntable = \"0011\"\nscript_length = 0x20\ntable_space = 0x20\n",
       "boot_script.state.table_space"},
      {"[boot_script.state]\ntable_space = 0x20\n", "boot_script.state.table_space"},
      {"[boot_script.state]\nsealed = 0x100\n", "boot_script.state.sealed"},
      {"[boot_script.smm_state]\n", "boot_script.smm_state"},
      {"[boot_script]\npcds = false\n[boot_script.state]\n", "boot_script.state"},
      {"[[pcd]]\nspace = \"gBootScriptPcdTokenSpaceGuid\"\ntoken = 0x30000\ntype = \"u64\"\nvalue = 0\n"
       "[boot_script.state]\n",
       "boot_script.state"},
      {"[[scenario]]\naction = \"set-virtual-address-map\"\noffset = 0x123\n", "scenario[0].offset"},
      {"[[scenario]]\naction = \"s3-resume\"\nclobber = 0x100\n", "scenario[0].clobber"},
      {"[[scenario]]\naction = \"boot-script-table\"\ntable = \"0\"\n", "scenario[0].table"},
      {"[[scenario]]\naction = \"boot-script-table\"\ntable = \"00\"\ntable_space = 4\n", "scenario[0].table_space"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.toml);
    try {
      (void)Board(c.toml);
      // Reached only when the board was read without an exception. The failure does not end the
      // test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError &e) {
      EXPECT_EQ(e.Key(), c.key) << e.what();
      EXPECT_EQ(e.File(), "test-board.toml");
      // A line is required even when the key is absent from the text, as in the range without a
      // size.
      EXPECT_GT(e.Line(), 0);
    }
  }
}

// Counts the tokens in the boot script space to see which ones the machine adds beside the board's
// own.
TEST(SmmBoard, StatePcdsTheBoardDeclaresAreLeftToIt) {
  auto declared = [](const char *toml) {
    sim::Machine m(Board(toml));
    size_t n = 0;
    // A token may have no space, so the pointer is tested before it is dereferenced.
    for (const auto &t : m.Pcd().Tokens())
      if (t.space && sim::GuidEquals(*t.space, gBootScriptPcdTokenSpaceGuid)) ++n;
    return n;
  };
  EXPECT_EQ(declared("[[pcd]]\nspace = \"gBootScriptPcdTokenSpaceGuid\"\ntoken = 0x30000\ntype = \"u64\"\n"
                     "value = 0\n"),
            2u)
      << "the board's 0x30000 and the machine's 0x30001";
  // Switching the PCDs off leaves the space empty, so neither state address is published.
  EXPECT_EQ(declared("[boot_script]\npcds = false\n"), 0u);
}

}  // namespace
