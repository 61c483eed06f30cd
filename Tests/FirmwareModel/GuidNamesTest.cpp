#include <gtest/gtest.h>

#include <cstring>

#include "Firmware/GuidNames.h"
#include "Guids.h"

namespace sim::test {
namespace {

TEST(GuidNames, NamesTextAndParsing) {
  EXPECT_EQ(GuidName(gEfiSmmBase2ProtocolGuid), "EFI_SMM_BASE2_PROTOCOL");
  EXPECT_EQ(GuidName(gTscFrequencyTableGuid), "gTscFrequencyTableGuid");
  EXPECT_EQ(GuidText(gEfiLoadedImageProtocolGuid), "5B1B31A1-9562-11D2-8E3F-00A0C969723B");
  const EFI_GUID unknown = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  EXPECT_EQ(GuidName(unknown), "01020304-0506-0708-090A-0B0C0D0E0F10");
  EXPECT_FALSE(KnownGuidName(unknown));

  for (const char *text : {"EFI_DEVICE_PATH_PROTOCOL", "gEfiDevicePathProtocolGuid",
                           "09576E91-6D3F-11D2-8E39-00A0C969723B", "09576e91-6d3f-11d2-8e39-00a0c969723b"}) {
    SCOPED_TRACE(text);
    auto g = ParseGuid(text);
    ASSERT_TRUE(g);
    EXPECT_TRUE(GuidEquals(*g, gEfiDevicePathProtocolGuid));
  }
  for (const char *bad : {"", "EFI_NO_SUCH_PROTOCOL", "09576E91-6D3F-11D2-8E39-00A0C969723", "09576E91_6D3F-11D2-8E39-00A0C969723B",
                          "09576E91-6D3F-11D2-8E39-00A0C969723G"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseGuid(bad));
  }
}

// Every GUID the system declares has a name, and each name leads back to its GUID.
TEST(GuidNames, EveryKnownGuidRoundTrips) {
  for (const KnownGuid &k : KnownGuids()) {
    SCOPED_TRACE(k.symbol);
    EXPECT_EQ(GuidName(*k.guid), k.name);
    EXPECT_EQ(KnownGuidName(*k.guid), k.name);
    EXPECT_TRUE(GuidEquals(*ParseGuid(k.name), *k.guid));
    EXPECT_TRUE(GuidEquals(*ParseGuid(GuidText(*k.guid)), *k.guid));
    // The same Data1 with any later byte changed is another GUID, which no name fits.
    for (const size_t at : {size_t{4}, size_t{6}, size_t{8}, size_t{15}}) {
      EFI_GUID near = *k.guid;
      reinterpret_cast<uint8_t *>(&near)[at] ^= 0x01;
      EXPECT_FALSE(KnownGuidName(near)) << "byte " << at;
    }
  }
}

}  // namespace
}  // namespace sim::test
