/*
 * Simulates SMM for a driver: a system table (SMST) placed in a block of SMRAM cut from low
 * memory, with a protocol database of its own behind it. The driver reaches the table through
 * GetSmstLocation, and its calls land in static members that find the model through Impl::current.
 * The implemented members gather trace fields, consult their fault point, check arguments, act and
 * record the status. An install adds an interface to a handle and then runs the platform's
 * notifies before the driver's. Root SMI handlers are held apart from this database and are run by
 * DispatchSmi.
 */
#include "Firmware/Smm.h"
#include "Firmware/RecordStore.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "Firmware/GuidNames.h"
#include "Firmware/Crc32.h"
#include "Firmware/LowMemory.h"
#include "Firmware/SmramPool.h"
#include "Trace/TraceAddress.h"
#include "Trace/StatusNames.h"
#include "Guids.h"
#include "DriverLink/GuestCall.h"

namespace sim {

namespace {

// Major revision in the upper 16 bits, minor in the lower: 0x10000 | 0x46 gives 0x10046.
constexpr uint32_t kSmstRevision = (1u << 16) | 70u;

// The address of this record is the EFI_HANDLE the driver holds. It is marked dead when its last
// interface goes but stays in the store, so a stale handle can still be recognised and named in
// the trace.
struct SmmHandle {
  uint64_t number = 0;
  bool alive = true;
  // Holds at most one entry for a GUID, since Install refuses a second one on the same handle.
  // Lookups take the first match, so they depend on this.
  std::vector<std::pair<EFI_GUID, void *>> interfaces;
};

// The address of this record is the registration key given to the driver. Cancelling clears alive
// and leaves the record in place, because RunNotifies may be holding a pointer to it.
struct SmmNotify {
  uint64_t number = 0;
  EFI_GUID guid{};
  EFI_SMM_NOTIFY_FN fn = nullptr;
  bool alive = true;
  std::deque<std::pair<void *, EFI_HANDLE>> pending;  // installs not yet returned by SmmLocateProtocol
};

// Has no key and no alive flag: once added, it stays for the life of the model.
struct PlatformNotify {
  EFI_GUID guid{};
  std::string name;
  std::function<void()> fn;
};

// The name is handed back by DispatchSmi, so its caller can tell which handler took the SMI.
struct RootHandler {
  EFI_GUID type{};
  std::string name;
  SmiHandlerFn fn;
};

uint64_t Addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

struct SmmModel::Impl {
  Impl(Context &c, BootServicesModel &b, LowMemory &m, const SmmConfig &cfg)
      : ctx(c), boot(b), memory(m), config(cfg) {}

  // Set at the end of the SmmModel constructor and cleared by its destructor. The static members
  // use it without a test, so none may be called outside that span.
  static Impl *current;

  Context &ctx;
  BootServicesModel &boot;
  LowMemory &memory;
  const SmmConfig &config;  // the SMM board's, which outlives the model

  uint64_t smram_base = 0;
  // Whole pages, so it can be larger than the configured smram_size.
  uint64_t smram_size = 0;
  // The one source of SMRAM blocks: the SMST and its satellites, the platform's interfaces and the
  // driver's pool all come from here.
  SmramPool pool;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  EFI_SMM_BASE2_PROTOCOL *base2 = nullptr;
  bool base2_installed = false;

  // Both stores hand out record addresses as handles and keys, so a record must not move when
  // others are added. Nothing here removes a record, which is why size() + 1 serves as the next
  // number: the first is 1, the second 2.
  RecordStore<SmmHandle, 16> handles;
  RecordStore<SmmNotify, 16> notifies;
  // Counts the driver's notifies; the platform's own are not included.
  uint64_t notify_runs = 0;
  // A count and not a flag, because a notify can install a protocol and so start further notifies.
  // The depth then goes 1, 2, 1, 0, where a flag would already be cleared when the inner one
  // returned.
  unsigned smm_code_depth = 0;  // SMM notifies running
  std::vector<PlatformNotify> platform_notifies;
  std::vector<RootHandler> root_handlers;

  // --- helpers ---
  // A pointer field of an SMM member's record, symbolized only when the record is kept.
  TraceField Address(std::string_view op, TraceFieldName name, const void *p) const {
    return AddressFieldFor(ctx.trace, "smm", op, std::move(name), p);
  }
  const TraceRecord &Rec(std::string_view op, std::vector<TraceField> fields) {
    return ctx.trace.Record("smm", op, std::move(fields));
  }
  bool Kept(std::string_view op) const { return ctx.trace.Wants("smm", op); }
  // Common exit of the members: adds the status to the fields, records them and returns the same
  // status. The "fault" field tells an injected failure from a real one that has the same status
  // code.
  EFI_STATUS Done(std::string_view op, std::vector<TraceField> fields, EFI_STATUS status, bool injected = false) {
    if (!Kept(op)) {
      // Unkept takes the place of the record, so the call is still accounted for in the trace.
      ctx.trace.Unkept();
      return status;
    }
    if (injected) fields.push_back({"fault", std::string("injected")});
    fields.push_back({"status", static_cast<uint64_t>(status)});
    Rec(op, std::move(fields));
    return status;
  }
  // Records neither arguments nor a fault point, and the caller's output parameters stay
  // unwritten.
  EFI_STATUS Unsupported(std::string_view op) {
    ctx.Diagnose("smm-unimplemented", fmt::format("SMST member {} is not implemented by the model", op));
    return Done(op, {}, EFI_UNSUPPORTED);
  }
  // A handle or registration the driver passes is one of the stores' records, or nothing.
  SmmHandle *LookupHandle(EFI_HANDLE h) {
    SmmHandle *rec = handles.Find(h);
    // A dead handle is treated like an unknown one, so a stale EFI_HANDLE cannot be used to add
    // interfaces to it again.
    return rec != nullptr && rec->alive ? rec : nullptr;
  }
  SmmNotify *LookupNotify(const void *registration) {
    SmmNotify *n = notifies.Find(registration);
    return n != nullptr && n->alive ? n : nullptr;
  }
  // Goes to the store directly and not through LookupHandle, so a dead handle still shows its
  // number, such as "smm#3", and only a foreign pointer becomes "unknown".
  std::string HandleText(EFI_HANDLE h) {
    if (h == nullptr) return "NULL";
    const SmmHandle *rec = handles.Find(h);
    return rec != nullptr ? fmt::format("smm#{}", rec->number) : "unknown";
  }

  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *iface);
  void RunNotifies(const EFI_GUID &guid, void *iface, EFI_HANDLE handle);

  // --- driver-facing members ---
  static EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);

  // The members that go to Unsupported give their SMST slots a real function. The table is zeroed
  // when built, so a slot left out would be a NULL pointer for the driver to call.
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *, CONST EFI_GUID *, VOID *,
                                                        UINTN) {
    return current->Unsupported("SmmInstallConfigurationTable");
  }
  static EFI_STATUS EFIAPI SmmMemRead(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
    return current->Unsupported("SmmIo.Mem.Read");
  }
  static EFI_STATUS EFIAPI SmmMemWrite(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
    return current->Unsupported("SmmIo.Mem.Write");
  }
  static EFI_STATUS EFIAPI SmmIoRead(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
    return current->Unsupported("SmmIo.Io.Read");
  }
  static EFI_STATUS EFIAPI SmmIoWrite(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
    return current->Unsupported("SmmIo.Io.Write");
  }
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
    return current->Unsupported("SmmAllocatePages");
  }
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return current->Unsupported("SmmFreePages"); }
  static EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments);
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration);
  static EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE, EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *) {
    return current->Unsupported("SmmLocateHandle");
  }
  static EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI SmiManage(CONST EFI_GUID *, CONST VOID *, VOID *, UINTN *) {
    return current->Unsupported("SmiManage");
  }
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, CONST EFI_GUID *, EFI_HANDLE *) {
    return current->Unsupported("SmiHandlerRegister");
  }
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE) { return current->Unsupported("SmiHandlerUnRegister"); }
};

SmmModel::Impl *SmmModel::Impl::current = nullptr;

// ---------------------------------------------------------------------------------------------
// EFI_SMM_BASE2_PROTOCOL

EFI_STATUS EFIAPI SmmModel::Impl::InSmm(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  // The answer is the board's fixed in_smm setting and does not follow smm_code_depth, so it is
  // the same inside and outside a notify.
  Impl &m = *current;
  // The fields are made only for a record that is kept.
  const bool kept = m.Kept("InSmm");
  std::vector<TraceField> f;
  if (kept) f.push_back(AddressField("InSmram", InSmram));
  (void)This;
  // The fault point comes before the argument check, here and in the other members, so an injected
  // failure wins over a real one. *InSmram is not written in that case.
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.InSmm"))) return m.Done("InSmm", std::move(f), EFI_INVALID_PARAMETER, true);
  if (InSmram == nullptr) return m.Done("InSmm", std::move(f), EFI_INVALID_PARAMETER);
  *InSmram = m.config.in_smm ? TRUE : FALSE;
  if (kept) f.push_back({"answer", static_cast<uint64_t>(*InSmram)});
  return m.Done("InSmm", std::move(f), EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmModel::Impl::GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  Impl &m = *current;
  (void)This;
  std::vector<TraceField> f;
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.GetSmstLocation")))
    return m.Done("GetSmstLocation", std::move(f), EFI_UNSUPPORTED, true);
  // Tested before in_smm, so a NULL Smst gives EFI_INVALID_PARAMETER even on a board whose driver
  // runs outside SMM. On every failure *Smst is left as it was.
  if (Smst == nullptr) return m.Done("GetSmstLocation", std::move(f), EFI_INVALID_PARAMETER);
  // The SMST is reachable only from code that runs in SMRAM.
  if (!m.config.in_smm) return m.Done("GetSmstLocation", std::move(f), EFI_UNSUPPORTED);
  *Smst = m.smst;
  if (m.Kept("GetSmstLocation")) f.push_back({"Smst", Addr(m.smst)});
  return m.Done("GetSmstLocation", std::move(f), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// SMST members

EFI_STATUS EFIAPI SmmModel::Impl::SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Impl &m = *current;
  std::vector<TraceField> f{{"PoolType", static_cast<uint64_t>(PoolType)}, {"Size", static_cast<uint64_t>(Size)}};
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmAllocatePool")))
    return m.Done("SmmAllocatePool", std::move(f), EFI_OUT_OF_RESOURCES, true);
  if (Buffer == nullptr) return m.Done("SmmAllocatePool", std::move(f), EFI_INVALID_PARAMETER);
  // SMRAM pool comes in the two runtime types only.
  if (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData)
    return m.Done("SmmAllocatePool", std::move(f), EFI_INVALID_PARAMETER);
  // An empty result means the pool cannot serve the request. *Buffer is written only after a
  // successful allocation, so a failed call leaves the caller's pointer unchanged.
  auto address = m.pool.Allocate(Size);
  if (!address) return m.Done("SmmAllocatePool", std::move(f), EFI_OUT_OF_RESOURCES);
  // Fresh SMRAM pool is not zero: a fixed pattern keeps runs identical.
  std::memset(LowMemory::Host(*address), 0xAF, Size);
  *Buffer = LowMemory::Host(*address);
  f.push_back({"Buffer", *address});
  return m.Done("SmmAllocatePool", std::move(f), EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmModel::Impl::SmmFreePool(VOID *Buffer) {
  Impl &m = *current;
  std::vector<TraceField> f{m.Address("SmmFreePool", "Buffer", Buffer)};
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmFreePool")))
    return m.Done("SmmFreePool", std::move(f), EFI_INVALID_PARAMETER, true);
  // The pool knows blocks by address, so this relies on Host giving a pointer with the same
  // numeric value that Allocate returned. NULL is sorted out before the pool is asked, and gets
  // the same diagnostic as an unknown block.
  if (Buffer == nullptr || !m.pool.Free(Addr(Buffer))) {
    m.ctx.Diagnose("smram-free-unknown",
                   fmt::format("SmmFreePool of {}, which is no SMRAM pool block", AddressText(Buffer)));
    return m.Done("SmmFreePool", std::move(f), EFI_INVALID_PARAMETER);
  }
  return m.Done("SmmFreePool", std::move(f), EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmModel::Impl::SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments) {
  Impl &m = *current;
  (void)Procedure;
  (void)ProcArguments;
  std::vector<TraceField> f{{"CpuNumber", static_cast<uint64_t>(CpuNumber)}};
  // The injected and the regular answer are the same status here, so only the "fault" field
  // separates them in the trace.
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmStartupThisAp")))
    return m.Done("SmmStartupThisAp", std::move(f), EFI_INVALID_PARAMETER, true);
  // One processor: there is no other CPU to start, and the current one cannot be the target.
  return m.Done("SmmStartupThisAp", std::move(f), EFI_INVALID_PARAMETER);
}

// Runs after the interface is in the database, so a notify can locate what it is told about.
// Installs made inside a notify come back into this function before the outer loop goes on.
void SmmModel::Impl::RunNotifies(const EFI_GUID &guid, void *iface, EFI_HANDLE handle) {
  // Registrations made by a notify while it runs see only later installs.
  std::vector<SmmNotify *> targets;
  for (auto &n : notifies)
    if (n.alive && GuidEquals(n.guid, guid)) targets.push_back(&n);
  // Every target is queued before any notify runs, which keeps each queue in install order under
  // nesting. Say registrations A and B wait for one GUID, X is installed, and A's notify installs
  // Y: B then has X, Y queued. B is first called for Y and locates X, then called for X and
  // locates Y, so neither is lost.
  for (SmmNotify *n : targets) n->pending.emplace_back(iface, handle);
  // The platform's own SMM modules registered first.
  for (size_t i = 0; i < platform_notifies.size(); ++i) {
    if (!GuidEquals(platform_notifies[i].guid, guid)) continue;
    // Raised around the platform's function too, so SmmCodeRunning is true while it runs.
    ++smm_code_depth;
    platform_notifies[i].fn();
    --smm_code_depth;
    if (ctx.trace.Wants(event::kSmmNotify))
      ctx.trace.Record(event::kSmmNotify, {{"protocol", GuidName(guid)}, {"handler", platform_notifies[i].name}});
    else
      ctx.trace.Unkept();
  }
  for (SmmNotify *n : targets) {
    // An earlier notify in this same round may have cancelled this registration; its function must
    // then not be called any more.
    if (!n->alive) continue;
    ++notify_runs;
    EFI_STATUS status;
    {
      // The inner block closes the span before the event below is recorded. The span's name is
      // formatted only when tracing is enabled.
      SpanScope span(ctx.trace, ctx.trace.Enabled() ? fmt::format("smm-notify {}", GuidName(guid)) : std::string(),
                     "notify");
      ++smm_code_depth;
      guest::Call(reinterpret_cast<const void *>(n->fn), [&] { status = n->fn(&n->guid, iface, handle); });
      --smm_code_depth;
    }
    // The status the notify returned is only recorded. A failing notify neither stops the ones
    // after it nor makes the install fail.
    if (ctx.trace.Wants(event::kSmmNotify))
      ctx.trace.Record(
          event::kSmmNotify,
          {{"protocol", GuidName(guid)}, {"registration", n->number}, {"status", static_cast<uint64_t>(status)}});
    else
      ctx.trace.Unkept();
  }
}

// With *handle NULL a new handle is made and written back; otherwise the interface joins the given
// handle, which must be live. Handle and GUID are checked here because the callers pass them on
// unchecked. A NULL iface is accepted.
EFI_STATUS SmmModel::Impl::Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  SmmHandle *rec = nullptr;
  if (*handle != nullptr) {
    rec = LookupHandle(*handle);
    if (rec == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &[g, i] : rec->interfaces)
      if (GuidEquals(g, *guid)) return EFI_INVALID_PARAMETER;  // already on this handle
  } else {
    // *handle is filled in before the notifies run, since they are given that value.
    rec = &handles.emplace_back(SmmHandle{handles.size() + 1, true, {}});
    *handle = rec;
  }
  rec->interfaces.emplace_back(*guid, iface);
  // Success is already settled at this point: even if a notify uninstalls the interface again, the
  // caller gets EFI_SUCCESS.
  RunNotifies(*guid, iface, *handle);
  return EFI_SUCCESS;
}

// Removes one interface and runs no notifies. Queued entries that name it stay in the
// registrations' pending lists and are dropped later by SmmLocateProtocol.
EFI_STATUS SmmModel::Impl::Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *iface) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  SmmHandle *rec = LookupHandle(handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = rec->interfaces.begin(); it != rec->interfaces.end(); ++it) {
    // Both the GUID and the pointer must match. The right GUID with another interface pointer ends
    // in EFI_NOT_FOUND and leaves the handle unchanged.
    if (!GuidEquals(it->first, *guid) || it->second != iface) continue;
    // Erasing invalidates the iterator, so the loop must be left right after this.
    rec->interfaces.erase(it);
    // A handle lives as long as it has an interface. After its last one is gone, LookupHandle
    // refuses it and the driver has to start a new handle.
    if (rec->interfaces.empty()) rec->alive = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmmModel::Impl::SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  Impl &m = *current;
  // The handle is put into text before the install, so a new one shows as "NULL" here; its real
  // name follows in the NewHandle field, for example Handle "NULL" with NewHandle "smm#3".
  std::vector<TraceField> f{{"Handle", Handle == nullptr ? std::string("NULL") : m.HandleText(*Handle)},
                            {"Protocol", GuidFieldValue(Protocol)},
                            m.Address("SmmInstallProtocolInterface", "Interface", Interface)};
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmInstallProtocolInterface")))
    return m.Done("SmmInstallProtocolInterface", std::move(f), EFI_OUT_OF_RESOURCES, true);
  if (InterfaceType != EFI_NATIVE_INTERFACE)
    return m.Done("SmmInstallProtocolInterface", std::move(f), EFI_INVALID_PARAMETER);
  // Recorded before the install, whose notifies record their own calls; completed afterwards.
  const uint64_t seq = m.Rec("SmmInstallProtocolInterface", f).seq;
  // Runs driver code through the notifies, which may call back into any SMST member before this
  // returns. Their records therefore land after this call's own.
  const EFI_STATUS status = m.Install(Handle, Protocol, Interface);
  // Found again by sequence number, since more records may have been added since. With no record
  // to amend, the status is still returned.
  if (TraceRecord *r = m.ctx.trace.Amend(seq)) {
    if (Handle != nullptr && !EFI_ERROR(status)) r->fields.push_back({"NewHandle", m.HandleText(*Handle)});
    r->fields.push_back({"status", static_cast<uint64_t>(status)});
  }
  return status;
}

EFI_STATUS EFIAPI SmmModel::Impl::SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                                VOID *Interface) {
  Impl &m = *current;
  std::vector<TraceField> f{
      {"Handle", m.HandleText(Handle)}, {"Protocol", GuidFieldValue(Protocol)},
      m.Address("SmmUninstallProtocolInterface", "Interface", Interface)};
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmUninstallProtocolInterface")))
    return m.Done("SmmUninstallProtocolInterface", std::move(f), EFI_ACCESS_DENIED, true);
  // No notify runs during an uninstall, so the status is known at once and one complete record is
  // enough, unlike for an install.
  return m.Done("SmmUninstallProtocolInterface", std::move(f), m.Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmmModel::Impl::SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  Impl &m = *current;
  std::vector<TraceField> f{{"Handle", m.HandleText(Handle)}, {"Protocol", GuidFieldValue(Protocol)}};
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmHandleProtocol")))
    return m.Done("SmmHandleProtocol", std::move(f), EFI_UNSUPPORTED, true);
  if (Protocol == nullptr || Interface == nullptr)
    return m.Done("SmmHandleProtocol", std::move(f), EFI_INVALID_PARAMETER);
  *Interface = nullptr;
  // *Interface is NULL from here on unless a match is found. An unknown or dead handle gives
  // EFI_INVALID_PARAMETER, while a live handle without the protocol gives EFI_UNSUPPORTED.
  SmmHandle *rec = m.LookupHandle(Handle);
  if (rec == nullptr) return m.Done("SmmHandleProtocol", std::move(f), EFI_INVALID_PARAMETER);
  for (const auto &[g, i] : rec->interfaces)
    if (GuidEquals(g, *Protocol)) {
      *Interface = i;
      f.push_back(m.Address("SmmHandleProtocol", "Interface", i));
      return m.Done("SmmHandleProtocol", std::move(f), EFI_SUCCESS);
    }
  return m.Done("SmmHandleProtocol", std::move(f), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmModel::Impl::SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                            VOID **Registration) {
  Impl &m = *current;
  std::vector<TraceField> f{{"Protocol", GuidFieldValue(Protocol)},
                            m.Address("SmmRegisterProtocolNotify", "Function", reinterpret_cast<const void *>(Function))};
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmRegisterProtocolNotify")))
    return m.Done("SmmRegisterProtocolNotify", std::move(f), EFI_OUT_OF_RESOURCES, true);
  // Must come first: Registration is an output when registering but an input when cancelling, and
  // both paths below dereference it.
  if (Registration == nullptr) {
    m.ctx.Diagnose("smm-notify-no-registration", "SmmRegisterProtocolNotify without a place for the registration key");
    return m.Done("SmmRegisterProtocolNotify", std::move(f), EFI_INVALID_PARAMETER);
  }
  if (Function == nullptr) {
    // Cancels the registration *Registration.
    SmmNotify *n = m.LookupNotify(*Registration);
    if (n == nullptr) return m.Done("SmmRegisterProtocolNotify", std::move(f), EFI_NOT_FOUND);
    // Takes effect at once, even when called from inside a notify, because RunNotifies tests alive
    // before each call. Cancelling the same key again gives EFI_NOT_FOUND.
    n->alive = false;
    return m.Done("SmmRegisterProtocolNotify", std::move(f), EFI_SUCCESS);
  }
  // Checked only after the cancel path, so a cancellation is accepted with a NULL GUID.
  if (Protocol == nullptr) {
    m.ctx.Diagnose("smm-notify-null-guid", "SmmRegisterProtocolNotify on a NULL protocol GUID");
    return m.Done("SmmRegisterProtocolNotify", std::move(f), EFI_INVALID_PARAMETER);
  }
  // Starts with an empty queue and calls nothing for interfaces already installed. A protocol
  // installed earlier is found by SmmLocateProtocol without a key, but not with this one.
  SmmNotify &n = m.notifies.emplace_back(SmmNotify{m.notifies.size() + 1, *Protocol, Function, true, {}});
  *Registration = &n;
  f.push_back({"registration", n.number});
  return m.Done("SmmRegisterProtocolNotify", std::move(f), EFI_SUCCESS);
}

// Works in two ways: with a Registration it takes the next unread install from that registration's
// queue, and without one it searches all live handles and changes nothing.
EFI_STATUS EFIAPI SmmModel::Impl::SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Impl &m = *current;
  std::vector<TraceField> f{{"Protocol", GuidFieldValue(Protocol)}};
  if (Registration != nullptr) {
    SmmNotify *n = m.LookupNotify(Registration);
    f.push_back({"Registration", n == nullptr ? std::string("unknown") : fmt::format("{}", n->number)});
  }
  if (m.ctx.faults.ShouldFail(FaultPoint("smm.SmmLocateProtocol"))) {
    // The output is cleared on an injected fault as well, so a caller that reads it after the
    // failure finds NULL.
    if (Interface != nullptr) *Interface = nullptr;
    return m.Done("SmmLocateProtocol", std::move(f), EFI_NOT_FOUND, true);
  }
  if (Interface == nullptr || Protocol == nullptr)
    return m.Done("SmmLocateProtocol", std::move(f), EFI_INVALID_PARAMETER);
  *Interface = nullptr;
  if (Registration != nullptr) {
    // The next install this registration has not returned yet.
    SmmNotify *n = m.LookupNotify(Registration);
    // A key used with another GUID is refused before the queue is touched, so no pending install
    // is used up.
    if (n == nullptr || !GuidEquals(n->guid, *Protocol))
      return m.Done("SmmLocateProtocol", std::move(f), EFI_NOT_FOUND);
    while (!n->pending.empty()) {
      auto [iface, handle] = n->pending.front();
      // Taken off before it is checked, so an entry that has gone stale is dropped for good. With
      // A uninstalled and B still present in the queue, one call removes both and returns B, and
      // the next gives EFI_NOT_FOUND.
      n->pending.pop_front();
      SmmHandle *rec = m.LookupHandle(handle);
      if (rec == nullptr) continue;
      // The handle being alive is not enough: this interface may have been removed while others
      // kept the handle going, or replaced by another under the same GUID.
      for (const auto &[g, i] : rec->interfaces)
        if (GuidEquals(g, *Protocol) && i == iface) {
          *Interface = iface;
          f.push_back(m.Address("SmmLocateProtocol", "Interface", iface));
          return m.Done("SmmLocateProtocol", std::move(f), EFI_SUCCESS);
        }
    }
    return m.Done("SmmLocateProtocol", std::move(f), EFI_NOT_FOUND);
  }
  // The first live handle that carries the GUID wins, so repeated calls return the same interface
  // while the database is unchanged.
  for (auto &rec : m.handles) {
    if (!rec.alive) continue;
    for (const auto &[g, i] : rec.interfaces)
      if (GuidEquals(g, *Protocol)) {
        *Interface = i;
        f.push_back(m.Address("SmmLocateProtocol", "Interface", i));
        return m.Done("SmmLocateProtocol", std::move(f), EFI_SUCCESS);
      }
  }
  return m.Done("SmmLocateProtocol", std::move(f), EFI_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// The model

SmmModel::SmmModel(Context &ctx, BootServicesModel &boot, LowMemory &memory, const SmmConfig &config)
    : impl_(std::make_unique<Impl>(ctx, boot, memory, config)) {
  // Checked before any low memory is taken, so a refused second model leaves the first and its
  // SMRAM untouched.
  if (Impl::current != nullptr) throw std::logic_error("only one SMM model may exist at a time");
  Impl &m = *impl_;
  // Rounds up to whole pages, with one page as the minimum. With 4 KiB pages, 0x1001 bytes become
  // 2 pages, and a size of 0 still becomes 1.
  const uint64_t pages = std::max<uint64_t>(1, (config.smram_size + LowMemory::kPageSize - 1) / LowMemory::kPageSize);
  // SMRAM sits at the top of low memory, as TSEG sits at the top of memory below 4 GiB.
  auto base = memory.AllocateAny(pages, EfiReservedMemoryType, ArenaUse::Reserved, LowMemory::Place::Highest);
  if (!base) throw std::runtime_error(fmt::format("low memory cannot hold 0x{:X} bytes of SMRAM", config.smram_size));
  m.smram_base = *base;
  m.smram_size = pages * LowMemory::kPageSize;
  // Low memory outside its allocations reads zero, so SMRAM starts zero-filled.
  m.pool.Reset(m.smram_base, m.smram_size);

  // The SMST and what it points at live in SMRAM.
  auto table = m.pool.Allocate(sizeof(EFI_SMM_SYSTEM_TABLE2));
  // Room for 32 CHAR16. The vendor text below has 25 characters and a terminator, which takes 52
  // of the 64 bytes; a longer text needs a larger block.
  auto vendor = m.pool.Allocate(64);
  // CpuSaveStateSize and CpuSaveState are arrays with an entry for each CPU. One slot each is
  // enough because NumberOfCpus is 1; more CPUs would need more slots.
  auto save_size = m.pool.Allocate(sizeof(UINTN));
  auto save_state = m.pool.Allocate(sizeof(VOID *));
  if (!table || !vendor || !save_size || !save_state) throw std::runtime_error("SMRAM too small for the SMST");
  auto *smst = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(LowMemory::Host(*table));
  // Members not assigned below read as zero, and the CRC over the whole structure does not depend
  // on what the memory held before.
  std::memset(smst, 0, sizeof(*smst));
  auto *vendor_text = static_cast<CHAR16 *>(LowMemory::Host(*vendor));
  const char *name = "EdidOverrideDxe simulator";
  // Widens the text one character at a time. The end test follows the store, so the terminator is
  // copied too.
  for (size_t i = 0;; ++i) {
    vendor_text[i] = static_cast<CHAR16>(name[i]);
    if (name[i] == 0) break;
  }
  *static_cast<UINTN *>(LowMemory::Host(*save_size)) = 0;
  *static_cast<VOID **>(LowMemory::Host(*save_state)) = nullptr;

  smst->Hdr.Signature = SMM_SMST_SIGNATURE;
  smst->Hdr.Revision = kSmstRevision;
  smst->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst->SmmFirmwareVendor = vendor_text;
  smst->SmmFirmwareRevision = 0x00010000;
  smst->SmmInstallConfigurationTable = Impl::SmmInstallConfigurationTable;
  smst->SmmIo.Mem.Read = Impl::SmmMemRead;
  smst->SmmIo.Mem.Write = Impl::SmmMemWrite;
  smst->SmmIo.Io.Read = Impl::SmmIoRead;
  smst->SmmIo.Io.Write = Impl::SmmIoWrite;
  smst->SmmAllocatePool = Impl::SmmAllocatePool;
  smst->SmmFreePool = Impl::SmmFreePool;
  smst->SmmAllocatePages = Impl::SmmAllocatePages;
  smst->SmmFreePages = Impl::SmmFreePages;
  smst->SmmStartupThisAp = Impl::SmmStartupThisAp;
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  smst->CpuSaveStateSize = static_cast<UINTN *>(LowMemory::Host(*save_size));
  smst->CpuSaveState = static_cast<VOID **>(LowMemory::Host(*save_state));
  smst->NumberOfTableEntries = 0;
  smst->SmmConfigurationTable = nullptr;
  smst->SmmInstallProtocolInterface = Impl::SmmInstallProtocolInterface;
  smst->SmmUninstallProtocolInterface = Impl::SmmUninstallProtocolInterface;
  smst->SmmHandleProtocol = Impl::SmmHandleProtocol;
  smst->SmmRegisterProtocolNotify = Impl::SmmRegisterProtocolNotify;
  smst->SmmLocateHandle = Impl::SmmLocateHandle;
  smst->SmmLocateProtocol = Impl::SmmLocateProtocol;
  smst->SmiManage = Impl::SmiManage;
  smst->SmiHandlerRegister = Impl::SmiHandlerRegister;
  smst->SmiHandlerUnRegister = Impl::SmiHandlerUnRegister;
  // Summed last and with its own field at zero, so that it covers every pointer set above. A later
  // change to an SMST member needs the CRC made again.
  smst->Hdr.CRC32 = 0;
  smst->Hdr.CRC32 = Crc32(smst, sizeof(*smst));
  m.smst = smst;

  // The DXE-side protocol lives in ordinary boot-services memory.
  m.base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(boot.PlatformAllocate(sizeof(EFI_SMM_BASE2_PROTOCOL)));
  m.base2->InSmm = Impl::InSmm;
  m.base2->GetSmstLocation = Impl::GetSmstLocation;
  // Current only once nothing can throw any more.
  Impl::current = impl_.get();
}

SmmModel::~SmmModel() {
  // From here on the table and the base protocol must not be called, since their functions go
  // through current.
  if (Impl::current == impl_.get()) Impl::current = nullptr;
  // SMRAM goes back to low memory zero-filled, as it was taken.
  Impl &m = *impl_;
  // Clears from the base up to the pool's high-water mark, so the work follows what was handed out
  // and not the full SMRAM size.
  std::memset(LowMemory::Host(m.smram_base), 0, m.pool.HighWater() - m.smram_base);
}

EFI_SMM_BASE2_PROTOCOL *SmmModel::Base2() { return impl_->base2; }
EFI_SMM_SYSTEM_TABLE2 *SmmModel::Smst() { return impl_->smst; }
const SmmConfig &SmmModel::Config() const { return impl_->config; }

void SmmModel::Install() {
  Impl &m = *impl_;
  // The flag is set only when the install succeeds, so after a failure a later call tries again.
  if (m.config.base2 && !m.base2_installed) {
    EFI_HANDLE handle = nullptr;
    if (!EFI_ERROR(m.boot.PlatformInstallProtocol(&handle, &gEfiSmmBase2ProtocolGuid, m.base2)))
      m.base2_installed = true;
  }
  for (const EFI_GUID &guid : m.config.protocols) {
    // An SMM protocol of another module: an opaque interface in SMRAM.
    void *iface = PlatformSmramAllocate(16);
    // Reset to NULL in each round, so each protocol gets a handle of its own. Driver notifies
    // registered before this call run from inside the loop, in the order of config.protocols.
    EFI_HANDLE handle = nullptr;
    PlatformInstallProtocol(&handle, &guid, iface);
  }
}

// Uses the same Install as the driver's member, notifies included, but consults no fault point and
// is recorded as a separate event.
EFI_STATUS SmmModel::PlatformInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *guid, void *iface) {
  Impl &m = *impl_;
  // The record takes its number either way; its fields are made only when it is kept.
  std::vector<TraceField> f;
  if (m.ctx.trace.Wants(event::kSmmInstallProtocol))
    f = {{"Protocol", GuidFieldValue(guid)}, AddressField("Interface", iface)};
  m.ctx.trace.Record(event::kSmmInstallProtocol, std::move(f));
  return m.Install(handle, guid, iface);
}

// Leaves no trace record and takes nothing from a registration's queue, so looking does not
// disturb what the driver sees. NULL can also mean an interface installed as NULL; Installed tells
// the two apart.
void *SmmModel::LocateInterface(const EFI_GUID *guid) const {
  for (auto &rec : impl_->handles) {
    if (!rec.alive) continue;
    for (const auto &[g, i] : rec.interfaces)
      if (GuidEquals(g, *guid)) return i;
  }
  return nullptr;
}

bool SmmModel::Installed(const EFI_GUID *guid) const {
  for (auto &rec : impl_->handles) {
    if (!rec.alive) continue;
    for (const auto &[g, i] : rec.interfaces)
      if (GuidEquals(g, *guid)) return true;
  }
  return false;
}

// Counts live registrations, so a cancelled one drops out although its record stays in the store.
size_t SmmModel::NotifyCount(const EFI_GUID *guid) const {
  size_t n = 0;
  for (const auto &rec : impl_->notifies)
    if (rec.alive && GuidEquals(rec.guid, *guid)) ++n;
  return n;
}

uint64_t SmmModel::NotifyRuns() const { return impl_->notify_runs; }

// Applies to installs made from now on; interfaces already present do not trigger fn. Functions
// for the same GUID run in the order they were added.
void SmmModel::AddPlatformNotify(const EFI_GUID &guid, std::string name, std::function<void()> fn) {
  impl_->platform_notifies.push_back(PlatformNotify{guid, std::move(name), std::move(fn)});
}

// Follows notifies only: DispatchSmi does not change the depth.
bool SmmModel::SmmCodeRunning() const { return impl_->smm_code_depth != 0; }
uint64_t SmmModel::SmramBase() const { return impl_->smram_base; }
uint64_t SmmModel::SmramSize() const { return impl_->smram_size; }

bool SmmModel::SmramContains(uint64_t address, uint64_t length) const {
  const Impl &m = *impl_;
  // The length is compared with the room left and not added to the address, so a huge length
  // cannot wrap. For SMRAM at 0x1000 of size 0x1000, address 0x1F00 leaves 0x100 bytes: length
  // 0x100 fits and 0x101 does not.
  return address >= m.smram_base && address < m.smram_base + m.smram_size &&
         length <= m.smram_base + m.smram_size - address;
}

bool SmmModel::SmramOverlaps(uint64_t address, uint64_t length) const {
  const Impl &m = *impl_;
  if (length == 0) return false;
  const uint64_t end = address + length;  // callers pass ranges that do not wrap
  // Both ranges are half open, so touching is not overlapping: with SMRAM at 0x1000, a range of
  // 0x800 bytes at 0x800 ends at 0x1000 and gives false, and one byte more gives true.
  return address < m.smram_base + m.smram_size && end > m.smram_base;
}

uint64_t SmmModel::SmramPoolBytesInUse() const { return impl_->pool.InUse(); }
size_t SmmModel::SmramPoolAllocations() const { return impl_->pool.Count(); }

// Gives zeroed memory, unlike the driver's SmmAllocatePool with its fill pattern. Running out
// throws, so callers such as Install use the result without a check.
void *SmmModel::PlatformSmramAllocate(size_t bytes) {
  auto address = impl_->pool.Allocate(bytes);
  if (!address) throw std::runtime_error(fmt::format("SMRAM cannot hold 0x{:X} more bytes", bytes));
  std::memset(LowMemory::Host(*address), 0, bytes);
  return LowMemory::Host(*address);
}

void SmmModel::RegisterRootSmiHandler(const EFI_GUID &type, std::string name, SmiHandlerFn fn) {
  impl_->root_handlers.push_back(RootHandler{type, std::move(name), std::move(fn)});
}

SmmModel::Dispatched SmmModel::DispatchSmi(const EFI_GUID &type, uint8_t *data, uint64_t *data_size, uint64_t comm_size,
                                           std::vector<TraceField> &notes) {
  Dispatched d;
  // The first handler registered for the GUID takes the SMI and the search stops there, so a later
  // one with the same GUID is not reached.
  for (auto &h : impl_->root_handlers) {
    if (!GuidEquals(h.type, type)) continue;
    d.handled = true;
    d.handler = h.name;
    d.status = h.fn(data, data_size, comm_size, notes);
    return d;
  }
  // No handler matched: handled was not set here, and the caller has to test it before it uses
  // status or handler.
  return d;
}

}  // namespace sim
