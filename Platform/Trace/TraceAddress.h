// Pointer fields of trace records. Addresses of the machine (below 4 GiB: low memory, SMRAM,
// MMIO) are the same on every run and are recorded as numbers; an address inside the driver (a
// variable, a function, in the host build or in a loaded image) by its symbol
// ("mSpiBar+0x0"), and anything else on the host (a caller's stack, a simulator object) as
// "host", so the same board gives the same trace on any machine and in both modes.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "DriverLink/DriverImage.h"
#include "Trace/Trace.h"

namespace sim {

inline TraceField AddressField(TraceFieldName name, uint64_t value) {
  if (auto symbol = driver_image::Symbolize(value)) return {name, std::move(*symbol)};
  if (value < 0x100000000ull) return {name, value};
  return {name, std::string("host")};
}

inline TraceField AddressField(TraceFieldName name, const void *p) {
  return AddressField(name, reinterpret_cast<uint64_t>(p));
}

// The same for a record of channel.op, looked up only when the trace keeps that record: a boot
// without the trace never reads the driver's symbols for the records it drops.
inline TraceField AddressFieldFor(const Trace &trace, std::string_view channel, std::string_view op, TraceFieldName name,
                                  const void *p) {
  if (!trace.Wants(channel, op)) return {std::move(name), uint64_t{0}};
  return AddressField(std::move(name), p);
}

// A pointer field read back as an address: a number, or a driver symbol's address; 0 for
// "host".
inline uint64_t AddressOf(const TraceRecord &r, std::string_view field) {
  if (auto u = r.U(field)) return *u;
  return driver_image::Resolve(r.S(field)).value_or(0);
}

// The same, as text for messages.
inline std::string AddressText(const void *p) {
  const TraceField f = AddressField({}, p);
  if (const auto u = f.Number()) return fmt::format("0x{:X}", *u);
  return std::string(f.Text());
}

}  // namespace sim
