// The HOB list, the HII instances, and the board keys of the firmware data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Board/BoardConfig.h"
#include "Board/Machine.h"
#include "BoardText/TomlReader.h"
#include "Firmware/FirmwareDataBoard.h"
#include "Guids.h"
#include "ScratchDir.h"

namespace {

// The handoff table must be the first HOB, since a reader finds everything after it by stepping
// over HobLength bytes. The checks go from how the list is published, through its header, to the
// end HOB and the memory bounds it states.
TEST(HobList, HandoffAndEndHobInLowMemory) {
  sim::BoardConfig board;
  board.firmware_data.hob_list.boot_mode = 0x11;
  sim::Machine machine(board);
  EFI_HOB_HANDOFF_INFO_TABLE *phit = machine.HobList().List();
  ASSERT_EQ(machine.BootServices().ConfigurationTable(&gEfiHobListGuid), phit);
  // 0x100000000 is 4 GiB, so the address of the list has to fit in 32 bits.
  EXPECT_LT(reinterpret_cast<uintptr_t>(phit), 0x100000000ull);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(phit->BootMode, 0x11u);
  // Walking by HobLength reaches the end HOB that EfiEndOfHobList names.
  auto *next = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(phit) + phit->Header.HobLength);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(next), phit->EfiEndOfHobList);
  EXPECT_EQ(next->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(next->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
  // Together these bounds fix one order in memory: bottom, handoff table, end HOB, start of free
  // memory, end of free memory, top. Free memory begins past the whole end HOB, so that taking
  // from it can't overwrite the terminator.
  EXPECT_LE(phit->EfiMemoryBottom, reinterpret_cast<uintptr_t>(phit));
  EXPECT_LE(phit->EfiFreeMemoryBottom, phit->EfiFreeMemoryTop);
  EXPECT_GE(phit->EfiFreeMemoryBottom, phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_LE(phit->EfiFreeMemoryTop, phit->EfiMemoryTop);
}

TEST(HobList, AbsentListIsNotInTheConfigurationTable) {
  sim::BoardConfig board;
  board.firmware_data.hob_list.present = false;
  sim::Machine machine(board);
  EXPECT_EQ(machine.BootServices().ConfigurationTable(&gEfiHobListGuid), nullptr);
}

// Font is switched off and the other four kinds keep their default. Each lookup by GUID must agree
// with what the HII model says it published, including a null for the absent one.
TEST(HiiInstances, EachFittedProtocolOnAHandleOfItsOwn) {
  sim::BoardConfig board;
  board.firmware_data.hii.font = false;
  sim::Machine machine(board);
  auto &boot = machine.BootServices();
  auto &hii = machine.Hii();
  std::vector<EFI_HANDLE> handles;
  for (auto kind : {sim::HiiProtocolKind::String, sim::HiiProtocolKind::Database,
                    sim::HiiProtocolKind::ConfigRouting, sim::HiiProtocolKind::Font, sim::HiiProtocolKind::Image}) {
    void *located = boot.LocateInterface(&sim::HiiProtocolGuid(kind));
    EXPECT_EQ(located, hii.Interface(kind)) << sim::HiiProtocolName(kind);
    // The comparison above has already matched both answers, so a null here means Interface(kind)
    // is null too. The loop moves on because there is no handle to query.
    if (kind == sim::HiiProtocolKind::Font) {
      EXPECT_EQ(located, nullptr);
      continue;
    }
    ASSERT_NE(located, nullptr);
    EXPECT_EQ(boot.HandleInterface(hii.Handle(kind), &sim::HiiProtocolGuid(kind)), located);
    handles.push_back(hii.Handle(kind));
  }
  std::sort(handles.begin(), handles.end());
  // std::unique only drops neighbouring equal elements, hence the sort. It returns end() exactly
  // when the four collected handles differ.
  EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
}

// The interface is read as a plain array of function pointers, so a member is picked by its
// position: index 10 is the eleventh. Calling it must give an error status, not crash, and leave a
// trace of which member was called.
TEST(HiiInstances, MembersAnswerUnsupportedAndAreReported) {
  sim::Machine machine(sim::BoardConfig{});
  auto **table = static_cast<void **>(machine.Hii().Interface(sim::HiiProtocolKind::Database));
  ASSERT_NE(table, nullptr);
  // GetPackageListHandle, the last member of EFI_HII_DATABASE_PROTOCOL.
  auto member = reinterpret_cast<EFI_STATUS(EFIAPI *)(VOID *, VOID *, EFI_HANDLE *)>(table[10]);
  EFI_HANDLE out = nullptr;
  EXPECT_EQ(member(table, nullptr, &out), EFI_UNSUPPORTED);
  // One call gives one diagnostic and one trace record. The record carries member, protocol and
  // returned status, so an unanswered call can be identified from the trace alone.
  EXPECT_EQ(machine.Ctx().diags.Count("hii-unimplemented"), 1u);
  const auto records = machine.Ctx().trace.Select("hii");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->op, "GetPackageListHandle");
  EXPECT_EQ(records[0]->S("protocol"), "EFI_HII_DATABASE_PROTOCOL");
  EXPECT_EQ(records[0]->U("status"), EFI_UNSUPPORTED);
}

// Board keys. The root is read as the board parser hands it over.
sim::BoardConfig Parse(const std::string &text, const std::string &file = "board.toml") {
  // The file name does two jobs: errors report it, and a relative "file" value is looked up beside
  // it.
  const toml::table doc = sim::ParseTomlText(text, file);
  sim::TomlSection root(doc, file, "");
  // Parsing writes over a default-built config, so a key missing from the text keeps its default.
  sim::BoardConfig board;
  sim::ParseFirmwareData(root, board.firmware_data);
  root.Finish();
  return board;
}

// One board text touches each section and mixes the accepted spellings: decimal and hex numbers, a
// GUID by symbol and by text, and attributes by name list and by number.
TEST(FirmwareDataBoard, ReadsEverySection) {
  const auto board = Parse(R"(
[pcd_protocols]
pcd = false

[[pcd]]
token = 40
type = "u32"
value = 0x9

[[pcd]]
space = "gFlashDeviceTokenSpaceGuid"
token = 5
type = "ptr"
bytes = "0300FF"
max_size = 16

[[pcd]]
space = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"
token = 0x30000
type = "u64"
value = 0

[[pcd]]
token = 13
type = "bool"
value = true

[dxe_services]
present = false
address_bits = 36

[[gcd]]
base = 0xFED00000
length = 0x300000
type = "MemoryMappedIo"
capabilities = ["UC", "RUNTIME"]
attributes = 1

[hob_list]
boot_mode = 0x11

[hii]
font = false
image = false
)");
  const auto &fw = board.firmware_data;
  EXPECT_FALSE(fw.pcd.pcd_protocol);
  // Only "pcd" was turned off; the other protocol was not mentioned and stays on.
  EXPECT_TRUE(fw.pcd.efi_pcd_protocol);
  ASSERT_EQ(fw.pcd.tokens.size(), 4u);
  // A token without a "space" key leaves the optional empty instead of filling in a GUID.
  EXPECT_FALSE(fw.pcd.tokens[0].space);
  EXPECT_EQ(fw.pcd.tokens[0].value, 9u);
  EXPECT_EQ(std::memcmp(&*fw.pcd.tokens[1].space, &gFlashDeviceTokenSpaceGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(fw.pcd.tokens[1].bytes, (std::vector<uint8_t>{0x03, 0x00, 0xFF}));
  // max_size may exceed the data: three bytes are given and room for 16 is kept.
  EXPECT_EQ(fw.pcd.tokens[1].max_size, 16u);
  // The space was written as GUID text in the board, and it must come out as the same GUID the
  // symbol names.
  EXPECT_EQ(std::memcmp(&*fw.pcd.tokens[2].space, &gBootScriptPcdTokenSpaceGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(fw.pcd.tokens[3].type, sim::PcdType::Bool);
  EXPECT_EQ(fw.pcd.tokens[3].value, 1u);
  // Turning the services off doesn't stop their other settings from being read: address_bits and
  // the memory map below are still filled in.
  EXPECT_FALSE(fw.dxe_services.present);
  EXPECT_EQ(fw.dxe_services.address_bits, 36u);
  ASSERT_EQ(fw.dxe_services.memory.size(), 1u) << "[[gcd]] replaces the built-in map";
  // The names in a capability list are ORed into one mask, while attributes = 1 is taken as the
  // mask itself, which is EFI_MEMORY_UC.
  EXPECT_EQ(fw.dxe_services.memory[0].capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(fw.dxe_services.memory[0].attributes, EFI_MEMORY_UC);
  EXPECT_EQ(fw.hob_list.boot_mode, 0x11u);
  EXPECT_TRUE(fw.hii.string && fw.hii.database && fw.hii.config_routing);
  EXPECT_FALSE(fw.hii.font || fw.hii.image);
}

TEST(FirmwareDataBoard, DefaultsWhenNothingIsSaid) {
  const auto fw = Parse("").firmware_data;
  EXPECT_TRUE(fw.pcd.pcd_protocol && fw.pcd.efi_pcd_protocol);
  EXPECT_TRUE(fw.pcd.tokens.empty());
  EXPECT_TRUE(fw.dxe_services.present);
  // With no [[gcd]] entry the built-in map stays; only its number of entries is compared here.
  EXPECT_EQ(fw.dxe_services.memory.size(), sim::DefaultGcdMemory().size());
  EXPECT_TRUE(fw.hob_list.present);
  EXPECT_TRUE(fw.hii.string && fw.hii.database && fw.hii.config_routing && fw.hii.font && fw.hii.image);
}

TEST(FirmwareDataBoard, PointerValueFromAFileBesideTheBoard) {
  const auto dir = scratch::ScratchDir("fwdata-board");
  {
    std::ofstream(dir / "entry.bin", std::ios::binary) << std::string("\x03\x01\x02", 3);
  }
  const auto board = Parse("[[pcd]]\nspace = \"gFlashDeviceTokenSpaceGuid\"\ntoken = 9\ntype = \"ptr\"\nfile = \"entry.bin\"\n",
                           (dir / "board.toml").string());
  ASSERT_EQ(board.firmware_data.pcd.tokens.size(), 1u);
  EXPECT_EQ(board.firmware_data.pcd.tokens[0].bytes, (std::vector<uint8_t>{3, 1, 2}));
  EXPECT_EQ(board.firmware_data.pcd.tokens[0].max_size, 3u);
}

TEST(FirmwareDataBoard, BadValuesNameFileLineAndKey) {
  struct Case {
    const char *text;
    int line;
    const char *key;
  };
  const Case cases[] = {
      {"[[pcd]]\ntoken = 1\ntype = \"u24\"\nvalue = 0\n", 3, "pcd[0].type"},
      {"[[pcd]]\ntoken = 1\ntype = \"u8\"\nvalue = 256\n", 4, "pcd[0].value"},
      {"[[pcd]]\ntoken = 0\ntype = \"u8\"\nvalue = 1\n", 2, "pcd[0].token"},
      {"[[pcd]]\ntoken = 1\ntype = \"u8\"\n", 1, "pcd[0].value"},
      {"[[pcd]]\ntoken = 1\ntype = \"u8\"\nvalue = 1\ncolour = 2\n", 5, "pcd[0].colour"},
      {"[[pcd]]\ntoken = 1\ntype = \"u8\"\nbytes = \"00\"\n", 4, "pcd[0].bytes"},
      {"[[pcd]]\ntoken = 1\ntype = \"u8\"\nvalue = true\n", 4, "pcd[0].value"},
      {"[[pcd]]\ntoken = 1\ntype = \"ptr\"\nvalue = 1\n", 4, "pcd[0].value"},
      {"[[pcd]]\ntoken = 1\ntype = \"ptr\"\nbytes = \"0011\"\nmax_size = 1\n", 5, "pcd[0].max_size"},
      {"[[pcd]]\nspace = \"gNoSuchGuid\"\ntoken = 1\ntype = \"u8\"\nvalue = 1\n", 2, "pcd[0].space"},
      {"[[pcd]]\ntoken = 1\ntype = \"ptr\"\nfile = \"missing.bin\"\n", 4, "pcd[0].file"},
      {"[[pcd]]\ntoken = 1\ntype = \"u8\"\nvalue = 1\n[[pcd]]\ntoken = 1\ntype = \"u8\"\nvalue = 2\n", 6, "pcd[1].token"},
      {"[[gcd]]\nbase = 0\nlength = 0x1000\ntype = \"Ram\"\n", 4, "gcd[0].type"},
      {"[[gcd]]\nbase = 0\nlength = 0x1000\ntype = \"Reserved\"\ncapabilities = [\"UC\", \"XX\"]\n", 5,
       "gcd[0].capabilities"},
      {"[[gcd]]\nbase = 0\nlength = 0x1000\ntype = \"Reserved\"\nattributes = [\"UC\"]\n", 5, "gcd[0].attributes"},
      {"[[gcd]]\nbase = 0\nlength = 0x2000\ntype = \"Reserved\"\n[[gcd]]\nbase = 0x1000\nlength = 0x1000\n"
       "type = \"Reserved\"\n",
       6, "gcd[1].base"},
      {"[dxe_services]\naddress_bits = 20\n", 2, "dxe_services.address_bits"},
      {"[dxe_services]\npresent = 1\n", 2, "dxe_services.present"},
      {"[hob_list]\nboot_mode = 0x100000000\n", 2, "hob_list.boot_mode"},
      {"[hii]\nfonts = false\n", 2, "hii.fonts"},
      {"[pcd_protocols]\npi = false\n", 2, "pcd_protocols.pi"},
  };
  for (const Case &c : cases) {
    try {
      Parse(c.text);
      // Reaching this line means the bad text was accepted. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const sim::BoardError &e) {
      // Parse was called without a file name, so the error must carry its default, "board.toml".
      EXPECT_EQ(e.File(), "board.toml") << c.text;
      EXPECT_EQ(e.Line(), c.line) << c.text << e.what();
      EXPECT_EQ(e.Key(), c.key) << c.text << e.what();
    }
  }
}

TEST(FirmwareDataBoard, AttributeNames) {
  EXPECT_EQ(sim::MemoryAttributesText(EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), "UC|RUNTIME");
  EXPECT_EQ(sim::MemoryAttributesText(0), "0");
  EXPECT_EQ(sim::MemoryAttributesText(EFI_MEMORY_WB | 0x100000), "WB|0x100000");
  EXPECT_EQ(sim::MemoryAttributesText(0x100000), "0x100000");
  // Every bit: every name and the rest of the bits fit the caller's buffer.
  EXPECT_EQ(sim::MemoryAttributesText(~0ull), "UC|WC|WT|WB|UCE|WP|RP|XP|RUNTIME|0x7FFFFFFFFFFF8FE0");
  sim::MemoryAttributesTextBuffer buffer;
  EXPECT_EQ(sim::MemoryAttributesText(0xabc00000, buffer), "0xABC00000");
}

}  // namespace
