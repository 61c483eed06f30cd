// The DXE services table and the global coherency domain (GCD) memory space map behind it.
//
// The map covers the processor's whole physical address space: what the board does not describe
// is non-existent memory. SetMemorySpaceAttributes, GetMemorySpaceDescriptor, GetMemorySpaceMap
// and AddMemorySpace work on that map; the remaining members answer EFI_UNSUPPORTED and record a
// diagnostic. Every driver-facing member records one "dxe" record and can be made to fail
// ("dxe.<member>").
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"
#include "Pi/DxeServices.h"
#include "Trace/Context.h"

namespace sim {

const char *GcdMemoryTypeName(EFI_GCD_MEMORY_TYPE type);  // "NonExistent", "SystemMemory", ...

struct GcdRegionConfig {
  uint64_t base = 0;
  uint64_t length = 0;
  EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeMemoryMappedIo;
  uint64_t capabilities = 0;
  uint64_t attributes = 0;  // a subset of capabilities
};

// The regions of a board that describes none: system memory, the PCI Express configuration
// window, the chipset MMIO range (uncached, usable at runtime) and the flash window.
std::vector<GcdRegionConfig> DefaultGcdMemory();

struct DxeServicesConfig {
  bool present = true;        // the table is in the configuration table
  unsigned address_bits = 39;  // processor physical address width: the map's extent
  std::vector<GcdRegionConfig> memory = DefaultGcdMemory();  // non-overlapping; the rest is non-existent
};

// What is wrong with a region list (overlap, zero length, attributes outside the capabilities,
// beyond the address width, a non-existent type), or empty when nothing.
struct GcdConfigProblem {
  size_t index;
  std::string key;
  std::string message;
};
std::optional<GcdConfigProblem> CheckGcdConfig(const DxeServicesConfig &config);

class DxeServicesModel {
 public:
  // Throws std::invalid_argument when CheckGcdConfig finds a problem. Borrows the configuration,
  // which outlives the model (the machine's board holds it).
  DxeServicesModel(Context &ctx, BootServicesModel &boot, const DxeServicesConfig &config);
  DxeServicesModel(Context &, BootServicesModel &, DxeServicesConfig &&) = delete;
  ~DxeServicesModel();
  DxeServicesModel(const DxeServicesModel &) = delete;
  DxeServicesModel &operator=(const DxeServicesModel &) = delete;

  EFI_DXE_SERVICES *Table();
  bool Present() const;
  // Puts the table in the configuration table when the board has it (a platform action).
  void Install();

  // The memory space map as it stands, ascending and contiguous from 0; not traced. Valid
  // until the next call that changes the map.
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &MemorySpaceMap() const;
  // The descriptor holding an address; nullopt beyond the address space.
  std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> DescriptorAt(uint64_t address) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
