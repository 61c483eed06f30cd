// The descriptor reader on real descriptors, the builder's round trip through the reader, and
// both checked against ifdtool.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "FlashModel/IfdTool.h"
#include "Hardware/FlashDescriptor.h"

namespace sim {
namespace {

using flashtest::PadImage;
using flashtest::ReadTestData;
using flashtest::RunIfdTool;

// Compares decoded descriptor fields with three independent references: hand-entered values for
// dumps of real boards, the fields handed to the builder, and the output of an outside tool. One
// table of real dumps and one list of built cases each serve two tests, once against known values
// and once against the tool. Every path ends in ReadDescriptor, so a reader fault shows up in
// several tests, while a builder fault leaves the real dumps passing. The refusal test stands
// apart and looks only at the exception text.
constexpr uint64_t kMiB = 1ull << 20;

// Raw registers sit beside the values decoded from them, so a failure tells a wrong read from a
// wrong decode. For the x230, bits 9:8 of flmap0 0x03040103 hold 1, a zero-based count, hence
// components is 2.
struct RealDescriptor {
  const char *file;
  const char *generation;
  uint32_t signature_offset;
  uint32_t flmap0;
  unsigned components;
  uint32_t flcomp;
  // Sizes come from the FLCOMP fields whether or not the part is fitted. The ich9 row has one
  // component yet expects 8 MiB twice, because 0x24 holds code 4 in both three-bit fields.
  uint64_t density1, density2;
  uint32_t flumap1;
  // Low byte of FLUMAP1 times 16: 0x000006ee gives 0xEE * 16 = 0xEE0.
  uint32_t vtba_offset;
  // Bits 15:8 of FLUMAP1, counted in dwords, not entries. An entry takes two dwords, so 6 goes
  // with three vscc pairs and 24 with twelve.
  unsigned vtl;
  std::vector<VsccEntry> vscc;
  // Base in the low half and limit in the high half, both in 4 KiB units: 0x0bff0500 spans
  // 0x500000 to 0xBFFFFF, the end of the 8 + 4 MiB pair.
  uint32_t flreg1;
};

// Values as the README of Tests/Data/descriptors gives them.
const std::vector<RealDescriptor> &RealDescriptors() {
  // Static, because callers get a reference that must outlive this call.
  static const std::vector<RealDescriptor> kAll = {
      {"descriptors/ich9-t400.bin", "ich9", 0x00, 0x02040001, 1, 0x00300024, 8 * kMiB, 8 * kMiB, 0x000006ee, 0xEE0, 6,
       {{0x001720c2, 0x20052005}, {0x001730ef, 0x20052005}, {0x0000481f, 0x20152015}}, 0x07ff0003},
      {"descriptors/ibexpeak-x201t.bin", "5-series", 0x10, 0x03040002, 1, 0x0990001c, 8 * kMiB, 4 * kMiB, 0x00000aed,
       0xED0, 10,
       {{0x001720c2, 0x20052005}, {0x001730ef, 0x20052005}, {0x001740ef, 0x20052005}, {0x0000481f, 0x20152015},
        {0x00177120, 0x20052005}},
       0x07ff0500},
      {"descriptors/pantherpoint-x230-2chips.bin", "7-series", 0x10, 0x03040103, 2, 0x4990001c, 8 * kMiB, 4 * kMiB,
       0x000018df, 0xDF0, 24,
       {{0x001620c2, 0x20052005}, {0x001720c2, 0x20052005}, {0x001820c2, 0x20052005}, {0x001640ef, 0x20052005},
        {0x001740ef, 0x20052005}, {0x001840ef, 0x20052005}, {0x0016ba20, 0x20052005}, {0x0017ba20, 0x20052005},
        {0x0018ba20, 0x20052005}, {0x0016701c, 0x20052005}, {0x0017701c, 0x20052005}, {0x0018701c, 0x20052005}},
       0x0bff0500},
  };
  return kAll;
}

TEST(FlashDescriptorReader, ReadsTheRealDescriptors) {
  for (const auto &r : RealDescriptors()) {
    SCOPED_TRACE(r.file);
    const auto image = ReadTestData(r.file);
    ASSERT_EQ(image.size(), 4096u);
    // The parsed generation goes in as an optional. A name that failed to parse would arrive as
    // nullopt and let the reader accept either signature offset, so the names in the table must be
    // ones the parser knows.
    const DescriptorInfo d = ReadDescriptor(image, ParsePchGeneration(r.generation));
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.signature_offset, r.signature_offset);
    EXPECT_EQ(d.flmap0, r.flmap0);
    EXPECT_EQ(d.components, r.components);
    EXPECT_EQ(d.flcomp, r.flcomp);
    EXPECT_EQ(d.density_bytes[0], r.density1);
    EXPECT_EQ(d.density_bytes[1], r.density2);
    EXPECT_EQ(d.flumap1, r.flumap1);
    EXPECT_EQ(d.vtba_offset, r.vtba_offset);
    EXPECT_EQ(d.vtl, r.vtl);
    EXPECT_EQ(d.vscc, r.vscc);
    // Stops the test before the indexing below could run past a short vector.
    ASSERT_EQ(d.regions.size(), 5u);
    EXPECT_EQ(d.regions[0].region, (FlashRegion{0, 0xFFF}));
    EXPECT_EQ(d.regions[1].raw, r.flreg1);

    // Without a generation the reader finds the signature at either offset.
    const DescriptorInfo any = ReadDescriptor(image, std::nullopt);
    EXPECT_TRUE(any.valid);
    EXPECT_EQ(any.signature_offset, r.signature_offset);
  }
}

// The ich9 dump has its signature at 0 and its component section at 0x10 (low byte of FLMAP0,
// 0x01, times 16), so a 7-series reader finds FLCOMP where it expects the signature. The erased
// image has no signature at either offset.
TEST(FlashDescriptorReader, SignatureCountsOnlyAtTheGenerationsOffset) {
  const auto ich9 = ReadTestData("descriptors/ich9-t400.bin");
  const auto x230 = ReadTestData("descriptors/pantherpoint-x230-2chips.bin");
  EXPECT_FALSE(ReadDescriptor(ich9, ParsePchGeneration("7-series")).valid);
  EXPECT_FALSE(ReadDescriptor(x230, ParsePchGeneration("ich9")).valid);
  EXPECT_FALSE(ReadDescriptor(std::vector<uint8_t>(4096, 0xFF), std::nullopt).valid);
}

TEST(FlashDescriptorReader, DensityFieldsInBothEncodings) {
  // The x230's FLCOMP: component 1 8 MiB, component 2 4 MiB in three-bit fields. Read with the
  // later four-bit fields, component 2's low bit lands in component 1's code, which then names
  // no size at all.
  struct Case {
    // Only the low bits matter here. 0x1c is binary 011 100, giving codes 4 and 3 as three-bit
    // fields, but nibbles 0xC and 0x1 as four-bit ones.
    uint32_t flcomp;
    DensityEncoding encoding;
    unsigned code1, code2;
    // A valid code n means 512 KiB shifted left by n, so 4 gives 8 MiB and 6 gives 32 MiB. Zero
    // means the code names no size, as with 6 in three bits or 0xF in four.
    uint64_t bytes1, bytes2;
  } cases[] = {
      {0x4990001c, DensityEncoding::ThreeBit, 4, 3, 8 * kMiB, 4 * kMiB},
      {0x4990001c, DensityEncoding::FourBit, 0xC, 0x1, 0, 1 * kMiB},
      {0x00300024, DensityEncoding::ThreeBit, 4, 4, 8 * kMiB, 8 * kMiB},
      {0x00300024, DensityEncoding::FourBit, 4, 2, 8 * kMiB, 2 * kMiB},
      {0x000000F6, DensityEncoding::FourBit, 6, 0xF, 32 * kMiB, 0},
      {0x00000006, DensityEncoding::ThreeBit, 6, 0, 0, 512 * 1024},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flcomp << (c.encoding == DensityEncoding::FourBit ? " 4-bit" : " 3-bit"));
    EXPECT_EQ(DensityField(c.flcomp, 0, c.encoding), c.code1);
    EXPECT_EQ(DensityField(c.flcomp, 1, c.encoding), c.code2);
    // Takes the expected code from the table, not the result of DensityField, so a fault in
    // extracting the field doesn't also fail the size check.
    EXPECT_EQ(DensityBytes(c.code1, c.encoding), c.bytes1);
    EXPECT_EQ(DensityBytes(c.code2, c.encoding), c.bytes2);
  }
  // DensityBytes returns 0 for both of these codes; the name is what tells an unused field from a
  // reserved one.
  EXPECT_EQ(DensityName(0xF, DensityEncoding::FourBit), "unused");
  EXPECT_EQ(DensityName(6, DensityEncoding::ThreeBit), "reserved");
  EXPECT_EQ(DensityName(0, DensityEncoding::ThreeBit), "512KB");
}

TEST(FlashDescriptorGeneration, NamesAndNumbers) {
  struct Case {
    const char *text;
    bool valid;
    // Defaults let the rejected rows give just the text and false; the loop skips these fields for
    // them.
    bool ich = false;
    int series = 0;
    uint32_t signature = 0;
    DensityEncoding encoding = DensityEncoding::ThreeBit;
  } cases[] = {
      {"ich8", true, true, 8, 0x0, DensityEncoding::ThreeBit},
      {"ich10", true, true, 10, 0x0, DensityEncoding::ThreeBit},
      {"5-series", true, false, 5, 0x10, DensityEncoding::ThreeBit},
      {"7", true, false, 7, 0x10, DensityEncoding::ThreeBit},
      {"9-series", true, false, 9, 0x10, DensityEncoding::ThreeBit},
      {"100-series", true, false, 100, 0x10, DensityEncoding::FourBit},
      {"300", true, false, 300, 0x10, DensityEncoding::FourBit},
      {"ich11", false},
      {"10-series", false},
      {"150", false},
      {"series", false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto g = ParsePchGeneration(c.text);
    ASSERT_EQ(g.has_value(), c.valid);
    // A correctly rejected name has no generation to look into, and dereferencing the empty
    // optional would be undefined.
    if (!g) continue;
    EXPECT_EQ(g->ich, c.ich);
    EXPECT_EQ(g->series, c.series);
    EXPECT_EQ(g->SignatureOffset(), c.signature);
    EXPECT_EQ(g->Encoding(), c.encoding);
    // Compares generations, not spellings, so "7" passes as long as its printed name parses back
    // to the same generation.
    EXPECT_EQ(ParsePchGeneration(g->Name()), g);
  }
}

// Descriptors built by the round trip and by ifdtool.
struct BuiltCase {
  const char *name;
  DescriptorFields fields;
  // Passed to the builder apart from the densities. It also sets where region 1 ends when a case
  // lists no regions: 4 MiB gives a limit of 0x3FFFFF.
  uint64_t flash_size;
};

// Each block starts from a fresh DescriptorFields, so a case differs from the defaults only in
// what its block sets.
std::vector<BuiltCase> BuiltCases() {
  std::vector<BuiltCase> cases;
  {
    DescriptorFields s;
    s.generation = *ParsePchGeneration("ich9");
    s.density1 = 4 * kMiB;
    s.vscc = {{0x001640ef, 0x20152015}};
    cases.push_back({"ich9, one 4 MiB part", s, 4 * kMiB});
  }
  {
    DescriptorFields s;
    s.generation = *ParsePchGeneration("5-series");
    s.components = 2;
    s.density1 = 8 * kMiB;
    s.density2 = 4 * kMiB;
    // Leaves the low byte clear for the density codes. With 8 and 4 MiB (codes 4 and 3, together
    // 0x1C) the whole FLCOMP is 0x0990001C, the value in the X201T dump.
    s.flcomp_clocks = 0x09900000;
    // Listed by region number, not by address. Together the four cover the 12 MiB without a gap or
    // overlap: 0, 3, 2, then 1 in address order.
    s.regions = {FlashRegion{0, 0xFFF}, FlashRegion{0x500000, 0xBFFFFF}, FlashRegion{0x3000, 0x4FFFFF},
                 FlashRegion{0x1000, 0x2FFF}};
    s.vscc = {{0x001740ef, 0x20052005}, {0x001620c2, 0x20052005}};
    cases.push_back({"5-series, 8 + 4 MiB, four regions", s, 12 * kMiB});
  }
  {
    DescriptorFields s;
    s.generation = *ParsePchGeneration("7-series");
    s.density1 = 16 * kMiB;
    s.flill = 0x000000C7;
    // Makes ten distinct pairs, 0x001740EF with 0x20052005 up to 0x002040EF with 0x2005200E, so a
    // swapped or repeated entry shows. Ten is also more than ifdtool prints, which exercises the
    // cut in ExpectIfdToolAgrees.
    for (uint32_t i = 0; i < 10; ++i) s.vscc.push_back({0x001740ef + (i << 16), 0x20052005 + i});
    cases.push_back({"7-series, ten VSCC entries", s, 16 * kMiB});
  }
  {
    DescriptorFields s;
    s.generation = *ParsePchGeneration("100-series");
    s.components = 2;
    s.density1 = 16 * kMiB;
    s.density2 = 16 * kMiB;
    s.flcomp_clocks = 0x000C0000;  // 17 MHz read clock, as Sunrise Point descriptors have it
    s.vscc = {{0x001840ef, 0x20052005}};
    cases.push_back({"100-series, four-bit densities", s, 32 * kMiB});
  }
  {
    DescriptorFields s;  // nothing in the VSCC table
    s.generation = *ParsePchGeneration("ich10");
    s.density1 = 2 * kMiB;
    cases.push_back({"ich10, empty VSCC table", s, 2 * kMiB});
  }
  return cases;
}

TEST(FlashDescriptorBuilder, RoundTripsThroughTheReader) {
  for (const auto &c : BuiltCases()) {
    SCOPED_TRACE(c.name);
    const auto image = BuildDescriptorImage(c.fields, c.flash_size);
    const DescriptorInfo d = ReadDescriptor(image, c.fields.generation);
    ASSERT_TRUE(d.valid);
    const uint32_t sig = c.fields.generation.SignatureOffset();
    EXPECT_EQ(d.signature_offset, sig);
    // Covers the 16 bytes ahead of a signature at 0x10; for the ICH cases sig is 0 and the loop
    // does nothing.
    for (uint32_t i = 0; i < sig; ++i) EXPECT_EQ(image[i], 0xFF) << "byte " << i << " before the signature";
    EXPECT_EQ(d.components, c.fields.components);
    EXPECT_EQ(d.density_bytes[0], c.fields.density1);
    // An absent component 2 leaves code 0 (512 KiB) in a three-bit field, 0xF (unused) in a four-bit one.
    const uint64_t absent = c.fields.generation.Encoding() == DensityEncoding::ThreeBit ? 512 * 1024 : 0;
    EXPECT_EQ(d.density_bytes[1], c.fields.density2.value_or(absent));
    EXPECT_EQ(d.flill, c.fields.flill);
    // Masks off the low byte, which holds the density codes in either encoding: bits 5:0 for two
    // three-bit fields, 7:0 for two four-bit ones.
    EXPECT_EQ(d.flcomp & 0xFFFFFF00, c.fields.flcomp_clocks);
    EXPECT_EQ(d.vscc, c.fields.vscc);
    EXPECT_EQ(d.masters, c.fields.masters);
    EXPECT_EQ(d.regions.size(), static_cast<size_t>(RegionCount(c.fields.generation.Encoding())));
    for (size_t i = 0; i < d.regions.size(); ++i) {
      // Stays empty for regions beyond those a case lists, so the reader must report them as
      // unused. With no list at all, the builder is expected to give region 0 the first 4 KiB and
      // region 1 the rest.
      std::optional<FlashRegion> want;
      if (c.fields.regions.empty())
        want = i == 0 ? std::optional(FlashRegion{0, 0xFFF})
                      : i == 1 ? std::optional(FlashRegion{0x1000, static_cast<uint32_t>(c.flash_size - 1)}) : std::nullopt;
      else if (i < c.fields.regions.size())
        want = c.fields.regions[i];
      EXPECT_EQ(d.regions[i].region, want) << "region " << i;
    }
  }
}

TEST(FlashDescriptorBuilder, RefusesFieldsThatDoNotFit) {
  struct Case {
    const char *name;
    std::function<void(DescriptorFields &)> change;
    // A fragment of the exception text. With vtba 0xEF the table starts at 0xEF0 and its fourth
    // dword, VSCC1, lands on 0xEFC, where FLUMAP1 lives; with 0xFF it starts at 0xFF0 and the
    // fifth dword, JID2, falls at 0x1000, just past the 4 KiB descriptor.
    const char *message;
  } cases[] = {
      {"VSCC table over FLUMAP1", [](DescriptorFields &s) { s.vtba = 0xEF; s.vscc = {{1, 2}, {3, 4}}; },
       "FLUMAP1 and VSCC table VSCC1 both sit at 0xEFC"},
      {"VSCC table past the descriptor", [](DescriptorFields &s) { s.vtba = 0xFF; s.vscc = {{1, 2}, {3, 4}, {5, 6}}; },
       "VSCC table JID2 at 0x1000 lies outside"},
      {"component section on the region section", [](DescriptorFields &s) { s.fcba = 0x04; },
       "FLCOMP and FLREG0 both sit at 0x40"},
      {"density without a code", [](DescriptorFields &s) { s.density1 = 3 * kMiB; }, "density1"},
      {"32 MiB in a three-bit field", [](DescriptorFields &s) { s.density2 = 32 * kMiB; }, "density2"},
      {"unaligned region", [](DescriptorFields &s) { s.regions = {FlashRegion{0, 0xFFF}, FlashRegion{0x1800, 0x7FFFFF}}; }, "region 1"},
      {"region 5 on a three-bit generation", [](DescriptorFields &s) { s.regions.resize(6); }, "regions"},
      {"no components", [](DescriptorFields &s) { s.components = 0; }, "components"},
      {"five components", [](DescriptorFields &s) { s.components = 5; }, "components"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Default fields for each case, so changes don't add up from one case to the next.
    DescriptorFields fields;
    c.change(fields);
    try {
      (void)BuildDescriptorImage(fields, 8 * kMiB);
      // Reached only when the builder returned without throwing. It records the failure and lets
      // the remaining cases run.
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ifdtool, which nobody on this project wrote, reads the same fields.
void ExpectIfdToolAgrees(const std::vector<uint8_t> &image, const PchGeneration &generation) {
  const DescriptorInfo d = ReadDescriptor(image, generation);
  const auto dump = RunIfdTool(image, flashtest::IfdPlatformFor(generation));
  // A fatal assertion returns from this helper alone, so the calling loop still goes on to its
  // next descriptor.
  ASSERT_TRUE(dump.ok) << dump.error;
  EXPECT_EQ(dump.flmap0, d.flmap0);
  EXPECT_EQ(dump.flcomp, d.flcomp);
  EXPECT_EQ(dump.flumap1, d.flumap1);
  EXPECT_EQ(dump.components, d.components);
  EXPECT_EQ(dump.density1_bytes, d.density_bytes[0]) << dump.density1;
  EXPECT_EQ(dump.density2_bytes, d.density_bytes[1]) << dump.density2;
  // ifdtool prints at most eight entries of the table.
  const size_t shown = std::min<size_t>(d.vscc.size(), 8);
  // The min above keeps the end iterator inside a shorter table; for the ten-entry case the first
  // eight are compared, and an empty table must match an empty dump.
  EXPECT_EQ(dump.vscc, std::vector<VsccEntry>(d.vscc.begin(), d.vscc.begin() + static_cast<ptrdiff_t>(shown)));
  // At least five, not exactly five, since four-bit generations have more regions. Only the first
  // five are compared.
  ASSERT_GE(dump.flreg.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dump.flreg[i], d.regions[i].raw) << "FLREG" << i;
}

TEST(FlashDescriptorIfdTool, AgreesOnTheRealDescriptors) {
  ASSERT_TRUE(flashtest::IfdToolPath()) << "ifdtool was not found at configure time (coreboot-utils)";
  for (const auto &r : RealDescriptors()) {
    SCOPED_TRACE(r.file);
    // The dumps hold just the 4 KiB descriptor, so 0xFF fills the rest of an 8 MiB flash. Reader
    // and tool both get the padded image.
    ExpectIfdToolAgrees(PadImage(ReadTestData(r.file), 8 * kMiB), *ParsePchGeneration(r.generation));
  }
}

TEST(FlashDescriptorIfdTool, AgreesOnBuiltDescriptors) {
  // A missing ifdtool fails the test instead of skipping it.
  ASSERT_TRUE(flashtest::IfdToolPath()) << "ifdtool was not found at configure time (coreboot-utils)";
  for (const auto &c : BuiltCases()) {
    SCOPED_TRACE(c.name);
    ExpectIfdToolAgrees(BuildDescriptorImage(c.fields, c.flash_size), c.fields.generation);
  }
}

}  // namespace
}  // namespace sim
