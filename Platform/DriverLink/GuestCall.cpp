/*
 * Holds the one installed gate and ends a boot through it, or by throwing when no image code is
 * running.
 */
#include "DriverLink/GuestCall.h"

namespace sim::guest {

namespace {
Gate *g_gate = nullptr;
}

void InstallGate(Gate *gate) { g_gate = gate; }
Gate *CurrentGate() { return g_gate; }

void StopBoot(std::string message) {
  if (InImage()) g_gate->Stop(false, std::move(message));
  throw GuestStopped{false, std::move(message)};
}

}  // namespace sim::guest
