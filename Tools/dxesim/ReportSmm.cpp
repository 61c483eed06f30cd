// Report sections "Runtime address registration", "SMM", "Boot script" and "Lock boxes": the
// registration client's state and what the registry holds and converted, SMM Base2 and SMRAM,
// the boot script state blocks, and the lock boxes the SMM handler keeps.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstring>

#include "DriverState.h"
#include "ReportSections.h"
#include "Board/Machine.h"
#include "Board/Report.h"
#include "Firmware/GuidNames.h"
#include "Firmware/LowMemory.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/SmmBoard.h"
#include "Trace/TraceAddress.h"
#include "Guids.h"
#include "Library/BootScriptLib.h"
#include "Library/FlashDeviceLib.h"
#include "Library/LockBoxLib.h"
#include "Library/PchSpiLib.h"
#include "Library/RuntimeAddressLib.h"

namespace sim::dxesim {

namespace {

const char *Bool(bool v) { return v ? "true" : "false"; }

// A driver variable by its name ("mSpiBar"), for the registered list; other addresses as the
// trace writes them.
std::string VariableName(uint64_t address) {
  // An address exactly at a symbol ends in "+0x0", four characters that are cut off: "mSpiBar+0x0"
  // becomes "mSpiBar". Any other offset stays, so an address inside a variable is not mistaken for
  // its start.
  std::string text = AddressText(reinterpret_cast<const void *>(address));
  if (text.ends_with("+0x0")) text.resize(text.size() - 4);
  return text;
}

// The number is used directly as a pointer in this process, so it must name 8 readable bytes.
// memcpy avoids any demand on alignment or type.
uint64_t ReadU64(uint64_t address) {
  uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void *>(address), sizeof(v));
  return v;
}

// "registry.state": inert (SMM, or nothing to wait with), waiting (arrival event open), located.
const char *ClientState(const Machine &m) {
  // The registry pointer is tested first, so a client that has found the registry is "located"
  // even if its arrival event is still set.
  if (DRIVER_VALUE(m, mRuntimeAddressRegistry) != nullptr) return "located";
  if (DRIVER_VALUE(m, mRegistryArrivalEvent) != nullptr) return "waiting";
  return "inert";
}

// Lock box names for fact keys: the symbol without its "g" and "Guid".
std::string_view LockBoxKey(std::string_view name) {
  // For "gFooGuid", 8 characters long, this returns 3 characters from index 1: "Foo". The length
  // test ensures that something remains between prefix and suffix. A GUID without a known name
  // arrives as registry text and is used unchanged.
  if (name.size() > 5 && name[0] == 'g' && name.ends_with("Guid")) return name.substr(1, name.size() - 5);
  return name;
}

void RegistrySection(Machine &m, Report &r) {
  SmmBoard &smm = m.Smm();
  RuntimeRegistryModel &reg = smm.Registry();
  r.Begin("Runtime address registration");
  const char *state = ClientState(m);
  const bool runtime_image = DRIVER_VALUE(m, mIsRuntimeImage);
  r.Row("Client state", r.Join(state, runtime_image ? ", runtime image" : ", not a runtime image"));
  r.Row("Registry", r.Join(RegistryPresenceName(reg.Config().registry), " at load, ", reg.Installed() ? "installed" : "not installed"));
  r.Fact("registry.state", state);
  r.Fact("registry.runtime_image", Bool(runtime_image));
  r.Fact("registry.installed", Bool(reg.Installed()));
  r.Fact("registry.registered", reg.Registered().size());
  std::string names;
  for (uint64_t a : reg.Registered()) Append(names, names.empty() ? "" : ", ", VariableName(a));
  r.Row("Registered", names.empty() ? "none" : names);
  // Before the switch the pointers are physical; after it the conversion rows say what they hold.
  if (!reg.VirtualMode())
    for (uint64_t a : reg.Registered())
      r.Row(VariableName(a), FMT_COMPILE("holds {}"), AddressText(reinterpret_cast<const void *>(ReadU64(a))));
  // Without the switch there are no conversions to describe, so the section ends here and the
  // conversion facts and both totals are absent, not zero.
  if (!reg.VirtualMode()) {
    r.Row("Virtual addressing", "not switched");
    r.Fact("registry.virtual_mode", "false");
    return;
  }
  r.Fact("registry.virtual_mode", "true");
  // The two totals cover each conversion once: anything other than Converted counts as left,
  // including variables that could not be read.
  uint64_t converted = 0, left = 0;
  for (const auto &c : reg.Conversions()) {
    const std::string name = VariableName(c.variable);
    const char *result = RuntimeRegistryModel::ResultName(c.result);
    if (c.result == RuntimeRegistryModel::Result::Converted) {
      ++converted;
      // A virtual address of host memory differs from run to run; the offset does not.
      const std::string before = AddressText(reinterpret_cast<const void *>(c.before));
      const std::string_view label = r.Format(FMT_COMPILE("Converted {}"), name);
      // Addresses below 4 GiB are printed as they are, with the new value. Higher ones are shown
      // as an offset: 0x7F0000001000 converted to 0x7F1000001000 gives "+ 0x1000000000", which
      // stays comparable between runs.
      if (c.before < 0x100000000ull) r.Row(label, FMT_COMPILE("{} -> 0x{:X}"), before, c.after);
      else r.Row(label, FMT_COMPILE("{} -> {} + 0x{:X}"), before, before, c.after - c.before);
    } else {
      ++left;
      const std::string_view label = r.Format(FMT_COMPILE("Not converted {}"), name);
      // An inaccessible variable has no old value worth showing, so only the result's name is
      // printed.
      if (c.result == RuntimeRegistryModel::Result::Inaccessible) r.Row(label, result);
      else r.Row(label, FMT_COMPILE("{} ({})"), AddressText(reinterpret_cast<const void *>(c.before)), result);
    }
    r.Fact(r.Format(FMT_COMPILE("registry.{}.conversion"), name), result);
  }
  r.Fact("registry.converted", converted);
  r.Fact("registry.unconverted", left);
}

void SmmSection(Machine &m, Report &r) {
  SmmBoard &board = m.Smm();
  SmmModel &smm = board.Smm();
  const SmmConfig &cfg = smm.Config();
  r.Begin("SMM");
  if (cfg.base2) r.Row("SMM Base2", r.Join("installed, InSmm answers ", Bool(cfg.in_smm)));
  else r.Row("SMM Base2", "absent");
  r.Row("SMRAM", r.Join(Hex(smm.SmramBase()), " + ", Hex(smm.SmramSize()), ", SMST at ", Hex(reinterpret_cast<uint64_t>(smm.Smst())),
                       ", pool ", smm.SmramPoolBytesInUse(), " bytes in ", smm.SmramPoolAllocations(), " blocks"));
  if (cfg.communication) r.Row("SMM communication", r.Join("installed, ", board.Communication().Calls(), " calls"));
  else r.Row("SMM communication", "absent");
  r.Row("SMM protocol notifies run", r.Join(smm.NotifyRuns()));
  // The row tells apart who installed the protocol, the SMM foundation or a scenario step alone;
  // the fact only says whether it is installed.
  const bool locked = smm.Installed(&gEfiSmmReadyToLockProtocolGuid);
  r.Row("SMM ready-to-lock", !locked                         ? "not installed"
                             : board.SmmLockedByFoundation() ? "installed by the SMM foundation at DXE SMM ready-to-lock"
                                                             : "installed by a scenario step alone");
  r.Fact("smm.ready_to_lock", Bool(locked));
  r.Fact("smm.in_smm", Bool(cfg.in_smm));
  r.Fact("smm.communicate_calls", board.Communication().Calls());
  r.Fact("smm.notify_runs", smm.NotifyRuns());
}

// key is put between "bootscript." and the fact's name, so it must be empty or end in a dot: ""
// gives "bootscript.address" and "smram." gives "bootscript.smram.address". The address fact is
// written in every case, the block's fields only if it can be read.
void BlockRows(Machine &m, Report &r, std::string_view label, const char *key, uint64_t address) {
  auto fact = [&](std::string_view name) { return r.Join("bootscript.", key, name); };
  r.Fact(fact("address"), Hex(address));
  if (address == 0) {
    r.Row(label, "none");
    return;
  }
  // The address comes from a PCD and may hold anything. The whole structure must lie in the
  // machine's memory before it is copied, or the read could crash the simulator.
  if (!m.BootServices().Memory().Contains(address, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    r.Row(label, FMT_COMPILE("0x{:X} (not memory of this machine)"), address);
    return;
  }
  BOOT_SCRIPT_TABLE_STATE s;
  std::memcpy(&s, reinterpret_cast<const void *>(address), sizeof(s));
  r.Row(label, r.Join(Hex(address), ": TableAddress ", Hex(s.TableAddress), ", ScriptLength ", Hex(s.ScriptLength), ", Sealed ",
                     s.Sealed, ", SmmOwned ", s.SmmOwned));
  r.Fact(fact("table_address"), Hex(s.TableAddress));
  r.Fact(fact("script_length"), Hex(s.ScriptLength));
  r.Fact(fact("sealed"), s.Sealed);
  r.Fact(fact("smm_owned"), s.SmmOwned);
}

void BootScriptSection(Machine &m, Report &r) {
  PcdDatabase &pcd = m.Pcd();
  // A PCD without a value is treated as address 0, which BlockRows shows as "none".
  const uint64_t state = pcd.Value(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN).value_or(0);
  const uint64_t smm_state =
      pcd.Value(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN).value_or(0);
  r.Begin("Boot script");
  BlockRows(m, r, r.Join("State block, ", TokenName(r, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN)), "", state);
  // The SMRAM copy is shown if it has an address, and also without one when the board runs the
  // driver in SMM, where its absence is worth seeing.
  if (smm_state != 0 || m.Smm().Config().smm.in_smm)
    BlockRows(m, r, r.Join("SMRAM copy, ", TokenName(r, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN)), "smram.",
              smm_state);
  const uint64_t active = reinterpret_cast<uint64_t>(DRIVER_VALUE(m, mBootScriptState));
  // The test for 0 must come first: with no state in use the SMRAM pointer may be null as well,
  // and the next comparison would then report "smram copy". If both addresses are the same, the
  // SMRAM copy wins.
  const char *in_use = active == 0                                                 ? "none"
                       : active == reinterpret_cast<uint64_t>(DRIVER_VALUE(m, mBootScriptSmmState)) ? "smram copy"
                       : active == state                                           ? "state block"
                                                                                   : "other";
  r.Row("Driver uses", in_use);
  // Creation is inferred from the driver's ready-to-lock event: if the event exists, the row and
  // the fact say that the driver created the state.
  r.Row("Created by the driver", Bool(DRIVER_VALUE(m, mDxeSmmReadyToLockEvent) != nullptr));
  r.Fact("bootscript.created_by_driver", Bool(DRIVER_VALUE(m, mDxeSmmReadyToLockEvent) != nullptr));
  r.Fact("bootscript.in_use", in_use);
}

void LockBoxSection(Machine &m, Report &r) {
  SmmBoard &board = m.Smm();
  LockBoxHandler *boxes = board.LockBoxes();
  r.Begin("Lock boxes");
  // With no handler only the count is stored, as 0; the locked and refused facts and the S3 resume
  // row are left out.
  if (boxes == nullptr) {
    r.Text("no lock box handler");
    r.Fact("lockbox.count", "0");
    return;
  }
  if (boxes->Locked())
    r.Row("Handler", FMT_COMPILE("locked at SMM ready-to-lock; {} request(s) from outside SMM refused"), boxes->RefusedLocked());
  else
    r.Row("Handler", "not locked");
  r.Fact("lockbox.locked", Bool(boxes->Locked()));
  r.Fact("lockbox.refused_locked", boxes->RefusedLocked());
  if (boxes->Boxes().empty()) r.Text("none");
  for (const auto &box : boxes->Boxes()) {
    // The row shows the full GUID name, while the facts use the short key made from it.
    const std::string_view name = GuidNameText(r, box.guid), key = LockBoxKey(name);
    // Only this one attribute bit is spelled out; the hex value beside it shows the others.
    const bool in_place = (box.attributes & LOCK_BOX_ATTR_RESTORE_IN_PLACE) != 0;
    // A box that was never restored adds nothing to its row, though its "restores" fact still says
    // 0.
    const std::string_view restored = box.restores == 0   ? ""
                                      : box.restores == 1 ? ", restored once"
                                                          : r.Format(FMT_COMPILE(", restored {} times"), box.restores);
    r.Row(name, r.Join(box.data.size(), " bytes from ", Hex(box.address), ", attributes ", Hex(box.attributes),
                       in_place ? " (restore in place)" : "", restored));
    r.Fact(r.Join("lockbox.", key, ".size"), box.data.size());
    r.Fact(r.Join("lockbox.", key, ".attributes"), Hex(box.attributes));
    r.Fact(r.Join("lockbox.", key, ".restores"), box.restores);
  }
  r.Row("S3 resumes", r.Join(board.Resumes()));
  r.Fact("lockbox.count", boxes->Boxes().size());
}

}  // namespace

// One registered entry yields four sections in this fixed order, each opened by its own Begin.
void SmmReportSections(Machine &m, Report &r) {
  RegistrySection(m, r);
  SmmSection(m, r);
  BootScriptSection(m, r);
  LockBoxSection(m, r);
}

}  // namespace sim::dxesim
