// The fault points: every place a model asks whether to fail, declared once. A board's [[fault]]
// names one of these, `dxesim faults` walks the ones a boot reaches, and a model consults a point
// by its catalogue index: `FaultPoint("spi.Cycle")` is resolved while compiling, so a misspelt
// point fails to build.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct FaultPointInfo {
  std::string_view name;  // "channel.Op"
  std::string_view what;  // what fails when the point fires
  bool hardware = false;  // a hardware step rather than a firmware call
};

// A point's index in the catalogue.
using FaultPointId = uint16_t;
inline constexpr FaultPointId kNoFaultPoint = UINT16_MAX;

namespace fault_points {

inline constexpr std::string_view kFirmwareCall = "the call fails before its work";

// Firmware calls: every member that can fail on valid arguments. The status each answers is the
// model's (EFI_OUT_OF_RESOURCES for allocations, EFI_NOT_FOUND for lookups, ...).
inline constexpr FaultPointInfo kPoints[] = {
    {"boot.AllocatePages", kFirmwareCall},
    {"boot.AllocatePool", kFirmwareCall},
    {"boot.GetMemoryMap", kFirmwareCall},
    {"boot.CreateEvent", kFirmwareCall},
    {"boot.CreateEventEx", kFirmwareCall},
    {"boot.InstallProtocolInterface", kFirmwareCall},
    {"boot.ReinstallProtocolInterface", kFirmwareCall},
    {"boot.UninstallProtocolInterface", kFirmwareCall},
    {"boot.HandleProtocol", kFirmwareCall},
    {"boot.RegisterProtocolNotify", kFirmwareCall},
    {"boot.LocateHandle", kFirmwareCall},
    {"boot.LocateDevicePath", kFirmwareCall},
    {"boot.InstallConfigurationTable", kFirmwareCall},
    {"boot.UnloadImage", kFirmwareCall},
    {"boot.ExitBootServices", kFirmwareCall},
    {"boot.GetNextMonotonicCount", kFirmwareCall},
    {"boot.SetWatchdogTimer", kFirmwareCall},
    {"boot.OpenProtocol", kFirmwareCall},
    {"boot.OpenProtocolInformation", kFirmwareCall},
    {"boot.ProtocolsPerHandle", kFirmwareCall},
    {"boot.LocateHandleBuffer", kFirmwareCall},
    {"boot.LocateProtocol", kFirmwareCall},
    {"boot.InstallMultipleProtocolInterfaces", kFirmwareCall},
    {"boot.UninstallMultipleProtocolInterfaces", kFirmwareCall},
    {"runtime.SetVirtualAddressMap", kFirmwareCall},
    {"runtime.ConvertPointer", kFirmwareCall},
    {"dxe.AddMemorySpace", kFirmwareCall},
    {"dxe.AllocateMemorySpace", kFirmwareCall},
    {"dxe.FreeMemorySpace", kFirmwareCall},
    {"dxe.RemoveMemorySpace", kFirmwareCall},
    {"dxe.GetMemorySpaceDescriptor", kFirmwareCall},
    {"dxe.SetMemorySpaceAttributes", kFirmwareCall},
    {"dxe.SetMemorySpaceCapabilities", kFirmwareCall},
    {"dxe.GetMemorySpaceMap", kFirmwareCall},
    {"dxe.AddIoSpace", kFirmwareCall},
    {"dxe.AllocateIoSpace", kFirmwareCall},
    {"dxe.FreeIoSpace", kFirmwareCall},
    {"dxe.RemoveIoSpace", kFirmwareCall},
    {"dxe.GetIoSpaceDescriptor", kFirmwareCall},
    {"dxe.GetIoSpaceMap", kFirmwareCall},
    {"dxe.Dispatch", kFirmwareCall},
    {"dxe.Schedule", kFirmwareCall},
    {"dxe.Trust", kFirmwareCall},
    {"dxe.ProcessFirmwareVolume", kFirmwareCall},
    {"pcd.SetSku", kFirmwareCall},
    {"pcd.Get8", kFirmwareCall},
    {"pcd.Get16", kFirmwareCall},
    {"pcd.Get32", kFirmwareCall},
    {"pcd.Get64", kFirmwareCall},
    {"pcd.GetPtr", kFirmwareCall},
    {"pcd.GetBool", kFirmwareCall},
    {"pcd.GetSize", kFirmwareCall},
    {"pcd.Get8Ex", kFirmwareCall},
    {"pcd.Get16Ex", kFirmwareCall},
    {"pcd.Get32Ex", kFirmwareCall},
    {"pcd.Get64Ex", kFirmwareCall},
    {"pcd.GetPtrEx", kFirmwareCall},
    {"pcd.GetBoolEx", kFirmwareCall},
    {"pcd.GetSizeEx", kFirmwareCall},
    {"pcd.Set8", kFirmwareCall},
    {"pcd.Set16", kFirmwareCall},
    {"pcd.Set32", kFirmwareCall},
    {"pcd.Set64", kFirmwareCall},
    {"pcd.SetPtr", kFirmwareCall},
    {"pcd.SetBool", kFirmwareCall},
    {"pcd.Set8Ex", kFirmwareCall},
    {"pcd.Set16Ex", kFirmwareCall},
    {"pcd.Set32Ex", kFirmwareCall},
    {"pcd.Set64Ex", kFirmwareCall},
    {"pcd.SetPtrEx", kFirmwareCall},
    {"pcd.SetBoolEx", kFirmwareCall},
    {"pcd.CallbackOnSet", kFirmwareCall},
    {"pcd.CancelCallback", kFirmwareCall},
    {"pcd.GetNextToken", kFirmwareCall},
    {"pcd.GetNextTokenSpace", kFirmwareCall},
    {"hii.NewString", kFirmwareCall},
    {"hii.GetString", kFirmwareCall},
    {"hii.SetString", kFirmwareCall},
    {"hii.GetLanguages", kFirmwareCall},
    {"hii.GetSecondaryLanguages", kFirmwareCall},
    {"hii.NewPackageList", kFirmwareCall},
    {"hii.RemovePackageList", kFirmwareCall},
    {"hii.UpdatePackageList", kFirmwareCall},
    {"hii.ListPackageLists", kFirmwareCall},
    {"hii.ExportPackageLists", kFirmwareCall},
    {"hii.RegisterPackageNotify", kFirmwareCall},
    {"hii.UnregisterPackageNotify", kFirmwareCall},
    {"hii.FindKeyboardLayouts", kFirmwareCall},
    {"hii.GetKeyboardLayout", kFirmwareCall},
    {"hii.SetKeyboardLayout", kFirmwareCall},
    {"hii.GetPackageListHandle", kFirmwareCall},
    {"hii.ExtractConfig", kFirmwareCall},
    {"hii.ExportConfig", kFirmwareCall},
    {"hii.RouteConfig", kFirmwareCall},
    {"hii.BlockToConfig", kFirmwareCall},
    {"hii.ConfigToBlock", kFirmwareCall},
    {"hii.GetAltConfig", kFirmwareCall},
    {"hii.StringToImage", kFirmwareCall},
    {"hii.StringIdToImage", kFirmwareCall},
    {"hii.GetGlyph", kFirmwareCall},
    {"hii.GetFontInfo", kFirmwareCall},
    {"hii.NewImage", kFirmwareCall},
    {"hii.GetImage", kFirmwareCall},
    {"hii.SetImage", kFirmwareCall},
    {"hii.DrawImage", kFirmwareCall},
    {"hii.DrawImageId", kFirmwareCall},
    {"smm.InSmm", kFirmwareCall},
    {"smm.GetSmstLocation", kFirmwareCall},
    {"smm.SmmAllocatePool", kFirmwareCall},
    {"smm.SmmFreePool", kFirmwareCall},
    {"smm.SmmStartupThisAp", kFirmwareCall},
    {"smm.SmmInstallProtocolInterface", kFirmwareCall},
    {"smm.SmmUninstallProtocolInterface", kFirmwareCall},
    {"smm.SmmHandleProtocol", kFirmwareCall},
    {"smm.SmmRegisterProtocolNotify", kFirmwareCall},
    {"smm.SmmLocateProtocol", kFirmwareCall},
    {"smmcomm.Communicate", kFirmwareCall},
    {"registry.GetRevision", kFirmwareCall},
    {"registry.GetRegisteredCount", kFirmwareCall},
    {"registry.RegisterPointer", kFirmwareCall},
    {"registry.UnregisterPointer", kFirmwareCall},
    {"board.BoardGetEdidOverride", "the board EDID source answers EFI_NOT_FOUND"},
    // Hardware steps.
    {"spi.Cycle", "the software-sequenced cycle ends with FCERR", true},
    {"spi.CycleAel", "the cycle ends with AEL (access error) and CDS", true},
    {"spi.ScipStuck", "the cycle never ends: SCIP stays set from this cycle on", true},
    {"spi.DescriptorDword", "this FDOD read returns all ones", true},
    {"spiflash.IdByte", "this JEDEC ID byte of the SPI part reads inverted", true},
    {"parallelflash.IdByte", "this ID byte of the parallel part reads inverted", true},
    {"pmtimer.Stopped", "the PM timer stops at this read of PM1_TMR and holds its value", true},
    {"pmtimer.Backwards", "the PM timer jumps back 0x100000 ticks at this read, then runs on", true},
    {"pmtimer.Alternating", "from this read on PM1_TMR alternates between two values", true},
    {"lpc.AcpiDecode", "the LPC bridge stops decoding the ACPI range at this read: the port floats", true},
};


}  // namespace fault_points

inline constexpr size_t kFaultPointCount = std::size(fault_points::kPoints);

constexpr FaultPointId FaultPointIdOf(std::string_view name) {
  for (size_t i = 0; i < kFaultPointCount; ++i)
    if (fault_points::kPoints[i].name == name) return static_cast<FaultPointId>(i);
  return kNoFaultPoint;
}

// The point "channel.op", without joining the two.
constexpr FaultPointId FaultPointIdOf(std::string_view channel, std::string_view op) {
  for (size_t i = 0; i < kFaultPointCount; ++i) {
    const std::string_view name = fault_points::kPoints[i].name;
    if (name.size() == channel.size() + 1 + op.size() && name.starts_with(channel) && name[channel.size()] == '.' &&
        name.ends_with(op))
      return static_cast<FaultPointId>(i);
  }
  return kNoFaultPoint;
}

// A point named in the code: not in the catalogue is a compile error.
consteval FaultPointId FaultPoint(std::string_view name) {
  const FaultPointId id = FaultPointIdOf(name);
  if (id == kNoFaultPoint) throw "fault point missing from the catalogue";
  return id;
}

// A member of a service channel ("boot", "pcd") named by a literal at its call site, with its
// fault point found while compiling: kNoFaultPoint for a member that cannot fail.
template <const std::string_view &Channel>
struct ServiceOp {
  template <size_t N>
  consteval ServiceOp(const char (&op)[N]) : name(op, N - 1), point(FaultPointIdOf(Channel, name)) {}
  std::string_view name;
  FaultPointId point;
};

std::span<const FaultPointInfo> FaultPointCatalogue();
const FaultPointInfo *FindFaultPoint(std::string_view name);
// A point named at run time ("boot." + a service's name); kNoFaultPoint when the catalogue lacks it.
FaultPointId FindFaultPointId(std::string_view channel, std::string_view op);
// "boot.AllocatePool, boot.AllocatePages, ...": for messages that list what is known.
std::string FaultPointNames();

}  // namespace sim
