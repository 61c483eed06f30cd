// Symbol names for image addresses from the lld-link map: decorations stripped, lookups bounded
// to the section an address lies in.
#include <gtest/gtest.h>

#include <string>

#include "Image/LinkerMap.h"

namespace {

using sim::image::LinkerMap;
using sim::image::PeError;

// Two sections with a gap between them (.text ends at 0x1040, .data starts at 0x3000), .data and
// .bss sharing section 2, names of every decoration kind, an absolute symbol, folded functions.
constexpr const char *kMap = R"( Tiny

 Timestamp is 6b2cdf8c (Thu Dec 24 09:02:04 2026)

 Preferred load address is 0000000180000000

 Start         Length     Name                   Class
 0001:00000000 00000040H .text                   CODE
 0002:00000000 00000010H .data                   DATA
 0002:00000010 00000008H .bss                    DATA

  Address         Publics by Value              Rva+Base               Lib:Object

 0000:00000000       __ImageBase                0000000180000000     <linker-defined>
 0001:00000000       ?OnDxeSmmReadyToLock@@YAXPEAX0@Z 0000000180001000     a.obj
 0001:00000010       _ModuleEntryPoint          0000000180001010     a.obj
 0001:00000020       ?Get@Edid@Board@@SA_KXZ    0000000180001020     a.obj
 0001:00000020       ?Folded@@YAXXZ             0000000180001020     a.obj
 0002:00000000       ?mSpiBar@@3_KA             0000000180003000     b.obj
 0002:00000010       ??_C@_05ABCDEF@hello?$AA@  0000000180003010     b.obj

 entry point at         0001:00000010

 Static symbols

 0002:00000008       mTerminator                0000000180003008     b.obj
)";

TEST(LinkerMap, StripsDecorationsAndFindsSymbols) {
  const LinkerMap map = LinkerMap::Parse(kMap, "tiny.map");
  EXPECT_EQ(map.Rva("OnDxeSmmReadyToLock"), 0x1000u);
  EXPECT_EQ(map.Rva("Board::Edid::Get"), 0x1020u);
  EXPECT_EQ(map.Rva("mSpiBar"), 0x3000u);
  EXPECT_EQ(map.Rva("mTerminator"), 0x3008u);
  EXPECT_EQ(map.Rva("??_C@_05ABCDEF@hello?$AA@"), 0x3010u);  // special names stay as written
  EXPECT_FALSE(map.Rva("__ImageBase").has_value());            // absolute: no place in the image
  EXPECT_EQ(map.EntryRva(), 0x1010u);
  EXPECT_TRUE(std::is_sorted(map.Symbols().begin(), map.Symbols().end(),
                             [](const auto &a, const auto &b) { return a.rva < b.rva; }));
}

TEST(LinkerMap, LookupIsBoundedToTheSection) {
  const LinkerMap map = LinkerMap::Parse(kMap, "tiny.map");
  struct Case {
    uint32_t rva;
    const char *expected;  // nullptr: no symbol
  } cases[] = {
      {0x0FFF, nullptr},                      // headers
      {0x1000, "OnDxeSmmReadyToLock+0x0"},
      {0x100F, "OnDxeSmmReadyToLock+0xf"},
      {0x1024, "Board::Edid::Get+0x4"},       // the first of two names at one address
      {0x103F, "Board::Edid::Get+0x1f"},
      {0x1040, nullptr},                      // padding after .text, not Get+0x20
      {0x2FFF, nullptr},
      {0x3008, "mTerminator+0x0"},            // static symbols take part
      {0x3014, "??_C@_05ABCDEF@hello?$AA@+0x4"},  // .bss shares .data's section
      {0x3018, nullptr},
  };
  for (const Case &c : cases) {
    const auto text = map.Describe(c.rva);
    if (c.expected == nullptr) EXPECT_FALSE(text.has_value()) << std::hex << c.rva << ": " << text.value_or("");
    else EXPECT_EQ(text.value_or("none"), c.expected) << std::hex << c.rva;
  }
}

TEST(LinkerMap, RejectsMalformedMaps) {
  const struct {
    const char *text;
    const char *expected;
  } cases[] = {
      {" Start Length Name Class\n 0001:00000000 00000040H .text CODE\n", "tiny.map:2: no 'Preferred load address is'"},
      {" Preferred load address is 0000000180000000\n Publics by Value\n 0001:00000000 Foo 18000\n",
       "tiny.map:3: symbol line is not"},
      {" Preferred load address is 0000000180000000\n Start Length Name Class\n 0001:0000 40H .text CODE\n",
       "tiny.map:3: section line is not"},
      {" Preferred load address is 0000000180000000\n Start Length Name Class\n 0001:00000000 00000040H .text CODE\n"
       " Publics by Value\n 0001:00000000 A 0000000180001000 a.obj\n 0001:00000010 B 0000000180002010 a.obj\n",
       "tiny.map:6: B puts section 0001 at RVA 0x2000, earlier symbols at 0x1000"},
      {" Preferred load address is 0000000180000000\n Publics by Value\n 0001:00000000 A 0000000180001000 a.obj\n",
       "section 0001 has symbols but no Start/Length line"},
      {" Preferred load address is 0000000180000000\n entry point at 0003:00000000\n",
       "tiny.map:2: entry point in section 0003, which no symbol places"},
  };
  for (const auto &c : cases) {
    try {
      LinkerMap::Parse(c.text, "tiny.map");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const PeError &e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(LinkerMap, MapPathForImage) {
  EXPECT_EQ(sim::image::MapPathFor("build/bin/EdidOverrideDxe.efi"), "build/bin/EdidOverrideDxe.map");
  EXPECT_EQ(sim::image::MapPathFor("a.b/Driver"), "a.b/Driver.map");
}

#ifdef EDID_IMAGE_MAP
// The map lld-link wrote for the shipped image.
TEST(LinkerMap, ReadsTheShippedMap) {
  const LinkerMap map = LinkerMap::Read(EDID_IMAGE_MAP);
  EXPECT_EQ(sim::image::MapPathFor(EDID_IMAGE), EDID_IMAGE_MAP);
  const auto entry = map.Rva("_ModuleEntryPoint");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(map.EntryRva(), entry);
  const auto spi_bar = map.Rva("mSpiBar");
  ASSERT_TRUE(spi_bar.has_value());
  EXPECT_EQ(map.Describe(*spi_bar), "mSpiBar+0x0");
  const auto notify = map.Rva("OnDxeSmmReadyToLock");
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(map.Describe(*notify + 3), "OnDxeSmmReadyToLock+0x3");
  EXPECT_TRUE(map.Rva("mBootScriptTerminator").has_value());  // a static symbol
  for (const auto &s : map.Symbols()) EXPECT_EQ(s.name.find('@'), std::string::npos) << s.name;
  // Past the last code symbol, beyond the end of .text and before .rdata: padding.
  const auto rdata = map.Rva("gEfiLoadedImageProtocolGuid");
  ASSERT_TRUE(rdata.has_value());
  EXPECT_FALSE(map.Lookup(*rdata - 1).has_value());
}
#endif

}  // namespace
