#include "Hardware/Hardware.h"

#include <fmt/format.h>

#include "DriverLink/GuestCall.h"
#include "Hardware/SpiController.h"

#include "HardwareAccess/Host/HostBusHooks.h"

// C linkage comes from the declaration in the header.
CONST HOST_BUS_HOOKS *gHostBusHooks = nullptr;

namespace sim {

Hardware::Hardware(Context &ctx, const HardwareConfig &cfg)
    : ctx(ctx),
      config(cfg),
      bus(ctx, cfg.timing),
      cpu(ctx, cfg.cpu, cfg.timing),
      host_bridge(cfg.pci),
      lpc(cfg.lpc),
      pci(bus),
      pm_timer(ctx, bus, lpc, cfg.pm_timer),
      post_codes(ctx, bus),
      cmos(ctx, bus) {
  pci.Attach(0, 0, 0, host_bridge);
  if (cfg.lpc.present) pci.Attach(0, 31, 0, lpc);
  pci.AddEcamWindow("ecam", [this] { return host_bridge.EcamWindow(); });
  if (cfg.pci.ecam_fixed_base)
    pci.AddEcamWindow("ecam-fixed", Bus::Fixed(*cfg.pci.ecam_fixed_base, PciHost::kEcamSize));
}

namespace {

Hardware &Of(VOID *context) { return *static_cast<Hardware *>(context); }

// An x86-64 CPU raises #GP for an address whose bits 63:47 are not all equal: the access never
// reaches a bus, and the firmware stops there. Both modes end the boot the same way.
[[noreturn]] __attribute__((noinline)) void GeneralProtection(Hardware &hw, const char *op, UINT64 address,
                                                             UINT8 width) {
  hw.ctx.trace.Record(event::kGeneralProtection, {{"op", std::string(op)}, {"address", address}, {"width", uint64_t(width)}});
  guest::StopBoot(fmt::format("general protection fault: a {}-byte {} of the non-canonical address 0x{:X}", width,
                              op, address));
}
// Asked at every access: the compare stays inline, the fault's work out of line.
void CheckCanonical(Hardware &hw, const char *op, UINT64 address, UINT8 width) {
  if (static_cast<UINT64>(static_cast<int64_t>(address << 16) >> 16) != address) [[unlikely]]
    GeneralProtection(hw, op, address, width);
}

// Every access is a preemption point once it is recorded: a due timer interrupt comes in
// between this access and the driver's next instruction, as on a board.
// The TSC calibration polls PM1_TMR about a thousand times: the PM timer is the likely device,
// and a read it answers quietly is made inline, with the rest out of line.
[[gnu::cold, gnu::noinline]] UINT32 HookPortReadFully(Hardware &hw, UINT16 port, UINT8 width) {
  return static_cast<UINT32>(hw.cpu.PreemptionPointAfter(hw.bus.PortReadNoting(port, width, hw.pm_timer)));
}
// A quiet read whose record is kept: the record, then the point.
[[gnu::noinline]] UINT32 HookPortReadKept(Hardware &hw, UINT16 port, uint64_t value, uint64_t now) {
  hw.bus.RecordQuietDwordRead(port, value, now);
  return static_cast<UINT32>(hw.cpu.PreemptionPointAfter(value, now));
}
UINT32 HookPortRead(VOID *context, UINT16 port, UINT8 width) {
  Hardware &hw = Of(context);
  uint64_t value, now;
  bool kept;
  if (width != 4 || !hw.bus.ReadDwordQuietly(port, hw.pm_timer, value, now, kept)) return HookPortReadFully(hw, port, width);
  if (kept) [[unlikely]] return HookPortReadKept(hw, port, value, now);
  return static_cast<UINT32>(hw.cpu.PreemptionPointAfter(value, now));
}
VOID HookPortWrite(VOID *context, UINT16 port, UINT8 width, UINT32 value) {
  Of(context).bus.PortWrite(port, width, value);
  Of(context).cpu.PreemptionPoint();
}
// A cycle's wait polls the SPI controller's status word until the cycle ends, many thousand
// times when it never does: a 16-bit read the controller answers quietly is made inline.
[[gnu::cold, gnu::noinline]] UINT64 HookMemoryReadFully(Hardware &hw, UINT64 address, UINT8 width) {
  const UINT64 value = hw.bus.ProcessorMemoryRead(address, width);
  hw.cpu.PreemptionPoint();
  return value;
}
UINT64 HookMemoryRead(VOID *context, UINT64 address, UINT8 width) {
  Hardware &hw = Of(context);
  CheckCanonical(hw, "read", address, width);
  uint64_t value, now;
  if (width != 2 || hw.spi == nullptr || !hw.bus.ReadWordQuietly(address, *hw.spi, value, now))
    return HookMemoryReadFully(hw, address, width);
  return hw.cpu.PreemptionPointAfter(value, now);
}
VOID HookMemoryWrite(VOID *context, UINT64 address, UINT8 width, UINT64 value) {
  CheckCanonical(Of(context), "write", address, width);
  Of(context).bus.ProcessorMemoryWrite(address, width, value);
  Of(context).cpu.PreemptionPoint();
}
UINT64 HookTscRead(VOID *context) {
  const UINT64 tsc = Of(context).cpu.Rdtsc();
  Of(context).cpu.PreemptionPoint();
  return tsc;
}
VOID HookPause(VOID *context) { Of(context).cpu.PauseThenPreemptionPoint(); }
UINT64 HookReadFlags(VOID *context) {
  const UINT64 flags = Of(context).cpu.ReadFlags();
  Of(context).cpu.PreemptionPoint();
  return flags;
}
VOID HookSetInterruptFlag(VOID *context, BOOLEAN enable) {
  if (enable)
    Of(context).cpu.Sti();  // the interrupt shadow of STI is not modelled
  else
    Of(context).cpu.Cli();
  Of(context).cpu.PreemptionPoint();
}

}  // namespace

HostBusBinding::HostBusBinding(Hardware &hardware)
    : hooks_(std::make_unique<HOST_BUS_HOOKS>()), previous_(gHostBusHooks) {
  *hooks_ = HOST_BUS_HOOKS{&hardware,     HookPortRead, HookPortWrite, HookMemoryRead,
                           HookMemoryWrite, HookTscRead,  HookPause,     HookReadFlags,
                           HookSetInterruptFlag};
  gHostBusHooks = hooks_.get();
}

HostBusBinding::~HostBusBinding() { gHostBusHooks = previous_; }

}  // namespace sim
