/*
 * Keeps the addresses of pointer variables that drivers register through a protocol table and,
 * when the OS switches to virtual addressing, rewrites each one through the OS's map. Regions and
 * MapOf describe what has to be mapped, and SetVirtualAddressMap checks the map it is given
 * against such a list. The switch works once, after boot services have ended: it signals the
 * address change event, during which ConvertPointer works, and then converts the registered
 * variables. The protocol functions carry no object argument, so they find the model through one
 * static pointer, which limits the program to one live registry.
 */
#include "Firmware/RuntimeRegistry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "Firmware/GuidNames.h"
#include "Firmware/LowMemory.h"
#include "Trace/TraceAddress.h"
#include "Trace/StatusNames.h"
#include "Guids.h"
#include "DriverLink/DriverImage.h"
#include "DriverLink/ModuleState.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr UINTN kOptionalPtr = 0x1;  // ConvertPointer disposition: a NULL pointer is fine

// Both work by masking, so kPage must be a power of two: 0x1234 goes down to 0x1000 and up to
// 0x2000, while an aligned address stays put.
uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

bool IsRuntimeType(uint32_t type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

}  // namespace

// The first descriptor that holds the address wins. With two pages at 0x100000 mapped to 0x900000,
// 0x101010 becomes 0x901010 and 0x102000 has no translation. Comparing the offset with the size,
// not the address with an end, avoids a wrap at the top of the address space.
std::optional<uint64_t> TranslateThroughMap(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint64_t physical) {
  for (const auto &d : map) {
    const uint64_t size = d.NumberOfPages * kPage;
    if (physical >= d.PhysicalStart && physical - d.PhysicalStart < size)
      return d.VirtualStart + (physical - d.PhysicalStart);
  }
  return std::nullopt;
}

const char *RuntimeRegistryModel::ResultName(Result r) {
  switch (r) {
    case Result::Converted: return "converted";
    case Result::Null: return "null";
    case Result::Unmapped: return "unmapped";
    case Result::Inaccessible: return "inaccessible";
  }
  return "?";
}

// The two configurations are copied, but the context and boot services are only referenced and
// must outlive the model.
struct RuntimeRegistryModel::Impl {
  Impl(Context &c, BootServicesModel &b, const RuntimeConfig &cfg, const LoadedImageConfig &img)
      : ctx(c), boot(b), config(cfg), image(img) {}
  // The registry that the static protocol functions act on; null while none exists.
  static Impl *current;

  Context &ctx;
  BootServicesModel &boot;
  RuntimeConfig config;
  LoadedImageConfig image;
  RUNTIME_ADDRESS_REGISTRY_PROTOCOL *protocol = nullptr;
  EFI_HANDLE handle = nullptr;
  // Addresses of the variables, not the pointers they hold, in registration order and without
  // duplicates. Values are read only at the switch, so a driver may change a variable after
  // registering it.
  std::vector<uint64_t> registered;
  // Running totals of successful calls; unlike the list's size, they never go down on an
  // unregister.
  uint64_t registrations = 0;
  uint64_t unregistrations = 0;

  bool virtual_mode = false;
  bool switching = false;  // inside SetVirtualAddressMap: ConvertPointer works
  // Empty until a switch passes its checks, then only the runtime descriptors of the OS's map.
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  std::vector<Conversion> conversions;

  // Exit path of the protocol functions: it records the call with its status and hands the status
  // back. An injected failure is marked, so the trace tells it from a genuine one.
  EFI_STATUS Done(std::string_view op, std::vector<TraceField> f, EFI_STATUS status, bool injected = false) {
    if (injected) f.push_back({"fault", std::string("injected")});
    f.push_back({"status", static_cast<uint64_t>(status)});
    ctx.trace.Record("registry", op, std::move(f));
    return status;
  }

  // A registered variable the registry can read and write: in the image or in low memory.
  bool Reachable(uint64_t address) const {
    // An address in the last bytes of the address space is refused first, as the end of its eight
    // bytes would wrap.
    if (address > UINT64_MAX - sizeof(uint64_t)) return false;
    if (driver_image::ContainsData(address, sizeof(uint64_t))) return true;
    return boot.Memory().Contains(address, sizeof(uint64_t));
  }

  void ConvertAll();

  static EFI_STATUS EFIAPI GetRevision(UINT32 *Revision);
  static EFI_STATUS EFIAPI GetRegisteredCount(UINTN *Count);
  static EFI_STATUS EFIAPI RegisterPointer(VOID **Address);
  static EFI_STATUS EFIAPI UnregisterPointer(VOID **Address);
};

RuntimeRegistryModel::Impl *RuntimeRegistryModel::Impl::current = nullptr;

// The fault check comes before the argument check, here and in the other protocol functions, so an
// injected failure wins even when the argument is null.
EFI_STATUS EFIAPI RuntimeRegistryModel::Impl::GetRevision(UINT32 *Revision) {
  Impl &m = *current;
  std::vector<TraceField> f;
  if (m.ctx.faults.ShouldFail(FaultPoint("registry.GetRevision")))
    return m.Done("GetRevision", std::move(f), EFI_DEVICE_ERROR, true);
  if (Revision == nullptr) return m.Done("GetRevision", std::move(f), EFI_INVALID_PARAMETER);
  *Revision = RUNTIME_ADDRESS_REGISTRY_REVISION;
  f.push_back({"Revision", static_cast<uint64_t>(*Revision)});
  return m.Done("GetRevision", std::move(f), EFI_SUCCESS);
}

EFI_STATUS EFIAPI RuntimeRegistryModel::Impl::GetRegisteredCount(UINTN *Count) {
  Impl &m = *current;
  std::vector<TraceField> f;
  if (m.ctx.faults.ShouldFail(FaultPoint("registry.GetRegisteredCount")))
    return m.Done("GetRegisteredCount", std::move(f), EFI_DEVICE_ERROR, true);
  if (Count == nullptr) return m.Done("GetRegisteredCount", std::move(f), EFI_INVALID_PARAMETER);
  *Count = m.registered.size();
  f.push_back({"Count", static_cast<uint64_t>(*Count)});
  return m.Done("GetRegisteredCount", std::move(f), EFI_SUCCESS);
}

// The address is stored without being read. Whether it can be reached is decided at the switch, so
// a bad address succeeds here and shows up later as inaccessible.
EFI_STATUS EFIAPI RuntimeRegistryModel::Impl::RegisterPointer(VOID **Address) {
  Impl &m = *current;
  const uint64_t a = reinterpret_cast<uint64_t>(Address);
  std::vector<TraceField> f{AddressField("Address", a)};
  if (m.ctx.faults.ShouldFail(FaultPoint("registry.RegisterPointer")))
    return m.Done("RegisterPointer", std::move(f), EFI_OUT_OF_RESOURCES, true);
  if (Address == nullptr) return m.Done("RegisterPointer", std::move(f), EFI_INVALID_PARAMETER);
  // Converting one variable twice would corrupt it.
  if (std::find(m.registered.begin(), m.registered.end(), a) != m.registered.end())
    return m.Done("RegisterPointer", std::move(f), EFI_ALREADY_STARTED);
  m.registered.push_back(a);
  ++m.registrations;
  return m.Done("RegisterPointer", std::move(f), EFI_SUCCESS);
}

// Needs the same address that was registered. A driver must call this before the variable's memory
// goes away, or the switch will still try to convert it.
EFI_STATUS EFIAPI RuntimeRegistryModel::Impl::UnregisterPointer(VOID **Address) {
  Impl &m = *current;
  const uint64_t a = reinterpret_cast<uint64_t>(Address);
  std::vector<TraceField> f{AddressField("Address", a)};
  if (m.ctx.faults.ShouldFail(FaultPoint("registry.UnregisterPointer")))
    return m.Done("UnregisterPointer", std::move(f), EFI_DEVICE_ERROR, true);
  if (Address == nullptr) return m.Done("UnregisterPointer", std::move(f), EFI_INVALID_PARAMETER);
  auto it = std::find(m.registered.begin(), m.registered.end(), a);
  if (it == m.registered.end()) return m.Done("UnregisterPointer", std::move(f), EFI_NOT_FOUND);
  m.registered.erase(it);
  ++m.unregistrations;
  return m.Done("UnregisterPointer", std::move(f), EFI_SUCCESS);
}

// Each variable gets one conversion record and one trace record, and a failure does not stop the
// rest.
void RuntimeRegistryModel::Impl::ConvertAll() {
  for (uint64_t variable : registered) {
    Conversion c;
    c.variable = variable;
    // An unreachable variable is never read, so its record has no before value to report.
    if (!Reachable(variable)) {
      c.result = Result::Inaccessible;
    } else {
      // Copying bytes avoids assuming that the variable is aligned or has a particular pointer
      // type.
      std::memcpy(&c.before, reinterpret_cast<const void *>(variable), sizeof(c.before));
      c.after = c.before;
      // Null means no pointer, so it stays null even if the map covers address 0. An unmapped
      // pointer likewise keeps its old value, and only a translated one is written back.
      if (c.before == 0) {
        c.result = Result::Null;
      } else if (auto v = TranslateThroughMap(map, c.before)) {
        c.after = *v;
        std::memcpy(reinterpret_cast<void *>(variable), &c.after, sizeof(c.after));
        c.result = Result::Converted;
      } else {
        c.result = Result::Unmapped;
      }
    }
    std::vector<TraceField> f{AddressField("variable", c.variable), {"result", std::string(ResultName(c.result))}};
    if (c.result != Result::Inaccessible) f.push_back(AddressField("before", c.before));
    // A converted pointer is before + delta; the delta is the map's, the same on every run.
    if (c.result == Result::Converted) f.push_back({"delta", c.after - c.before});
    ctx.trace.Record(event::kRegistryConvert, std::move(f));
    conversions.push_back(c);
  }
}

RuntimeRegistryModel::RuntimeRegistryModel(Context &ctx, BootServicesModel &boot, const RuntimeConfig &config,
                                           const LoadedImageConfig &image)
    : impl_(std::make_unique<Impl>(ctx, boot, config, image)) {
  // Checked before the static pointer is touched, so a refused second registry leaves the first
  // one working.
  if (Impl::current != nullptr) throw std::logic_error("only one runtime address registry may exist at a time");
  // A runtime component: its interface stays reachable after the switch to virtual addressing.
  impl_->protocol = static_cast<RUNTIME_ADDRESS_REGISTRY_PROTOCOL *>(
      boot.PlatformAllocate(sizeof(RUNTIME_ADDRESS_REGISTRY_PROTOCOL), EfiRuntimeServicesData));
  // The table is filled here, before Install can publish it to drivers.
  impl_->protocol->GetRevision = Impl::GetRevision;
  impl_->protocol->GetRegisteredCount = Impl::GetRegisteredCount;
  impl_->protocol->RegisterPointer = Impl::RegisterPointer;
  impl_->protocol->UnregisterPointer = Impl::UnregisterPointer;
  // Current only once nothing can throw any more.
  Impl::current = impl_.get();
}

// Once this has run, the functions in the protocol table have no model to act on and must not be
// called.
RuntimeRegistryModel::~RuntimeRegistryModel() {
  if (Impl::current == impl_.get()) Impl::current = nullptr;
}

RUNTIME_ADDRESS_REGISTRY_PROTOCOL *RuntimeRegistryModel::Protocol() { return impl_->protocol; }
const RuntimeConfig &RuntimeRegistryModel::Config() const { return impl_->config; }

// The handle doubles as the installed flag. It starts null, which asks for a new handle, and a
// second call is refused once it is set.
EFI_STATUS RuntimeRegistryModel::Install() {
  if (impl_->handle != nullptr) return EFI_ALREADY_STARTED;
  return impl_->boot.PlatformInstallProtocol(&impl_->handle, &gRuntimeAddressRegistryProtocolGuid, impl_->protocol);
}

bool RuntimeRegistryModel::Installed() const { return impl_->handle != nullptr; }
const std::vector<uint64_t> &RuntimeRegistryModel::Registered() const { return impl_->registered; }
uint64_t RuntimeRegistryModel::Registrations() const { return impl_->registrations; }
uint64_t RuntimeRegistryModel::Unregistrations() const { return impl_->unregistrations; }

// Lists the configured ranges, the arena's runtime memory, the driver image and then the caller's
// extras. The offset is the distance from physical to virtual for regions without a virtual base
// of their own. It should be a multiple of the page size, since SetVirtualAddressMap refuses
// unaligned virtual starts.
std::vector<RuntimeRegion> RuntimeRegistryModel::Regions(const std::vector<RuntimeRegion> &extra,
                                                         uint64_t offset) const {
  const Impl &m = *impl_;
  std::vector<RuntimeRegion> out;
  for (const auto &r : m.config.ranges) {
    RuntimeRegion region;
    region.name = r.name;
    region.base = PageDown(r.base);
    // Counted from the rounded-down base, so a range that straddles a page boundary is fully
    // covered: base 0x1800 with size 0x1000 gives region base 0x1000 and two pages.
    region.pages = (PageUp(r.base + r.size) - region.base) / kPage;
    region.type = EfiMemoryMappedIO;
    // A configured virtual base is rounded down like the physical one, because the map can only
    // place whole pages.
    region.virtual_base = r.virtual_base ? PageDown(*r.virtual_base) : region.base + offset;
    out.push_back(std::move(region));
  }
  // Runtime memory of the arena, adjacent ranges of one type together.
  for (const auto &a : m.boot.Memory().Allocations()) {
    if (!IsRuntimeType(a.type)) continue;
    // Joining is sound for the virtual side too, as both parts are shifted by the same offset.
    // Runtime code next to runtime data stays two regions because the types differ.
    if (!out.empty() && out.back().name == "runtime-memory" && out.back().type == a.type &&
        out.back().base + out.back().pages * kPage == a.base) {
      out.back().pages += a.pages;
      continue;
    }
    out.push_back({"runtime-memory", a.base, a.pages, a.type, a.base + offset, true});
  }
  // A runtime driver's image stays in use; on the host its variables are the module state.
  if (m.image.code_type == EfiRuntimeServicesCode && module_state::Size() != 0) {
    // The module state need not start or end on a page boundary, so both ends are rounded
    // outwards.
    const uint64_t begin = reinterpret_cast<uint64_t>(module_state::Begin());
    const uint64_t base = PageDown(begin);
    const uint64_t end = PageUp(begin + module_state::Size());
    out.push_back({"image", base, (end - base) / kPage, EfiRuntimeServicesCode, base + offset, true});
  }
  for (auto r : extra) {
    // In an extra region a virtual base of 0 means that none was chosen.
    if (r.virtual_base == 0) r.virtual_base = r.base + offset;
    out.push_back(std::move(r));
  }
  return out;
}

// One descriptor per region, in the same order. Each carries the runtime attribute, without which
// SetVirtualAddressMap would skip it; device ranges are marked uncached and the rest write-back.
std::vector<EFI_MEMORY_DESCRIPTOR> RuntimeRegistryModel::MapOf(const std::vector<RuntimeRegion> &regions) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const auto &r : regions) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.base;
    d.VirtualStart = r.virtual_base;
    d.NumberOfPages = r.pages;
    d.Attribute = EFI_MEMORY_RUNTIME | (r.type == EfiMemoryMappedIO ? EFI_MEMORY_UC : EFI_MEMORY_WB);
    map.push_back(d);
  }
  return map;
}

// All checks run on a local copy of the map, so a refused call changes no state and can be tried
// again with a better map. The notes may already hold entries explaining the refusal.
EFI_STATUS RuntimeRegistryModel::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                                      EFI_MEMORY_DESCRIPTOR *map,
                                                      const std::vector<RuntimeRegion> &required,
                                                      std::vector<TraceField> &notes) {
  Impl &m = *impl_;
  // Only once, and only after the OS has taken over from boot services.
  if (!m.boot.BootServicesExited() || m.virtual_mode) return EFI_UNSUPPORTED;
  // The descriptor size is tested before it is used as a divisor, so a size of 0 is refused
  // without a division by zero.
  if (version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      (map_size != 0 && map == nullptr) || map_size % descriptor_size != 0)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  const auto *bytes = reinterpret_cast<const uint8_t *>(map);
  // Steps by the caller's stride, which may be larger than the structure, as it is in the maps
  // GetMemoryMap returns.
  for (UINTN at = 0; at < map_size; at += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + at, sizeof(d));
    // Other descriptors are dropped before the alignment check, so an unaligned one among them
    // does no harm.
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    if (d.PhysicalStart % kPage != 0 || d.VirtualStart % kPage != 0) return EFI_INVALID_PARAMETER;
    descriptors.push_back(d);
  }
  notes.push_back({"runtime_descriptors", static_cast<uint64_t>(descriptors.size())});
  // Every range the firmware itself runs from must get a virtual address.
  for (const auto &r : required) {
    if (!r.required) continue;
    // Checked page by page because several descriptors may share one region, and a hole can sit in
    // its middle.
    for (uint64_t p = 0; p < r.pages; ++p)
      if (!TranslateThroughMap(descriptors, r.base + p * kPage)) {
        notes.push_back({"unmapped_region", fmt::format("{} 0x{:X}", r.name, r.base)});
        return EFI_NO_MAPPING;
      }
  }
  m.map = std::move(descriptors);
  // Opens the window for ConvertPointer, which needs the map stored just above.
  m.switching = true;
  // Signalled before ConvertAll, so event handlers still find physical addresses in the registered
  // variables. A handler should not convert such a variable itself, as ConvertAll would then look
  // up an address that is already virtual.
  m.boot.PlatformSignalEventGroup(&gEfiEventVirtualAddressChangeGuid);
  m.ConvertAll();
  m.switching = false;
  // From here on a second switch is refused, since the stored pointers are no longer physical.
  m.virtual_mode = true;
  uint64_t converted = 0, left = 0;
  // Null, unmapped and inaccessible variables all count as not converted, so a nonzero count need
  // not mean an error.
  for (const auto &c : m.conversions) (c.result == Result::Converted ? converted : left) += 1;
  notes.push_back({"converted", converted});
  notes.push_back({"not_converted", left});
  return EFI_SUCCESS;
}

// Translates one pointer in place, and only while the switch is under way. If the map does not
// cover it, the pointer keeps its value. Each pointer should be passed once, because a second call
// would treat the virtual address as physical.
EFI_STATUS RuntimeRegistryModel::ConvertPointer(UINTN disposition, VOID **address) {
  Impl &m = *impl_;
  if (!m.switching) return EFI_UNSUPPORTED;
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  // A null pointer is an error unless the caller marked it optional, and then it stays null.
  if (*address == nullptr) return (disposition & kOptionalPtr) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  auto v = TranslateThroughMap(m.map, reinterpret_cast<uint64_t>(*address));
  if (!v) return EFI_NOT_FOUND;
  *address = reinterpret_cast<VOID *>(*v);
  return EFI_SUCCESS;
}

bool RuntimeRegistryModel::VirtualMode() const { return impl_->virtual_mode; }
const std::vector<EFI_MEMORY_DESCRIPTOR> &RuntimeRegistryModel::VirtualMap() const { return impl_->map; }
// One entry per variable registered at the time of the switch, in registration order; empty before
// it.
const std::vector<RuntimeRegistryModel::Conversion> &RuntimeRegistryModel::Conversions() const {
  return impl_->conversions;
}

}  // namespace sim
