// The DXE services table and its GCD memory space map.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Board/Machine.h"
#include "Firmware/DxeServices.h"
#include "Guids.h"

namespace {

using Descriptor = EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

// Checks the DXE services table of a simulated machine and the memory space map behind it. Tests
// call through the table's function pointers, as a driver would, then read the model's map, trace
// and diagnostics to see what the call did. GcdTest builds a fresh default machine for each test,
// so changes to the map do not carry over. Map comparisons through Range cover base, length and
// attributes, but not type or capabilities.
struct Range {
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
  bool operator==(const Range &) const = default;
};

// GoogleTest prints a failed comparison through this operator; hex keeps the addresses
// recognisable.
std::ostream &operator<<(std::ostream &out, const Range &r) {
  return out << std::hex << "{0x" << r.base << " +0x" << r.length << " attr 0x" << r.attributes << "}";
}

class GcdTest : public ::testing::Test {
 protected:
  GcdTest() : machine_(sim::BoardConfig{}), dxe_(machine_.DxeServices().Table()) {}

  // The descriptors that overlap [base, base + length).
  std::vector<Range> Around(uint64_t base, uint64_t length) {
    // Both ends are half open, so a descriptor that only touches the range is left out: 0xFED00000
    // + 0x300000 ends at 0xFF000000, where the flash window begins. Descriptors are returned
    // whole, not cut to the range.
    std::vector<Range> out;
    for (const Descriptor &d : machine_.DxeServices().MemorySpaceMap())
      if (d.BaseAddress < base + length && base < d.BaseAddress + d.Length)
        out.push_back({d.BaseAddress, d.Length, d.Attributes});
    return out;
  }

  // Must stay declared before dxe_, because members are initialised in declaration order and dxe_
  // is taken from this machine.
  sim::Machine machine_;
  EFI_DXE_SERVICES *dxe_;
};

TEST_F(GcdTest, TableIsAValidDxeServicesTableInTheConfigurationTable) {
  EXPECT_EQ(dxe_->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(dxe_->Hdr.HeaderSize, sizeof(EFI_DXE_SERVICES));
  EFI_DXE_SERVICES copy = *dxe_;
  // A UEFI table's CRC is computed with its own CRC field set to zero. Working on a copy leaves
  // the live table as it is.
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  machine_.BootServices().Table()->CalculateCrc32(&copy, sizeof(copy), &crc);
  EXPECT_EQ(dxe_->Hdr.CRC32, crc);
  EXPECT_EQ(machine_.BootServices().ConfigurationTable(&gEfiDxeServicesTableGuid), dxe_);
}

TEST(Gcd, BoardWithoutTheTableLeavesItOutOfTheConfigurationTable) {
  sim::BoardConfig board;
  // Has to be cleared before the machine is built, since the board is handed over in the
  // constructor.
  board.firmware_data.dxe_services.present = false;
  sim::Machine machine(board);
  EXPECT_EQ(machine.BootServices().ConfigurationTable(&gEfiDxeServicesTableGuid), nullptr);
}

TEST_F(GcdTest, MapCoversTheAddressSpaceWithTheDefaultRegions) {
  const auto map = machine_.DxeServices().MemorySpaceMap();
  // Holds the address where the next descriptor must begin. Equality at each step rules out gaps
  // as well as overlaps, and the last end must be 1 << 39, the top of a 39-bit address space.
  uint64_t next = 0;
  for (const Descriptor &d : map) {
    EXPECT_EQ(d.BaseAddress, next) << "contiguous";
    next = d.BaseAddress + d.Length;
  }
  EXPECT_EQ(next, 1ull << 39);
  // The address lies inside the region, not at its base, so the lookup has to search by range.
  auto chipset = machine_.DxeServices().DescriptorAt(0xFED1F800);
  ASSERT_TRUE(chipset);
  EXPECT_EQ(chipset->GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(chipset->BaseAddress, 0xFED00000u);
  EXPECT_EQ(chipset->Length, 0x300000u);
  EXPECT_EQ(chipset->Capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(chipset->Attributes, EFI_MEMORY_UC);
  // A hole below the top still has a descriptor, of type NonExistent. The first address past the
  // top has none, so the lookup comes back empty.
  EXPECT_EQ(machine_.DxeServices().DescriptorAt(0xF0000000)->GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_FALSE(machine_.DxeServices().DescriptorAt(1ull << 39));
}

TEST_F(GcdTest, SetAttributesReplacesThemAndSplitsTheDescriptor) {
  // The SPI controller's registers, as the driver marks them for runtime use.
  ASSERT_EQ(dxe_->SetMemorySpaceAttributes(0xFED1F000, 0x5000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  // RUNTIME alone was requested, so UC is gone from the middle piece. The changed range ends at
  // 0xFED1F000 + 0x5000 = 0xFED24000, which leaves 0xFF000000 - 0xFED24000 = 0x2DC000 for the
  // tail.
  EXPECT_EQ(Around(0xFED00000, 0x300000), (std::vector<Range>{{0xFED00000, 0x1F000, EFI_MEMORY_UC},
                                                             {0xFED1F000, 0x5000, EFI_MEMORY_RUNTIME},
                                                             {0xFED24000, 0x2DC000, EFI_MEMORY_UC}}));
  // Giving the range its old attributes back makes one descriptor again.
  ASSERT_EQ(dxe_->SetMemorySpaceAttributes(0xFED1F000, 0x5000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Around(0xFED00000, 0x300000), (std::vector<Range>{{0xFED00000, 0x300000, EFI_MEMORY_UC}}));
  // A range at the start of a descriptor splits it in two.
  ASSERT_EQ(dxe_->SetMemorySpaceAttributes(0xFED00000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(Around(0xFED00000, 0x300000),
            (std::vector<Range>{{0xFED00000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
                                {0xFED01000, 0x2FF000, EFI_MEMORY_UC}}));
}

TEST_F(GcdTest, SetAttributesAcrossDescriptorsThatAllowThem) {
  // The chipset range (UC|RUNTIME) and the flash window (UC|WT|WP|RUNTIME) meet at 0xFF000000.
  ASSERT_EQ(dxe_->SetMemorySpaceAttributes(0xFEFFF000, 0x2000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  // The range covers one page on each side of the border, 0xFEFFF000 to 0xFF001000, and RUNTIME is
  // within the capabilities of both.
  const auto left = machine_.DxeServices().DescriptorAt(0xFEFFF000);
  const auto right = machine_.DxeServices().DescriptorAt(0xFF000000);
  EXPECT_EQ(left->Attributes, EFI_MEMORY_RUNTIME);
  EXPECT_EQ(right->Attributes, EFI_MEMORY_RUNTIME);
  // Equal attributes are not enough to merge two neighbours; their capabilities would have to
  // match too.
  EXPECT_NE(left->Capabilities, right->Capabilities) << "the descriptors keep their own capabilities";
  // This is the first address after the range, so it must keep its old attributes.
  EXPECT_EQ(machine_.DxeServices().DescriptorAt(0xFF001000)->Attributes, EFI_MEMORY_UC);
}

TEST_F(GcdTest, SetAttributesRefusalsLeaveTheMapAlone) {
  struct Case {
    const char *what;
    uint64_t base, length, attributes;
    EFI_STATUS expected;
  };
  // Addresses and lengths must be whole 4 KiB pages: 0x4800 is four and a half. WP is allowed in
  // the flash window but not in the chipset range, so one unwilling descriptor refuses the whole
  // call. The last row's end wraps round to 0x1000, which a plain comparison of end addresses
  // would take for low memory.
  const Case cases[] = {
      {"zero length", 0xFED1F000, 0, EFI_MEMORY_RUNTIME, EFI_INVALID_PARAMETER},
      {"base inside a page (the SPI registers at RCBA + 0x3800)", 0xFED1F800, 0x4000, EFI_MEMORY_RUNTIME,
       EFI_INVALID_PARAMETER},
      {"length not whole pages", 0xFED1F000, 0x4800, EFI_MEMORY_RUNTIME, EFI_INVALID_PARAMETER},
      {"attribute outside the capabilities", 0xFED1F000, 0x5000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"one descriptor of two lacks it", 0xFEFFF000, 0x2000, EFI_MEMORY_WP, EFI_UNSUPPORTED},
      {"non-existent memory", 0xF0000000, 0x1000, 0, EFI_UNSUPPORTED},
      {"runs into non-existent memory", 0xEFFFF000, 0x2000, EFI_MEMORY_UC, EFI_UNSUPPORTED},
      {"beyond the address width", 1ull << 39, 0x1000, 0, EFI_UNSUPPORTED},
      {"wraps around", 0xFFFFFFFFFFFFF000ull, 0x2000, 0, EFI_UNSUPPORTED},
  };
  // Taken once for all cases, so a partial change left by one refusal would also show up in the
  // cases after it.
  const auto before = machine_.DxeServices().MemorySpaceMap();
  for (const Case &c : cases) {
    EXPECT_EQ(dxe_->SetMemorySpaceAttributes(c.base, c.length, c.attributes), c.expected) << c.what;
    const auto after = machine_.DxeServices().MemorySpaceMap();
    // Stops the test on a size mismatch, because the byte comparison below would otherwise read
    // past the shorter map.
    ASSERT_EQ(after.size(), before.size()) << c.what;
    EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(Descriptor)), 0) << c.what;
  }
}

TEST_F(GcdTest, DescriptorAndMapQueries) {
  Descriptor d{};
  // Any address inside a region finds it: this one is a page above the base of a 256 MiB region.
  EXPECT_EQ(dxe_->GetMemorySpaceDescriptor(0xE0001000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0xE0000000u);
  EXPECT_EQ(d.Length, 0x10000000u);
  EXPECT_EQ(dxe_->GetMemorySpaceDescriptor(0xE0001000, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe_->GetMemorySpaceDescriptor(1ull << 39, &d), EFI_NOT_FOUND);

  UINTN count = 0;
  Descriptor *map = nullptr;
  ASSERT_EQ(dxe_->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  const auto model = machine_.DxeServices().MemorySpaceMap();
  ASSERT_EQ(count, model.size());
  EXPECT_EQ(std::memcmp(map, model.data(), count * sizeof(Descriptor)), 0);
  EXPECT_EQ(machine_.BootServices().Table()->FreePool(map), EFI_SUCCESS) << "the copy is the caller's pool";
  EXPECT_EQ(dxe_->GetMemorySpaceMap(nullptr, &map), EFI_INVALID_PARAMETER);
}

TEST_F(GcdTest, AddMemorySpaceFillsNonExistentSpaceOnly) {
  ASSERT_EQ(dxe_->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xF0000000, 0x100000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  auto added = machine_.DxeServices().DescriptorAt(0xF0000000);
  EXPECT_EQ(added->GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(added->Length, 0x100000u);
  // New space starts with no attributes set; the capabilities passed in only say what may be set
  // later, as the next call does with UC.
  EXPECT_EQ(added->Attributes, 0u);
  EXPECT_EQ(dxe_->SetMemorySpaceAttributes(0xF0000000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);

  // The added space ends at 0xF0100000, so this range has one page in use and one page free. A
  // partial overlap is enough to refuse it.
  EXPECT_EQ(dxe_->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xF00FF000, 0x2000, EFI_MEMORY_UC), EFI_ACCESS_DENIED);
  // 0xF1000000 is still a hole, so here and in the next call it is the argument that is refused,
  // not the address.
  EXPECT_EQ(dxe_->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0xF1000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe_->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xF1000000, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dxe_->AddMemorySpace(EfiGcdMemoryTypeReserved, 1ull << 39, 0x1000, 0), EFI_UNSUPPORTED);
}

TEST_F(GcdTest, MembersThisPlatformLacksAnswerUnsupportedAndAreReported) {
  // The order of this table matters, because the trace records are compared with it by index
  // further down.
  const std::vector<std::pair<const char *, std::function<EFI_STATUS()>>> calls = {
      {"AllocateMemorySpace",
       [&] {
         EFI_PHYSICAL_ADDRESS base = 0;
         return dxe_->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 12, 0x1000,
                                          &base, nullptr, nullptr);
       }},
      {"FreeMemorySpace", [&] { return dxe_->FreeMemorySpace(0x1000, 0x1000); }},
      {"RemoveMemorySpace", [&] { return dxe_->RemoveMemorySpace(0x1000, 0x1000); }},
      {"AddIoSpace", [&] { return dxe_->AddIoSpace(EfiGcdIoTypeIo, 0x1000, 0x100); }},
      {"GetIoSpaceMap",
       [&] {
         UINTN n = 0;
         EFI_GCD_IO_SPACE_DESCRIPTOR *m = nullptr;
         return dxe_->GetIoSpaceMap(&n, &m);
       }},
      {"Dispatch", [&] { return dxe_->Dispatch(); }},
      {"SetMemorySpaceCapabilities", [&] { return dxe_->SetMemorySpaceCapabilities(0xFED00000, 0x1000, 0); }},
  };
  for (const auto &[name, call] : calls) EXPECT_EQ(call(), EFI_UNSUPPORTED) << name;
  EXPECT_EQ(machine_.Ctx().diags.Count("dxe-unimplemented"), calls.size());
  const auto records = machine_.Ctx().trace.Select("dxe");
  // Guards the indexing in the loop below. One record per call is expected, as with the
  // diagnostics.
  ASSERT_EQ(records.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(records[i]->op, calls[i].first);
}

TEST_F(GcdTest, CallsAreTracedAndCanBeMadeToFail) {
  // With this entry the first call fails and the identical second call goes through.
  machine_.Ctx().faults.Add({"dxe.SetMemorySpaceAttributes", 1});
  EXPECT_EQ(dxe_->SetMemorySpaceAttributes(0xFED1F000, 0x5000, EFI_MEMORY_RUNTIME), EFI_OUT_OF_RESOURCES);
  // The injected failure must leave the map untouched.
  EXPECT_EQ(machine_.DxeServices().DescriptorAt(0xFED1F000)->Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(dxe_->SetMemorySpaceAttributes(0xFED1F000, 0x5000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  const auto records = machine_.Ctx().trace.Select("dxe", "SetMemorySpaceAttributes");
  // The failed call is traced as well, with a fault field to mark it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->S("fault"), "injected");
  EXPECT_EQ(records[1]->U("base"), 0xFED1F000u);
  EXPECT_EQ(records[1]->U("length"), 0x5000u);
  EXPECT_EQ(records[1]->U("attributes"), EFI_MEMORY_RUNTIME);
  EXPECT_EQ(records[1]->U("status"), EFI_SUCCESS);
}

// With the trace off, a member whose record is kept still names its fields, and a member whose
// record is dropped still takes its sequence number: kept records number the same either way.
TEST_F(GcdTest, WithTheTraceOffAKeptRecordHasItsFieldsAndADroppedOneItsNumber) {
  sim::Trace &trace = machine_.Ctx().trace;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "trace on" : "trace off");
    trace.Clear();
    trace.Enable(on);
    trace.KeepWhenOff({{"dxe", "SetMemorySpaceAttributes"}});
    const uint64_t first = trace.NextSeq();
    Descriptor d{};
    ASSERT_EQ(dxe_->GetMemorySpaceDescriptor(0xFED1F000, &d), EFI_SUCCESS);
    ASSERT_EQ(dxe_->SetMemorySpaceAttributes(0xFED1F000, 0x5000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
    EXPECT_EQ(trace.Select("dxe", "GetMemorySpaceDescriptor").size(), on ? 1u : 0u);
    const auto records = trace.Select("dxe", "SetMemorySpaceAttributes");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->seq, first + 1);
    EXPECT_EQ(records[0]->U("base"), 0xFED1F000u);
    EXPECT_EQ(records[0]->U("length"), 0x5000u);
    EXPECT_EQ(records[0]->U("attributes"), EFI_MEMORY_RUNTIME);
    EXPECT_EQ(records[0]->U("status"), EFI_SUCCESS);
  }
}

TEST_F(GcdTest, CallsAfterExitBootServicesAreRefusedAndReported) {
  machine_.BootServices().PlatformExitBootServices();
  // Accepts any error code; what matters is that the call is refused and the map keeps UC.
  EXPECT_TRUE(EFI_ERROR(dxe_->SetMemorySpaceAttributes(0xFED1F000, 0x5000, EFI_MEMORY_RUNTIME)));
  EXPECT_EQ(machine_.DxeServices().DescriptorAt(0xFED1F800)->Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(machine_.Ctx().diags.Count("dxe-after-exit"), 1u);
}

TEST(GcdConfigCheck, RefusesRegionsTheMapCannotHold) {
  // Puts the region under test next to a valid one at 0x1000 to 0x2000. The base 0x1800 falls
  // inside that region and is off a page boundary too.
  auto with = [](sim::GcdRegionConfig r) {
    sim::DxeServicesConfig c;
    c.memory = {{0x1000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB, EFI_MEMORY_WB}, r};
    return c;
  };
  struct Case {
    sim::DxeServicesConfig config;
    std::string key;
  };
  // 31 bits reach only up to 0x80000000, while the default map has regions far above that, such as
  // the chipset's at 0xFED00000.
  sim::DxeServicesConfig narrow;
  narrow.address_bits = 31;
  // Each key names the setting that the check must blame. The region at (1 << 39) - 0x1000 starts
  // within the address space but runs 0x1000 past its end, so the length is blamed and not the
  // base.
  const Case cases[] = {
      {with({0x3000, 0, EfiGcdMemoryTypeReserved, 0, 0}), "length"},
      {with({0x1800, 0x1000, EfiGcdMemoryTypeReserved, 0, 0}), "base"},
      {with({0x3000, 0x1000, EfiGcdMemoryTypeNonExistent, 0, 0}), "type"},
      {with({0x3000, 0x1000, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC, EFI_MEMORY_WB}), "attributes"},
      {with({(1ull << 39) - 0x1000, 0x2000, EfiGcdMemoryTypeReserved, 0, 0}), "length"},
      {narrow, "address_bits"},
  };
  for (const Case &c : cases) {
    auto problem = sim::CheckGcdConfig(c.config);
    ASSERT_TRUE(problem) << c.key;
    EXPECT_EQ(problem->key, c.key) << problem->message;
  }
  // The default configuration must pass, or the refusals above would prove little.
  EXPECT_FALSE(sim::CheckGcdConfig(sim::DxeServicesConfig{}));
}

}  // namespace
