// The events the models record besides firmware service calls and bus accesses (which take the
// name of the service or of the access), declared once: models record them and tests select
// them by these constants, so a misspelt event fails to build instead of matching nothing.
// A new event is one line here.
#pragma once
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
}  // namespace sim
