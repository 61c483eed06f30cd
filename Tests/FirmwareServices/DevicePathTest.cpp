// Device path validity, size, duplication and instance splitting, with the pool of the
// boot-services model behind the copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Board/Machine.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "Library/MemoryLib.h"
#include "Library/ServiceTablesLib.h"
#include "PathBytes.h"

namespace {

using test::Bytes;
using test::Cat;
using test::Ctrl;
using test::End;
using test::EndInstance;
using test::Node;
using test::OddPath;

// Checks the device path helpers in two groups. The validity rules and the size run on byte
// strings built in the test and need no firmware. The copying operations run in a fixture that
// loads the driver on a simulated machine, which points gBootServices at the model, so their
// allocations can be counted or made to fail. Copies go through Own, and TearDown frees them while
// the machine still exists. The instance tests follow a cursor through a path and compare the
// source bytes before and after.
struct ValidityCase {
  const char *name;
  Bytes path;
  UINTN max_size;
  bool valid;
};

TEST(DevicePathIsValid, Rules) {
  Bytes twelve = Node(0x01, 0x04, Bytes(8, 0xAB));  // a single 12-byte node
  Bytes forty_nodes;
  for (int i = 0; i < 40; ++i) forty_nodes = Cat({forty_nodes, Ctrl(uint8_t(i))});
  // A MaxSize of 0 means no limit. The 12-byte node and its 4-byte end node make 16 bytes, so 16
  // is just enough and 15 is one too few.
  const ValidityCase cases[] = {
      {"end node alone", End(), 0, true},
      {"end node alone ignores MaxSize", End(), 1, true},
      {"end node of length 5", End(5), 0, false},
      {"end node of length 3", End(3), 0, false},
      {"node of length 3 first", Cat({Node(0x01, 0x05, {0, 0, 0, 0}, 3), End()}), 0, false},
      {"node of length 3 after a good one", Cat({Ctrl(1), Node(0x01, 0x05, {}, 3), End()}), 0, false},
      {"node of length 0", Cat({Ctrl(1), Node(0x01, 0x05, {}, 0), End()}), 0, false},
      {"12-byte node, MaxSize 16", Cat({twelve, End()}), 16, true},
      {"12-byte node, MaxSize 15", Cat({twelve, End()}), 15, false},
      {"12-byte node, no MaxSize", Cat({twelve, End()}), 0, true},
      {"end-of-instance is an ordinary node", Cat({Ctrl(1), EndInstance(), Ctrl(2), End()}), 0, true},
      {"long end-of-instance is an ordinary node", Cat({Ctrl(1), EndInstance(6), Ctrl(2), End()}), 0, true},
      {"no node limit in this configuration", Cat({forty_nodes, End()}), 0, true},
  };
  for (const auto &c : cases) {
    OddPath path(c.path);
    EXPECT_EQ(bool(DevicePathIsValid(path.Path(), c.max_size)), c.valid) << c.name;
    // The size follows validity (MaxSize 0).
    if (c.max_size == 0) {
      // An invalid path has size 0, while a valid one counts its final end node: forty 8-byte
      // nodes and the end node give 324.
      EXPECT_EQ(DevicePathSize(path.Path()), c.valid ? c.path.size() : 0u) << c.name;
    }
  }
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
}

// The operations that allocate: the driver is loaded on a bare board so gBootServices is the
// model's.
class DevicePathPool : public ::testing::Test {
 protected:
  // Loading has to succeed first, since the driver's own startup sets gBootServices, which the
  // helpers and TearDown call through.
  void SetUp() override {
    machine_ = std::make_unique<sim::Machine>(sim::BoardConfig{});
    ASSERT_EQ(machine_->Load(_ModuleEntryPoint), EFI_SUCCESS);
    ASSERT_NE(gBootServices, nullptr);
  }
  void TearDown() override {
    for (VOID *p : owned_) gBootServices->FreePool(p);
  }
  // Records a pool block for TearDown and hands it back, so a call can be wrapped in place. Null
  // is passed on but not recorded, which lets the caller's own assertion report the failed
  // allocation.
  template <typename T>
  T *Own(T *p) {
    if (p != nullptr) owned_.push_back(p);
    return p;
  }
  // Copies n bytes with no check of its own, so the caller must know that the block is at least
  // that long.
  Bytes Read(const EFI_DEVICE_PATH_PROTOCOL *p, size_t n) {
    auto *b = reinterpret_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
  }
  std::unique_ptr<sim::Machine> machine_;
  std::vector<VOID *> owned_;
};

TEST_F(DevicePathPool, PoolAllocateAndCopy) {
  uint64_t before = machine_->BootServices().PoolBytesInUse();
  auto *copy = static_cast<UINT8 *>(Own(PoolAllocateCopy(5, "abcde")));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, "abcde", 5), 0);
  // The model counts the bytes asked for, so a copy of 5 bytes adds exactly 5.
  EXPECT_EQ(machine_->BootServices().PoolBytesInUse(), before + 5);

  // The rule stays in force for all three calls below, and each must turn the failed allocation
  // into a null result.
  machine_->Ctx().faults.Add({"boot.AllocatePool", 0});
  EXPECT_EQ(PoolAllocate(EfiBootServicesData, 16), nullptr);
  EXPECT_EQ(PoolAllocateCopy(5, "abcde"), nullptr);
  // The temporary returned by End() lives until the end of the full expression, so the pointer is
  // good for the whole call.
  EXPECT_EQ(DevicePathDuplicate(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(End().data())), nullptr);
}

TEST_F(DevicePathPool, DuplicateCopiesValidPathsOnly) {
  Bytes end = End();
  auto *copy = Own(DevicePathDuplicate(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data())));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(static_cast<void *>(copy), end.data());
  EXPECT_EQ(Read(copy, 4), end);

  // The duplicate spans both instances: an end-of-instance node does not stop the copy, only the
  // final end node does.
  OddPath three(Cat({Ctrl(1), EndInstance(), Ctrl(2), End()}));
  auto *whole = Own(DevicePathDuplicate(three.Path()));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(Read(whole, three.Contents().size()), three.Contents());

  Bytes bad_end = End(5);
  EXPECT_EQ(DevicePathDuplicate(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bad_end.data())), nullptr);
  EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
}

TEST_F(DevicePathPool, NextInstanceWalksEveryInstanceAndRestoresTheSource) {
  Bytes first = Cat({Ctrl(1), Ctrl(2)}), second = Ctrl(3);
  // The layout is 16 bytes of nodes, a 4-byte instance end, 8 bytes of node and the 4-byte final
  // end.
  OddPath source(Cat({first, EndInstance(), second, End()}));
  const Bytes original = source.Contents();

  EFI_DEVICE_PATH_PROTOCOL *cursor = source.Path();
  // A value no instance has, so the check below proves that the size was written.
  UINTN size = 0xDEAD;
  auto *one = Own(DevicePathNextInstance(&cursor, &size));
  ASSERT_NE(one, nullptr);
  // The size includes the end node: 16 + 4 = 20. The cursor moves by the same 20 bytes, to the
  // start of Ctrl(3).
  EXPECT_EQ(size, first.size() + 4);
  EXPECT_EQ(Read(one, size), Cat({first, End()})) << "the copy ends the entire path";
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor), reinterpret_cast<uint8_t *>(source.Path()) + first.size() + 4);

  auto *two = Own(DevicePathNextInstance(&cursor, &size));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(size, second.size() + 4);
  EXPECT_EQ(Read(two, size), Cat({second, End()}));
  // The last instance leaves a null cursor, which is how a caller knows that the walk is over.
  EXPECT_EQ(cursor, nullptr);

  // A further call on the finished cursor returns null and resets the size from 12 to 0.
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(DevicePathNextInstance(nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);

  EXPECT_EQ(source.Contents(), original);
}

TEST_F(DevicePathPool, NextInstanceOnAnInvalidPathChangesNothing) {
  // The first node is good and the second claims 2 bytes, less than its own header. The whole path
  // is judged before anything is written, so size and cursor keep their values.
  OddPath source(Cat({Ctrl(1), Node(0x01, 0x05, {}, 2), End()}));
  EFI_DEVICE_PATH_PROTOCOL *cursor = source.Path();
  UINTN size = 0x1234;
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0x1234u);
  EXPECT_EQ(cursor, source.Path());
}

// The instance's end node is longer than 4 bytes: the path is valid, the instance with its end
// node turned into an end-of-entire-path node is not.
TEST_F(DevicePathPool, NextInstanceWithLongInstanceEndYieldsNoCopy) {
  OddPath source(Cat({Ctrl(1), EndInstance(6), Ctrl(2), End()}));
  const Bytes original = source.Contents();
  EFI_DEVICE_PATH_PROTOCOL *cursor = source.Path();
  UINTN size = 0;
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  // The size counts a 4-byte end node, 8 + 4 = 12, but the cursor steps over the 6 bytes that are
  // really there and lands at 14.
  EXPECT_EQ(size, 8u + 4u);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor), reinterpret_cast<uint8_t *>(source.Path()) + 8 + 6);
  EXPECT_EQ(source.Contents(), original);
}

// A null result does not by itself mean the end of the walk: here the copy failed, yet size and
// cursor have moved on to the second instance. The cursor tells the two cases apart.
TEST_F(DevicePathPool, NextInstanceWhenTheCopyFailsStillAdvances) {
  OddPath source(Cat({Ctrl(1), EndInstance(), Ctrl(2), End()}));
  EFI_DEVICE_PATH_PROTOCOL *cursor = source.Path();
  UINTN size = 0;
  machine_->Ctx().faults.Add({"boot.AllocatePool", 0});
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor), reinterpret_cast<uint8_t *>(source.Path()) + 12);
}

}  // namespace
