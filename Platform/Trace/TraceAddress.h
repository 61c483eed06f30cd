// Pointer fields of trace records. Addresses of the machine (below 4 GiB: low memory, SMRAM,
// MMIO) are the same on every run and are recorded as numbers; a driver variable is recorded by
// its offset in the image's module state ("module+0x48"), and anything else on the host (a
// caller's stack, a function) as "host", so the same board gives the same trace on any machine.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "Image/ModuleState.h"
#include "Trace/Trace.h"

namespace sim {

inline TraceField AddressField(std::string name, uint64_t value) {
  if (value < 0x100000000ull) return {std::move(name), value};
  const void *p = reinterpret_cast<const void *>(value);
  if (module_state::Contains(p))
    return {std::move(name), fmt::format("module+0x{:X}", value - reinterpret_cast<uint64_t>(module_state::Begin()))};
  return {std::move(name), std::string("host")};
}

inline TraceField AddressField(std::string name, const void *p) {
  return AddressField(std::move(name), reinterpret_cast<uint64_t>(p));
}

// A pointer field read back as an address: a number, or a driver variable's "module+0x<offset>";
// 0 for "host".
inline uint64_t AddressOf(const TraceRecord &r, std::string_view field) {
  if (auto u = r.U(field)) return *u;
  const std::string text = r.S(field);
  if (text.rfind("module+0x", 0) != 0) return 0;
  return reinterpret_cast<uint64_t>(module_state::Begin()) + std::stoull(text.substr(9), nullptr, 16);
}

// The same, as text for messages.
inline std::string AddressText(const void *p) {
  const TraceField f = AddressField({}, p);
  if (const auto *u = std::get_if<uint64_t>(&f.value)) return fmt::format("0x{:X}", *u);
  return std::get<std::string>(f.value);
}

}  // namespace sim
