/*
 * Keeps a map of the physical address space as a sorted list of descriptors and serves it to
 * drivers through an EFI_DXE_SERVICES table of function pointers. The constructor checks the
 * region list, builds the map, fills and checksums the table, then sets g_current, the one pointer
 * through which the plain EFIAPI thunks reach the model. Members that change the map check the
 * whole range first, split descriptors at its ends, rewrite those between and merge equal
 * neighbours. Table calls test Injected before doing their work and leave through Finish, which
 * handles the trace record.
 */
#include "Firmware/DxeServices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Firmware/Crc32.h"
#include "Guids.h"

namespace sim {

namespace {
// Low bits that a page-aligned address or length has clear: 0x1800 & 0xFFF leaves 0x800, so 0x1800
// is refused.
constexpr uint64_t kGcdPageMask = 0xFFF;  // 4 KiB pages
}  // namespace

// An unknown value gives "?" rather than failing, because AddMemorySpace traces the caller's type
// before it has checked it.
const char *GcdMemoryTypeName(EFI_GCD_MEMORY_TYPE type) {
  switch (type) {
    case EfiGcdMemoryTypeNonExistent: return "NonExistent";
    case EfiGcdMemoryTypeReserved: return "Reserved";
    case EfiGcdMemoryTypeSystemMemory: return "SystemMemory";
    case EfiGcdMemoryTypeMemoryMappedIo: return "MemoryMappedIo";
    case EfiGcdMemoryTypePersistent: return "Persistent";
    case EfiGcdMemoryTypeMoreReliable: return "MoreReliable";
    default: return "?";
  }
}

// The last region ends at 0x100000000, exactly 1 << 32, so the list passes CheckGcdConfig even at
// the smallest width accepted. Gaps such as 0x80000000 to 0xDFFFFFFF stay non-existent until
// AddMemorySpace fills them.
std::vector<GcdRegionConfig> DefaultGcdMemory() {
  // Capabilities bound what SetMemorySpaceAttributes may set later, while the last value of an
  // entry holds from the start. System memory can therefore take the protection bits, and the
  // first two MMIO windows refuse them.
  constexpr uint64_t kCacheable = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  constexpr uint64_t kProtect = EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP;
  return {
      {0x00000000, 0x80000000, EfiGcdMemoryTypeSystemMemory, kCacheable | kProtect | EFI_MEMORY_RUNTIME, EFI_MEMORY_WB},
      {0xE0000000, 0x10000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC},
      {0xFED00000, 0x00300000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC},
      {0xFF000000, 0x01000000, EfiGcdMemoryTypeMemoryMappedIo,
       EFI_MEMORY_UC | EFI_MEMORY_WT | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC},
  };
}

// Stops at the first problem in list order. Build has no checks of its own and relies on these:
// nonzero lengths, ends inside the address space and no overlaps.
std::optional<GcdConfigProblem> CheckGcdConfig(const DxeServicesConfig &config) {
  // The upper limit keeps 1ULL << address_bits within 64 bits. An index of SIZE_MAX marks a
  // problem that belongs to no region.
  if (config.address_bits < 32 || config.address_bits > 63)
    return GcdConfigProblem{SIZE_MAX, "address_bits", "the address width must be from 32 to 63 bits"};
  const uint64_t extent = 1ULL << config.address_bits;
  for (size_t i = 0; i < config.memory.size(); ++i) {
    const GcdRegionConfig &r = config.memory[i];
    if (r.length == 0) return GcdConfigProblem{i, "length", "a region needs a nonzero length"};
    // Subtracts instead of adding, since base + length could wrap. At 32 bits, base 0xFF000000
    // leaves room for 0x01000000 bytes: that length fits, one byte more does not.
    if (r.base >= extent || r.length > extent - r.base)
      return GcdConfigProblem{i, "length",
                              fmt::format("0x{:X}+0x{:X} lies beyond the {}-bit address space", r.base, r.length,
                                          config.address_bits)};
    if (r.type == EfiGcdMemoryTypeNonExistent || r.type >= EfiGcdMemoryTypeMaximum)
      return GcdConfigProblem{i, "type", "a region must be memory that exists"};
    // SetMemorySpaceAttributes applies the same rule, so attributes start and stay within the
    // capabilities.
    if ((r.attributes & ~r.capabilities) != 0)
      return GcdConfigProblem{i, "attributes",
                              fmt::format("attributes 0x{:X} are not all among the capabilities 0x{:X}",
                                          r.attributes, r.capabilities)};
    // Each region is compared with those before it, so a clash is reported at the later one. Both
    // have passed the range check, so the sums cannot overflow, and the strict comparisons let
    // regions touch.
    for (size_t j = 0; j < i; ++j) {
      const GcdRegionConfig &o = config.memory[j];
      if (r.base < o.base + o.length && o.base < r.base + r.length)
        return GcdConfigProblem{i, "base",
                                fmt::format("0x{:X}+0x{:X} overlaps the region at 0x{:X}", r.base, r.length, o.base)};
    }
  }
  return std::nullopt;
}

namespace {

using Descriptor = EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

// The table's functions have no parameter for an object, so they find their model here. The model
// constructed last takes over from an earlier one.
DxeServicesModel::Impl *g_current = nullptr;

// Compares everything but base and length. The handles count too, so Merge cannot join ranges that
// belong to different images or devices.
bool SameKind(const Descriptor &a, const Descriptor &b) {
  return a.GcdMemoryType == b.GcdMemoryType && a.Capabilities == b.Capabilities && a.Attributes == b.Attributes &&
         a.ImageHandle == b.ImageHandle && a.DeviceHandle == b.DeviceHandle;
}

// The major revision sits in the upper 16 bits and the minor in the lower, which gives 0x00010046.
constexpr uint32_t kPiRevision = (1u << 16) | 70u;  // PI 1.7

}  // namespace

// The state behind the table. Each change to the map must leave it sorted, without gaps and
// without empty entries, because IndexOf searches by base address alone.
struct DxeServicesModel::Impl {
  Context &ctx;
  BootServicesModel &boot;
  const DxeServicesConfig &config;  // the board's, which outlives the model
  uint64_t extent = 0;
  std::vector<Descriptor> map;  // ascending, contiguous, covering [0, extent)
  EFI_DXE_SERVICES *table = nullptr;

  Impl(Context &c, BootServicesModel &b, const DxeServicesConfig &cfg) : ctx(c), boot(b), config(cfg) {}

  // True when the call fails before its work: DXE services end with the boot services, or the
  // fault point fired.
  bool Injected(const char *op, std::vector<TraceField> &fields) {
    // Tested before the fault point, so a call after the exit is reported as such and does not
    // consult the fault settings.
    if (boot.BootServicesExited()) {
      ctx.Diagnose("dxe-after-exit", fmt::format("DXE services {} called after ExitBootServices", op));
      fields.push_back({"after_exit", uint64_t{1}});
      return true;
    }
    if (!ctx.faults.ShouldFail("dxe", op)) return false;
    fields.push_back({"fault", std::string("injected")});
    return true;
  }

  // Whether the call's record is kept: a member makes its fields only then.
  bool Kept(const char *op) const { return ctx.trace.Wants("dxe", op); }
  // Common exit of the table members: it returns the status it was given, so they can end with one
  // return statement. The fields are moved into the record and must not be used afterwards.
  EFI_STATUS Finish(const char *op, std::vector<TraceField> &fields, EFI_STATUS status) {
    if (!Kept(op)) {
      ctx.trace.Unkept();
      return status;
    }
    fields.push_back({"status", status});
    ctx.trace.Record("dxe", op, std::move(fields));
    return status;
  }

  // The range lies inside the address space (Length nonzero).
  bool Addressable(uint64_t base, uint64_t length) const {
    // The first test keeps extent - base from wrapping, and the subtraction avoids an overflow in
    // base + length.
    return base < extent && length <= extent - base;
  }

  // Finds the first descriptor that starts after the address and steps back one. With bases 0,
  // 0x1000 and 0x2000, address 0x1800 gives index 1. The first base is 0, so the step back cannot
  // underflow; an address at or beyond extent would yield the last descriptor, so callers must
  // rule it out.
  size_t IndexOf(uint64_t address) const {
    auto it = std::upper_bound(map.begin(), map.end(), address,
                               [](uint64_t a, const Descriptor &d) { return a < d.BaseAddress; });
    return static_cast<size_t>(it - map.begin()) - 1;
  }

  // Makes a descriptor boundary at the address.
  void SplitAt(uint64_t address) {
    // Both ends of the space are boundaries already, and a split at either would leave an empty
    // descriptor.
    if (address == 0 || address >= extent) return;
    const size_t i = IndexOf(address);
    Descriptor &d = map[i];
    if (d.BaseAddress == address) return;
    // The upper part is copied and both lengths are set before the insert, which may move the
    // elements and invalidate d. Splitting 0+0x80000000 at 0x1000 gives 0+0x1000 and
    // 0x1000+0x7FFFF000.
    Descriptor upper = d;
    upper.BaseAddress = address;
    upper.Length = d.BaseAddress + d.Length - address;
    d.Length = address - d.BaseAddress;
    map.insert(map.begin() + static_cast<ptrdiff_t>(i) + 1, upper);
  }

  // Joins neighbours of the same kind, in place.
  void Merge() {
    // Entries below kept are finished, and kept never passes i, so no unread entry is overwritten.
    // Lengths can simply be added because neighbours in the map touch.
    size_t kept = 0;
    for (size_t i = 0; i < map.size(); ++i) {
      if (kept != 0 && SameKind(map[kept - 1], map[i]))
        map[kept - 1].Length += map[i].Length;
      else
        map[kept++] = map[i];
    }
    map.resize(kept);
  }

  // Indices [first, last] of the descriptors a range touches.
  std::pair<size_t, size_t> Covering(uint64_t base, uint64_t length) const {
    // Looks up the last byte rather than the end, which may belong to the next descriptor or equal
    // extent. A zero length would step below base, so callers exclude it first.
    return {IndexOf(base), IndexOf(base + length - 1)};
  }

  void Build() {
    extent = 1ULL << config.address_bits;
    map.reserve(2 * config.memory.size() + 1);  // each region splits at most two boundaries
    // Starting with one non-existent descriptor over the whole space gives SplitAt something to
    // cut and leaves the gaps between regions correct without a further step.
    map.push_back(Descriptor{0, extent, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
    for (const GcdRegionConfig &r : config.memory) {
      SplitAt(r.base);
      SplitAt(r.base + r.length);
      // Must follow both splits, since each may shift the indices.
      auto [first, last] = Covering(r.base, r.length);
      for (size_t i = first; i <= last; ++i) {
        map[i].GcdMemoryType = r.type;
        map[i].Capabilities = r.capabilities;
        map[i].Attributes = r.attributes;
      }
    }
    // Adjacent regions configured alike become one descriptor, so the map may not match the
    // board's list entry for entry.
    Merge();
  }

  // --- members ---

  EFI_STATUS SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
    std::vector<TraceField> f;
    if (Kept("SetMemorySpaceAttributes")) f = {{"base", base}, {"length", length}, {"attributes", attributes}};
    if (Injected("SetMemorySpaceAttributes", f)) return Finish("SetMemorySpaceAttributes", f, EFI_OUT_OF_RESOURCES);
    if (length == 0) return Finish("SetMemorySpaceAttributes", f, EFI_INVALID_PARAMETER);
    // The map the OS receives describes whole pages: a range that starts or ends inside a page
    // cannot carry attributes of its own.
    if (((base | length) & kGcdPageMask) != 0) return Finish("SetMemorySpaceAttributes", f, EFI_INVALID_PARAMETER);
    // Bytes the processor cannot address, or memory that does not exist, carry no attributes.
    if (!Addressable(base, length)) return Finish("SetMemorySpaceAttributes", f, EFI_UNSUPPORTED);
    // Every descriptor the range touches is checked before anything is split or written, so a
    // refused call leaves the map as it was, even when only the end of the range is unsuitable.
    auto [first, last] = Covering(base, length);
    for (size_t i = first; i <= last; ++i) {
      if (map[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent ||
          (attributes & ~map[i].Capabilities) != 0)
        return Finish("SetMemorySpaceAttributes", f, EFI_UNSUPPORTED);
    }
    // Setting EFI_MEMORY_RP on 0x1000+0x1000 in the default system memory leaves three
    // descriptors: 0+0x1000, 0x1000+0x1000 and 0x2000+0x7FFFE000.
    SplitAt(base);
    SplitAt(base + length);
    // The splits may have inserted entries, so the indices used for the check no longer hold.
    std::tie(first, last) = Covering(base, length);
    // The value replaces the old attributes as a whole: a bit the caller leaves out, such as
    // EFI_MEMORY_RUNTIME, is cleared.
    for (size_t i = first; i <= last; ++i) map[i].Attributes = attributes;
    // Giving a range its neighbours' attributes again joins the pieces, so toggling a page does
    // not make the map grow.
    Merge();
    return Finish("SetMemorySpaceAttributes", f, EFI_SUCCESS);
  }

  // Returns the whole descriptor that holds base, so its BaseAddress may lie below the address
  // asked for.
  EFI_STATUS GetMemorySpaceDescriptor(uint64_t base, Descriptor *out) {
    const bool kept = Kept("GetMemorySpaceDescriptor");
    std::vector<TraceField> f;
    if (kept) f = {{"base", base}};
    if (Injected("GetMemorySpaceDescriptor", f)) return Finish("GetMemorySpaceDescriptor", f, EFI_NOT_FOUND);
    if (out == nullptr) return Finish("GetMemorySpaceDescriptor", f, EFI_INVALID_PARAMETER);
    if (base >= extent) return Finish("GetMemorySpaceDescriptor", f, EFI_NOT_FOUND);
    *out = map[IndexOf(base)];
    if (kept) {
      f.push_back({"descriptor_base", out->BaseAddress});
      f.push_back({"descriptor_length", out->Length});
    }
    return Finish("GetMemorySpaceDescriptor", f, EFI_SUCCESS);
  }

  EFI_STATUS GetMemorySpaceMap(UINTN *count, Descriptor **out) {
    std::vector<TraceField> f;
    if (Injected("GetMemorySpaceMap", f)) return Finish("GetMemorySpaceMap", f, EFI_OUT_OF_RESOURCES);
    if (count == nullptr || out == nullptr) return Finish("GetMemorySpaceMap", f, EFI_INVALID_PARAMETER);
    // The caller owns the copy and gives it back with FreePool, so it comes from the pool the
    // boot services manage (that allocation shows in the trace as the firmware's own).
    void *buffer = nullptr;
    // A failure here leaves the caller's count and pointer unwritten.
    if (EFI_ERROR(boot.Table()->AllocatePool(EfiBootServicesData, map.size() * sizeof(Descriptor), &buffer)))
      return Finish("GetMemorySpaceMap", f, EFI_OUT_OF_RESOURCES);
    // The copy is a snapshot that later changes to the map do not reach.
    std::memcpy(buffer, map.data(), map.size() * sizeof(Descriptor));
    *count = map.size();
    *out = static_cast<Descriptor *>(buffer);
    if (Kept("GetMemorySpaceMap")) f.push_back({"count", static_cast<uint64_t>(map.size())});
    return Finish("GetMemorySpaceMap", f, EFI_SUCCESS);
  }

  // Turns non-existent space into memory of the given type. If any part of the range exists
  // already, the whole call is refused, so a descriptor cannot be redefined this way.
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities) {
    std::vector<TraceField> f;
    if (Kept("AddMemorySpace"))
      f = {{"type", std::string(GcdMemoryTypeName(type))},
           {"base", base},
           {"length", length},
           {"capabilities", capabilities}};
    if (Injected("AddMemorySpace", f)) return Finish("AddMemorySpace", f, EFI_OUT_OF_RESOURCES);
    if (type == EfiGcdMemoryTypeNonExistent || static_cast<unsigned>(type) >= EfiGcdMemoryTypeMaximum || length == 0)
      return Finish("AddMemorySpace", f, EFI_INVALID_PARAMETER);
    if (!Addressable(base, length)) return Finish("AddMemorySpace", f, EFI_UNSUPPORTED);
    auto [first, last] = Covering(base, length);
    for (size_t i = first; i <= last; ++i)
      if (map[i].GcdMemoryType != EfiGcdMemoryTypeNonExistent) return Finish("AddMemorySpace", f, EFI_ACCESS_DENIED);
    SplitAt(base);
    SplitAt(base + length);
    std::tie(first, last) = Covering(base, length);
    for (size_t i = first; i <= last; ++i) {
      map[i].GcdMemoryType = type;
      map[i].Capabilities = capabilities;
      // New space starts without attributes; SetMemorySpaceAttributes can then choose among the
      // capabilities. Merge joins it to an existing neighbour only if that one has no attributes
      // either.
      map[i].Attributes = 0;
    }
    Merge();
    return Finish("AddMemorySpace", f, EFI_SUCCESS);
  }

  // Both paths return EFI_UNSUPPORTED, so a driver sees no difference; only the trace fields and
  // the diagnostic tell an injected or late call from a plain one.
  EFI_STATUS Unimplemented(const char *op, std::vector<TraceField> f = {}) {
    if (Injected(op, f)) return Finish(op, f, EFI_UNSUPPORTED);
    ctx.Diagnose("dxe-unimplemented", fmt::format("DXE services {} called; this platform does not provide it", op));
    return Finish(op, f, EFI_UNSUPPORTED);
  }
};

// --- EFIAPI thunks -----------------------------------------------------------------------------

namespace {

// Reached without a model when none was constructed or when the current one has been destroyed
// while a caller still holds a table function.
DxeServicesModel::Impl &Cur() {
  if (g_current == nullptr) throw std::logic_error("DXE services called with no DXE services model");
  return *g_current;
}

EFI_STATUS EFIAPI DxeAddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                    UINT64 Capabilities) {
  return Cur().AddMemorySpace(Type, Base, Length, Capabilities);
}
EFI_STATUS EFIAPI DxeAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64 Length,
                                         EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return Cur().Unimplemented("AllocateMemorySpace", {{"length", Length}});
}
EFI_STATUS EFIAPI DxeFreeMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return Cur().Unimplemented("FreeMemorySpace", {{"base", Base}, {"length", Length}});
}
EFI_STATUS EFIAPI DxeRemoveMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return Cur().Unimplemented("RemoveMemorySpace", {{"base", Base}, {"length", Length}});
}
EFI_STATUS EFIAPI DxeGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Desc) {
  return Cur().GetMemorySpaceDescriptor(Base, Desc);
}
EFI_STATUS EFIAPI DxeSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes) {
  return Cur().SetMemorySpaceAttributes(Base, Length, Attributes);
}
EFI_STATUS EFIAPI DxeGetMemorySpaceMap(UINTN *Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **Map) {
  return Cur().GetMemorySpaceMap(Count, Map);
}
EFI_STATUS EFIAPI DxeAddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return Cur().Unimplemented("AddIoSpace", {{"base", Base}, {"length", Length}});
}
EFI_STATUS EFIAPI DxeAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64 Length,
                                     EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return Cur().Unimplemented("AllocateIoSpace", {{"length", Length}});
}
EFI_STATUS EFIAPI DxeFreeIoSpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return Cur().Unimplemented("FreeIoSpace", {{"base", Base}, {"length", Length}});
}
EFI_STATUS EFIAPI DxeRemoveIoSpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return Cur().Unimplemented("RemoveIoSpace", {{"base", Base}, {"length", Length}});
}
EFI_STATUS EFIAPI DxeGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_IO_SPACE_DESCRIPTOR *) {
  return Cur().Unimplemented("GetIoSpaceDescriptor", {{"base", Base}});
}
EFI_STATUS EFIAPI DxeGetIoSpaceMap(UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **) {
  return Cur().Unimplemented("GetIoSpaceMap");
}
EFI_STATUS EFIAPI DxeDispatch(VOID) { return Cur().Unimplemented("Dispatch"); }
EFI_STATUS EFIAPI DxeSchedule(EFI_HANDLE, CONST EFI_GUID *) { return Cur().Unimplemented("Schedule"); }
EFI_STATUS EFIAPI DxeTrust(EFI_HANDLE, CONST EFI_GUID *) { return Cur().Unimplemented("Trust"); }
EFI_STATUS EFIAPI DxeProcessFirmwareVolume(CONST VOID *, UINTN Size, EFI_HANDLE *) {
  return Cur().Unimplemented("ProcessFirmwareVolume", {{"size", static_cast<uint64_t>(Size)}});
}
EFI_STATUS EFIAPI DxeSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Capabilities) {
  return Cur().Unimplemented("SetMemorySpaceCapabilities",
                             {{"base", Base}, {"length", Length}, {"capabilities", Capabilities}});
}

}  // namespace

// --- DxeServicesModel --------------------------------------------------------------------------

DxeServicesModel::DxeServicesModel(Context &ctx, BootServicesModel &boot, const DxeServicesConfig &config)
    : impl_(std::make_unique<Impl>(ctx, boot, config)) {
  // Has to come before Build, whose shift and splits depend on the checked values.
  if (auto problem = CheckGcdConfig(config))
    throw std::invalid_argument(fmt::format("GCD region {}: {}: {}", problem->index, problem->key, problem->message));
  Impl &d = *impl_;
  d.Build();
  // The table sits in low memory as firmware tables do; the signature and CRC make it checkable.
  d.table = static_cast<EFI_DXE_SERVICES *>(boot.PlatformAllocate(sizeof(EFI_DXE_SERVICES), EfiBootServicesData));
  // Filled locally and copied into place when complete. The braces zero the structure, so
  // Hdr.CRC32 is 0 while the CRC is computed, as the UEFI header rule requires.
  EFI_DXE_SERVICES t{};
  t.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  t.Hdr.Revision = kPiRevision;
  t.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  t.AddMemorySpace = DxeAddMemorySpace;
  t.AllocateMemorySpace = DxeAllocateMemorySpace;
  t.FreeMemorySpace = DxeFreeMemorySpace;
  t.RemoveMemorySpace = DxeRemoveMemorySpace;
  t.GetMemorySpaceDescriptor = DxeGetMemorySpaceDescriptor;
  t.SetMemorySpaceAttributes = DxeSetMemorySpaceAttributes;
  t.GetMemorySpaceMap = DxeGetMemorySpaceMap;
  t.AddIoSpace = DxeAddIoSpace;
  t.AllocateIoSpace = DxeAllocateIoSpace;
  t.FreeIoSpace = DxeFreeIoSpace;
  t.RemoveIoSpace = DxeRemoveIoSpace;
  t.GetIoSpaceDescriptor = DxeGetIoSpaceDescriptor;
  t.GetIoSpaceMap = DxeGetIoSpaceMap;
  t.Dispatch = DxeDispatch;
  t.Schedule = DxeSchedule;
  t.Trust = DxeTrust;
  t.ProcessFirmwareVolume = DxeProcessFirmwareVolume;
  t.SetMemorySpaceCapabilities = DxeSetMemorySpaceCapabilities;
  // Covers the whole structure, the same span HeaderSize states, so it must follow the last change
  // to any other field.
  t.Hdr.CRC32 = Crc32(&t, sizeof(t));
  std::memcpy(d.table, &t, sizeof(t));
  // Set last, so a constructor that throws leaves the previous model in service.
  g_current = impl_.get();
}

DxeServicesModel::~DxeServicesModel() {
  // A newer model may have taken over the pointer; destroying the older one must not cut it off.
  if (g_current == impl_.get()) g_current = nullptr;
}

EFI_DXE_SERVICES *DxeServicesModel::Table() { return impl_->table; }
bool DxeServicesModel::Present() const { return impl_->config.present; }

void DxeServicesModel::Install() {
  // Without the present flag the table and map still exist and work through Table and
  // MemorySpaceMap; only the configuration table entry is left out.
  if (impl_->config.present) impl_->boot.PlatformInstallConfigurationTable(&gEfiDxeServicesTableGuid, impl_->table);
}

const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &DxeServicesModel::MemorySpaceMap() const {
  return impl_->map;
}

std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> DxeServicesModel::DescriptorAt(uint64_t address) const {
  if (address >= impl_->extent) return std::nullopt;
  return impl_->map[impl_->IndexOf(address)];
}

}  // namespace sim
