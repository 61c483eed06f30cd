// The gate of image mode: guest calls enter the trap engine; a run the engine stopped (hang or
// fatal trap) comes back to the outermost gate, which closes the trace spans the skipped
// simulator frames left open and throws guest::GuestStopped in simulator code.
#pragma once
#include "DriverLink/GuestCall.h"

namespace sim {
class Trace;
}

namespace sim::image {

class TrapGate : public guest::Gate {
 public:
  explicit TrapGate(Trace &trace);
  ~TrapGate() override;
  void Enter(void (*call)(void *), void *context) override;
  bool InGate() const override;
  [[noreturn]] void Stop(bool hang, std::string message) override;

 private:
  Trace &trace_;
};

}  // namespace sim::image
