// The fault points: every place a model asks whether to fail, declared once. A board's [[fault]]
// names one of these, `dxesim faults` walks the ones a boot reaches, and a model that consults
// a point missing here is a simulator bug (Faults refuses it).
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct FaultPointInfo {
  std::string_view name;  // "channel.Op"
  std::string_view what;  // what fails when the point fires
  bool hardware = false;  // a hardware step rather than a firmware call
};

std::span<const FaultPointInfo> FaultPointCatalogue();
const FaultPointInfo *FindFaultPoint(std::string_view name);
// "boot.AllocatePool, boot.AllocatePages, ...": for messages that list what is known.
std::string FaultPointNames();

}  // namespace sim
