// The events the models record besides firmware service calls and bus accesses (which take the
// name of the service or of the access), declared once: models record them and tests select
// them by these constants, so a misspelt event fails to build instead of matching nothing.
// A new event is one line here.
#pragma once
#include <cstdint>
#include <iterator>
#include <string_view>

namespace sim {

struct TraceEvent {
  std::string_view channel;
  std::string_view op;
};

namespace event {

// The processor.
inline constexpr TraceEvent kRdtsc{"cpu", "Rdtsc"};
inline constexpr TraceEvent kPause{"cpu", "Pause"};
inline constexpr TraceEvent kReadFlags{"cpu", "ReadFlags"};
inline constexpr TraceEvent kCli{"cpu", "Cli"};
inline constexpr TraceEvent kSti{"cpu", "Sti"};
inline constexpr TraceEvent kGeneralProtection{"cpu", "GeneralProtection"};
inline constexpr TraceEvent kTimerInterrupt{"cpu", "TimerInterrupt"};

// The processor's port and memory accesses, by width.
inline constexpr TraceEvent kIn8{"port", "In8"};
inline constexpr TraceEvent kIn16{"port", "In16"};
inline constexpr TraceEvent kIn32{"port", "In32"};
inline constexpr TraceEvent kOut8{"port", "Out8"};
inline constexpr TraceEvent kOut16{"port", "Out16"};
inline constexpr TraceEvent kOut32{"port", "Out32"};
inline constexpr TraceEvent kRead8{"mmio", "Read8"};
inline constexpr TraceEvent kRead16{"mmio", "Read16"};
inline constexpr TraceEvent kRead32{"mmio", "Read32"};
inline constexpr TraceEvent kRead64{"mmio", "Read64"};
inline constexpr TraceEvent kWrite8{"mmio", "Write8"};
inline constexpr TraceEvent kWrite16{"mmio", "Write16"};
inline constexpr TraceEvent kWrite32{"mmio", "Write32"};
inline constexpr TraceEvent kWrite64{"mmio", "Write64"};

// The PM timer.
inline constexpr TraceEvent kPmTimerStop{"platform", "PmTimerStop"};
inline constexpr TraceEvent kPmTimerStart{"platform", "PmTimerStart"};
inline constexpr TraceEvent kPmTimerFault{"platform", "PmTimerFault"};

// The SPI controller and the flash parts.
inline constexpr TraceEvent kSpiCycle{"spi", "Cycle"};
inline constexpr TraceEvent kSpiBusyWrite{"spi", "BusyWrite"};
inline constexpr TraceEvent kSpiWriteIgnored{"spi", "WriteIgnored"};
inline constexpr TraceEvent kSpiFault{"platform", "SpiFault"};  // an injected descriptor misread
inline constexpr TraceEvent kFlashIgnored{"flash", "Ignored"};
inline constexpr TraceEvent kFlashUnknownOpcode{"flash", "UnknownOpcode"};
inline constexpr TraceEvent kFlashProgram{"flash", "Program"};
inline constexpr TraceEvent kFlashErase{"flash", "Erase"};
inline constexpr TraceEvent kFlashWriteStatus{"flash", "WriteStatus"};
inline constexpr TraceEvent kFlashMode{"flash", "Mode"};

// The firmware's own steps, around the driver's calls.
inline constexpr TraceEvent kInstallProtocol{"platform", "InstallProtocol"};
inline constexpr TraceEvent kUninstallProtocol{"platform", "UninstallProtocol"};
inline constexpr TraceEvent kInstallConfigurationTable{"platform", "InstallConfigurationTable"};
inline constexpr TraceEvent kSignalEvent{"platform", "SignalEvent"};
inline constexpr TraceEvent kSignalEventGroup{"platform", "SignalEventGroup"};
inline constexpr TraceEvent kExitBootServices{"platform", "ExitBootServices"};
inline constexpr TraceEvent kGetEdid{"platform", "GetEdid"};
inline constexpr TraceEvent kBoardGetEdidOverride{"board", "BoardGetEdidOverride"};
inline constexpr TraceEvent kRegistryConvert{"platform", "RegistryConvert"};
inline constexpr TraceEvent kVirtualAddressSwitch{"platform", "VirtualAddressSwitch"};
inline constexpr TraceEvent kLoadImage{"platform", "LoadImage"};
inline constexpr TraceEvent kTimerNotify{"platform", "TimerNotify"};

// SMM, the lock boxes and S3.
inline constexpr TraceEvent kSmmInstallProtocol{"platform", "SmmInstallProtocol"};
inline constexpr TraceEvent kSmmNotify{"platform", "SmmNotify"};
inline constexpr TraceEvent kSmmCommunicate{"smmcomm", "Communicate"};
inline constexpr TraceEvent kLockBoxRestoreInPlace{"platform", "LockBoxRestoreInPlace"};
inline constexpr TraceEvent kBootScriptTable{"platform", "BootScriptTable"};
inline constexpr TraceEvent kS3Resume{"platform", "S3Resume"};

}  // namespace event

// The events recorded at every access of the driver, where asking whether the record is kept
// must cost a load: the trace keeps one flag per event here, set whenever what it keeps changes.
inline constexpr TraceEvent kFlaggedEvents[] = {
    event::kRdtsc, event::kPause,   event::kIn8,    event::kIn16,   event::kIn32,
    event::kOut8,  event::kOut16,   event::kOut32,  event::kRead8,  event::kRead16,
    event::kRead32, event::kRead64, event::kWrite8, event::kWrite16, event::kWrite32,
    event::kWrite64,
};
inline constexpr size_t kFlaggedEventCount = std::size(kFlaggedEvents);

// A flagged event, by its index in kFlaggedEvents.
struct FlaggedEvent {
  uint8_t index;
  constexpr const TraceEvent &Event() const { return kFlaggedEvents[index]; }
};

// An event named in the code: one missing from kFlaggedEvents is a compile error.
consteval FlaggedEvent Flagged(TraceEvent e) {
  for (size_t i = 0; i < kFlaggedEventCount; ++i)
    if (kFlaggedEvents[i].channel == e.channel && kFlaggedEvents[i].op == e.op)
      return FlaggedEvent{static_cast<uint8_t>(i)};
  throw "event missing from kFlaggedEvents";
}

}  // namespace sim
