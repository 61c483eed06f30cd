#include "Trace/FaultPoints.h"

#include <string>
#include <unordered_map>

namespace sim {

using fault_points::kPoints;

// The array converts to a span that carries its length, so adding a row needs no count updated
// elsewhere. The span owns nothing and refers to static storage, so callers may keep it. Firmware
// rows come first and hardware steps last.
std::span<const FaultPointInfo> FaultPointCatalogue() { return kPoints; }

const FaultPointInfo *FindFaultPoint(std::string_view name) {
  const FaultPointId id = FaultPointIdOf(name);
  return id == kNoFaultPoint ? nullptr : &kPoints[id];
}

FaultPointId FindFaultPointId(std::string_view channel, std::string_view op) {
  static const auto *const by_name = [] {
    auto *m = new std::unordered_map<std::string_view, FaultPointId>;
    for (size_t i = 0; i < kFaultPointCount; ++i) m->emplace(kPoints[i].name, static_cast<FaultPointId>(i));
    return m;
  }();
  // Channel and op joined on the stack: no allocation per call.
  char name[96];
  if (channel.size() + 1 + op.size() > sizeof name) return kNoFaultPoint;
  channel.copy(name, channel.size());
  name[channel.size()] = '.';
  op.copy(name + channel.size() + 1, op.size());
  const auto it = by_name->find(std::string_view(name, channel.size() + 1 + op.size()));
  return it == by_name->end() ? kNoFaultPoint : it->second;
}

// Builds the list anew on each call and returns it by value, in table order, with firmware and
// hardware points mixed into one string.
std::string FaultPointNames() {
  std::string out;
  for (const auto &p : kPoints) {
    // The separator goes in front of each name but the first, so none trails at the end: the first
    // pass leaves "boot.AllocatePages", the second "boot.AllocatePages, boot.AllocatePool".
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

}  // namespace sim
