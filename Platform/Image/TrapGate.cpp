/*
 * Connects guest calls to the trap engine and turns a stopped outermost run into a GuestStopped
 * exception.
 */
#include "Image/TrapGate.h"

#include "Image/TrapEngine.h"
#include "Trace/Trace.h"

namespace sim::image {

TrapGate::TrapGate(Trace &trace) : trace_(trace) { guest::InstallGate(this); }

TrapGate::~TrapGate() { guest::InstallGate(nullptr); }

void TrapGate::Enter(void (*call)(void *), void *context) {
  const bool outermost = !TrapEngine::InGate();
  // Taken before the call because an abort skips the EndSpan calls of the frames it discards;
  // CloseSpansTo then ends just the spans opened since.
  const size_t spans = trace_.OpenSpans();
  const GateExit exit = TrapEngine::Enter([call, context] { call(context); });
  if (exit == GateExit::Returned || !outermost) return;
  trace_.CloseSpansTo(spans);
  throw guest::GuestStopped{exit == GateExit::Hang, TrapEngine::ExitMessage()};
}

bool TrapGate::InGate() const { return TrapEngine::InGate(); }

void TrapGate::Stop(bool hang, std::string message) {
  TrapEngine::Abort(hang ? GateExit::Hang : GateExit::Fatal, std::move(message));
}

}  // namespace sim::image
