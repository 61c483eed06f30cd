// RUNTIME_ADDRESS_REGISTRY_PROTOCOL, the platform component that keeps the addresses of pointer
// variables, and the switch to virtual addressing that makes it convert them.
//
// The registry's interface lives in runtime memory. At SetVirtualAddressMap it converts the
// pointer each registered variable holds through the virtual map; a pointer outside every range
// of the map stays as it was and is reported ("unmapped"), as is a variable the registry cannot
// reach. A NULL pointer is left alone.
//
// The registry members record one "registry" record each and can be made to fail
// ("registry.<member>"). SetVirtualAddressMap and ConvertPointer here are the work behind the
// runtime services members (whose thunks record the "runtime" calls).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"
#include "Firmware/SmmConfig.h"
#include "Protocol/RuntimeAddressRegistry.h"
#include "Trace/Context.h"
#include "Uefi/UefiSystemTable.h"

namespace sim {

// A range of memory that stays in use at runtime and so needs a virtual address.
struct RuntimeRegion {
  std::string name;   // "image", "runtime-memory", "gcd", or the board's range name
  uint64_t base = 0;  // page aligned
  uint64_t pages = 0;
  uint32_t type = EfiRuntimeServicesData;
  uint64_t virtual_base = 0;
  bool required = false;  // firmware-owned: a map that leaves it out is refused (EFI_NO_MAPPING)
};

// The descriptors of a virtual map, and the translation they define.
std::optional<uint64_t> TranslateThroughMap(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint64_t physical);

class RuntimeRegistryModel {
 public:
  enum class Result { Converted, Null, Unmapped, Inaccessible };
  static const char *ResultName(Result r);  // "converted", "null", "unmapped", "inaccessible"

  struct Conversion {
    uint64_t variable = 0;  // the registered address
    uint64_t before = 0;
    uint64_t after = 0;
    Result result = Result::Unmapped;
  };

  RuntimeRegistryModel(Context &ctx, BootServicesModel &boot, const RuntimeConfig &config,
                       const LoadedImageConfig &image);
  ~RuntimeRegistryModel();
  RuntimeRegistryModel(const RuntimeRegistryModel &) = delete;
  RuntimeRegistryModel &operator=(const RuntimeRegistryModel &) = delete;

  RUNTIME_ADDRESS_REGISTRY_PROTOCOL *Protocol();
  const RuntimeConfig &Config() const;
  // Platform action: installs the registry on a new handle (its arrival notifies fire).
  // EFI_ALREADY_STARTED when it is installed already.
  EFI_STATUS Install();
  bool Installed() const;

  // Registered variable addresses, in registration order.
  const std::vector<uint64_t> &Registered() const;
  uint64_t Registrations() const;    // successful RegisterPointer calls so far
  uint64_t Unregistrations() const;  // successful UnregisterPointer calls so far

  // The runtime regions the firmware knows now: the board's ranges, runtime memory of the low
  // arena (the registry's own among it), the image when it is loaded as runtime code, and the
  // extra regions given (e.g. GCD ranges marked for runtime use). Each with its virtual base at
  // `offset` from its physical base unless the board says otherwise.
  std::vector<RuntimeRegion> Regions(const std::vector<RuntimeRegion> &extra, uint64_t offset) const;
  // The map an OS builds from those regions.
  static std::vector<EFI_MEMORY_DESCRIPTOR> MapOf(const std::vector<RuntimeRegion> &regions);

  // SetVirtualAddressMap, as the runtime services member does it: checks, the virtual-address
  // change event group, then the registry's conversions. `required` are the regions the map must
  // cover. Each conversion is recorded ("platform" RegistryConvert); what the switch did goes
  // into `notes`.
  EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map,
                                  const std::vector<RuntimeRegion> &required, std::vector<TraceField> &notes);
  // ConvertPointer: valid only while SetVirtualAddressMap runs.
  EFI_STATUS ConvertPointer(UINTN disposition, VOID **address);
  bool VirtualMode() const;
  const std::vector<EFI_MEMORY_DESCRIPTOR> &VirtualMap() const;
  const std::vector<Conversion> &Conversions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
