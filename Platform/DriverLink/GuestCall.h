// The one way the platform calls driver code: an image's entry point, a notify function, a
// protocol member, a PCD callback, an unload routine. Host-build driver code is called
// directly. Code of a loaded PE image runs behind a gate that arms the traps for its hardware
// accesses and saves a context to return to: a hang or a fatal trap inside the image unwinds
// to the outermost gate without a C++ exception crossing an image frame (the image has no
// unwind data), and the gate then throws GuestStopped in simulator code.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "DriverLink/DriverImage.h"

namespace sim::guest {

// Thrown by the outermost gate when image code was stopped: hung (the virtual-time bound) or a
// fatal trap (message names the instruction and the address).
struct GuestStopped {
  bool hang = false;
  std::string message;
};

// Installed by the image runner while a PE image is loaded.
class Gate {
 public:
  virtual ~Gate() = default;
  // Runs call, which enters image code.
  virtual void Enter(void (*call)(void *), void *context) = 0;
  virtual bool InGate() const = 0;
  // Stops the image from inside a gate: unwinds to the outermost gate.
  [[noreturn]] virtual void Stop(bool hang, std::string message) = 0;
};

void InstallGate(Gate *gate);  // nullptr: host mode
Gate *CurrentGate();

// True while image code (or simulator code it called) is running.
inline bool InImage() { return CurrentGate() != nullptr && CurrentGate()->InGate(); }

// Ends the boot where the CPU could not go on (a general protection fault): inside image code
// through the gate, in host code by throwing GuestStopped. Either way the boot's outermost
// caller sees GuestStopped.
[[noreturn]] void StopBoot(std::string message);

// Calls fn (a callable that calls driver code at target).
template <class F>
void Call(const void *target, F &&fn) {
  Gate *gate = CurrentGate();
  if (gate == nullptr || driver_image::FindImage(reinterpret_cast<uint64_t>(target)) == nullptr) {
    fn();
    return;
  }
  gate->Enter([](void *p) { (*static_cast<std::remove_reference_t<F> *>(p))(); }, &fn);
}

}  // namespace sim::guest
