/*
 * Fills an EFI_RUNTIME_SERVICES table with static functions, since a plain function pointer cannot
 * carry an object; each finds the one live model through g_runtime. SetVirtualAddressMap and
 * ConvertPointer go on to the handler the model holds when one is set. Every other member ends in
 * NotModelled, which traces the call, checks the TPL and gives EFI_UNSUPPORTED. The constructor
 * fills the table, sums its CRC and publishes g_runtime last, so the model must exist before a
 * member is called and outlive the last call.
 */
#include "Firmware/RuntimeServices.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "Firmware/BootServices.h"
#include "Firmware/BootServicesImpl.h"

namespace sim {

namespace {
RuntimeServicesModel *g_runtime = nullptr;
}

struct RuntimeServicesModel::Thunks {
  static RuntimeServicesModel &M() { return *g_runtime; }

  // Opens the trace record itself, so a thunk that hands over to it must not have made a TraceCall
  // of its own, or the call would be recorded twice. No fault point is consulted on this path.
  static EFI_STATUS NotModelled(const char *op, std::vector<TraceField> fields = {}) {
    RuntimeServicesModel &m = M();
    TraceCall call(m.ctx_.trace, "runtime", op, std::move(fields));
    m.CheckTpl(op);
    m.ctx_.Diagnose("unimplemented-member", fmt::format("runtime service {} is not modelled", op));
    return call.Status(EFI_UNSUPPORTED);
  }

  static EFI_STATUS EFIAPI GetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return NotModelled("GetTime"); }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *) { return NotModelled("SetTime"); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return NotModelled("GetWakeupTime"); }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return NotModelled("SetWakeupTime"); }

  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                                EFI_MEMORY_DESCRIPTOR *VirtualMap) {
    RuntimeServicesModel &m = M();
    std::vector<TraceField> fields{{"map_size", uint64_t{MemoryMapSize}},
                                   {"descriptor_size", uint64_t{DescriptorSize}},
                                   {"descriptor_version", uint64_t{DescriptorVersion}}};
    // Tested at each call because the handler can be set or cleared after the table is built. The
    // fields are moved away only on this return, so they are still whole for the TraceCall below.
    if (!m.set_virtual_address_map_) return NotModelled("SetVirtualAddressMap", std::move(fields));
    TraceCall call(m.ctx_.trace, "runtime", "SetVirtualAddressMap", std::move(fields));
    // An injected fault answers before the handler runs, so the map passed in is not looked at.
    if (m.ctx_.faults.ShouldFail(FaultPoint("runtime.SetVirtualAddressMap"))) {
      call.Set("fault", std::string("injected"));
      return call.Status(EFI_UNSUPPORTED);
    }
    return call.Status(m.set_virtual_address_map_(MemoryMapSize, DescriptorSize, DescriptorVersion, VirtualMap));
  }

  static EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID **Address) {
    RuntimeServicesModel &m = M();
    std::vector<TraceField> fields{{"debug_disposition", uint64_t{DebugDisposition}}};
    if (!m.convert_pointer_) return NotModelled("ConvertPointer", std::move(fields));
    TraceCall call(m.ctx_.trace, "runtime", "ConvertPointer", std::move(fields));
    // As the handler is not reached, *Address stays as the caller passed it.
    if (m.ctx_.faults.ShouldFail(FaultPoint("runtime.ConvertPointer"))) {
      call.Set("fault", std::string("injected"));
      return call.Status(EFI_NOT_FOUND);
    }
    return call.Status(m.convert_pointer_(DebugDisposition, Address));
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16 *, EFI_GUID *VendorGuid, UINT32 *, UINTN *, VOID *) {
    // The vendor GUID is the one argument traced, and it is tested for NULL before it is named.
    return NotModelled("GetVariable", {{"vendor", VendorGuid == nullptr ? "NULL" : GuidName(*VendorGuid)}});
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) {
    return NotModelled("GetNextVariableName");
  }
  static EFI_STATUS EFIAPI SetVariable(CHAR16 *, EFI_GUID *VendorGuid, UINT32, UINTN, VOID *) {
    return NotModelled("SetVariable", {{"vendor", VendorGuid == nullptr ? "NULL" : GuidName(*VendorGuid)}});
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) { return NotModelled("GetNextHighMonotonicCount"); }
  // The service returns VOID, so the status from NotModelled is dropped and control goes back to
  // the caller with nothing reset.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID *) {
    NotModelled("ResetSystem", {{"reset_type", uint64_t{static_cast<uint64_t>(ResetType)}},
                                {"reset_status", uint64_t{ResetStatus}}});
  }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    return NotModelled("UpdateCapsule");
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return NotModelled("QueryCapsuleCapabilities");
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
    return NotModelled("QueryVariableInfo");
  }
};

RuntimeServicesModel::RuntimeServicesModel(Context &ctx, BootServicesModel &boot) : ctx_(ctx), boot_(boot) {
  // Thrown before anything is allocated or published. A constructor that throws does not run its
  // destructor, so the g_runtime of the model that already exists is left in place.
  if (g_runtime != nullptr) throw std::logic_error("only one runtime-services model may exist at a time");
  table_ = static_cast<EFI_RUNTIME_SERVICES *>(boot.PlatformAllocate(sizeof(EFI_RUNTIME_SERVICES), EfiRuntimeServicesData));
  table_->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  table_->Hdr.Revision = boot.SystemTable()->Hdr.Revision;
  table_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  table_->GetTime = Thunks::GetTime;
  table_->SetTime = Thunks::SetTime;
  table_->GetWakeupTime = Thunks::GetWakeupTime;
  table_->SetWakeupTime = Thunks::SetWakeupTime;
  table_->SetVirtualAddressMap = Thunks::SetVirtualAddressMap;
  table_->ConvertPointer = Thunks::ConvertPointer;
  table_->GetVariable = Thunks::GetVariable;
  table_->GetNextVariableName = Thunks::GetNextVariableName;
  table_->SetVariable = Thunks::SetVariable;
  table_->GetNextHighMonotonicCount = Thunks::GetNextHighMonotonicCount;
  table_->ResetSystem = Thunks::ResetSystem;
  table_->UpdateCapsule = Thunks::UpdateCapsule;
  table_->QueryCapsuleCapabilities = Thunks::QueryCapsuleCapabilities;
  table_->QueryVariableInfo = Thunks::QueryVariableInfo;
  // Has to follow the last member assignment: HeaderSize covers the whole table, so the function
  // pointers are part of the sum.
  UpdateCrc();
  g_runtime = this;
}

RuntimeServicesModel::~RuntimeServicesModel() { g_runtime = nullptr; }

// Replacing the handler leaves the table as it is, because its member still points at the thunk,
// so the header CRC stays valid.
void RuntimeServicesModel::SetSetVirtualAddressMapHandler(SetVirtualAddressMapHandler handler) {
  set_virtual_address_map_ = std::move(handler);
}

void RuntimeServicesModel::SetConvertPointerHandler(ConvertPointerHandler handler) {
  convert_pointer_ = std::move(handler);
}

void RuntimeServicesModel::CheckTpl(const char *op) {
  // Variable and time services, while boot services last, run at TPL_CALLBACK or below.
  static constexpr std::string_view kLimited[] = {"GetTime",     "SetTime",          "GetWakeupTime",
                                                  "SetWakeupTime", "GetVariable",    "GetNextVariableName",
                                                  "SetVariable", "QueryVariableInfo"};
  // With TPL_CALLBACK at 8, GetTime called at TPL_NOTIFY (16) goes on to the diagnostic, while a
  // call at 8 or below returns here.
  if (boot_.BootServicesExited() || boot_.CurrentTpl() <= TPL_CALLBACK) return;
  // Matched by text, so the names in kLimited have to equal the op strings the thunks pass to
  // NotModelled. ResetSystem, for one, is not listed and returns here at any TPL.
  if (std::find(std::begin(kLimited), std::end(kLimited), op) == std::end(kLimited)) return;
  ctx_.Diagnose("tpl-restriction",
                fmt::format("{} called at TPL {}; allowed up to {}", op, boot_.CurrentTpl(), TPL_CALLBACK));
}

void RuntimeServicesModel::UpdateCrc() {
  // The CRC field lies inside the summed range, so it must be zero while the sum runs; otherwise a
  // second call would sum the old checksum too.
  table_->Hdr.CRC32 = 0;
  table_->Hdr.CRC32 = Crc32(table_, table_->Hdr.HeaderSize);
}

}  // namespace sim
