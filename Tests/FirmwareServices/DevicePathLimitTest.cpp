// The node count limit of the validity rules, which only the test build sets.
#include <gtest/gtest.h>

#include "Library/MemoryLib.h"
#include "PathBytes.h"

namespace {

using test::Bytes;

Bytes PathOfNodes(UINT32 count) {
  Bytes path;
  for (UINT32 i = 0; i < count; ++i) path = test::Cat({path, test::Ctrl(uint8_t(i))});
  return test::Cat({path, test::End()});
}

TEST(DevicePathNodeLimit, FewerNodesThanTheLimitBeforeTheEndNode) {
  const UINT32 limit = mDevicePathNodeLimit;
  ASSERT_GT(limit, 1u) << "the test build sets a node limit";
  Bytes below = PathOfNodes(limit - 1), at = PathOfNodes(limit);
  auto *below_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(below.data());
  auto *at_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(at.data());
  EXPECT_TRUE(DevicePathIsValid(below_path, 0));
  EXPECT_EQ(DevicePathSize(below_path), below.size());
  EXPECT_FALSE(DevicePathIsValid(at_path, 0));
  EXPECT_EQ(DevicePathSize(at_path), 0u);
  // The end node alone never counts.
  Bytes end = test::End();
  EXPECT_TRUE(DevicePathIsValid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), 0));
}

}  // namespace
