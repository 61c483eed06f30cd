#include "Firmware/SmmBoard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Board/BoardConfig.h"
#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "Board/Scenario.h"
#include "Board/TomlReader.h"
#include "Firmware/DxeServices.h"
#include "Firmware/GuidNames.h"
#include "Firmware/LowMemory.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/RuntimeServices.h"
#include "Firmware/StatusNames.h"
#include "Guids.h"
#include "Image/ModuleState.h"
#include "Library/BootScriptLib.h"
#include "Library/LockBoxLib.h"

namespace sim {

const char *RegistryPresenceName(RegistryPresence presence) {
  switch (presence) {
    case RegistryPresence::Present: return "present";
    case RegistryPresence::Absent: return "absent";
    case RegistryPresence::Late: return "late";
  }
  return "?";
}

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kMaxSmram = 64ull << 20;
// The seal writes a UINT32 at table offset 5: a table shorter than that has no header.
constexpr uint64_t kMinTableSpace = BOOT_SCRIPT_TABLE_LENGTH_OFFSET + sizeof(UINT32);

bool PageAligned(uint64_t v) { return v % kPage == 0; }

// Virtual addresses sit high, above what a TOML integer holds: they may be written as a string
// ("0xFFFF800000000000") too.
std::optional<uint64_t> OptAddress(TomlSection &t, std::string_view key) {
  const toml::node *n = t.Node(key);
  if (n == nullptr) return std::nullopt;
  if (const auto *i = n->as_integer()) {
    if (i->get() < 0) t.Fail(key, "an address is not negative");
    return static_cast<uint64_t>(i->get());
  }
  if (const auto *str = n->as_string()) {
    const std::string &text = str->get();
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    auto digit = [hex](char c) {
      return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    };
    if (!digits.empty() && digits.size() <= (hex ? 16u : 20u) && std::all_of(digits.begin(), digits.end(), digit)) {
      errno = 0;
      const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
      if (errno == 0) return v;
    }
    t.Fail(key, fmt::format("'{}' is not an address (an integer, or a string such as \"0xFFFF800000000000\")", text));
  }
  t.Fail(key, "expected an address: an integer, or a string such as \"0xFFFF800000000000\"");
}

// ------------------------------------------------------------------------------------------
// Board parsing

void ParseSmm(TomlSection &root, SmmConfig &cfg) {
  auto t = root.OptTable("smm");
  if (!t) return;
  cfg.base2 = t->Bool("base2", cfg.base2);
  cfg.in_smm = t->Bool("in_smm", cfg.in_smm);
  if (cfg.in_smm && !cfg.base2)
    t->Fail("in_smm", "an image loaded into SMM finds EFI_SMM_BASE2_PROTOCOL: set base2 = true");
  cfg.communication = t->Bool("communication", cfg.communication);
  cfg.lock_box_handler = t->Bool("lock_box_handler", cfg.lock_box_handler);
  cfg.smram_size = t->U64("smram_size", cfg.smram_size, kMaxSmram);
  if (cfg.smram_size < kPage || !PageAligned(cfg.smram_size))
    t->Fail("smram_size", fmt::format("0x{:X} is not a page multiple of at least 0x1000", cfg.smram_size));
  if (const toml::node *n = t->Node("protocols")) {
    const auto *arr = n->as_array();
    if (arr == nullptr) t->Fail("protocols", "expected an array of protocol names or GUIDs");
    for (const auto &item : *arr) {
      const auto *s = item.as_string();
      if (s == nullptr) t->Fail("protocols", "each entry is a protocol name or a GUID in text form");
      auto guid = ParseGuid(s->get());
      if (!guid)
        t->Fail("protocols", fmt::format("'{}' is neither a known GUID name nor a GUID in text form", s->get()));
      cfg.protocols.push_back(*guid);
    }
  }
  t->Finish();
}

void ParseRuntime(TomlSection &root, RuntimeConfig &cfg) {
  auto t = root.OptTable("runtime");
  if (!t) return;
  if (auto r = t->OptStr("registry")) {
    if (*r == "present")
      cfg.registry = RegistryPresence::Present;
    else if (*r == "absent")
      cfg.registry = RegistryPresence::Absent;
    else if (*r == "late")
      cfg.registry = RegistryPresence::Late;
    else
      t->Fail("registry", fmt::format("'{}': write \"present\", \"absent\" or \"late\"", *r));
  }
  cfg.virtual_offset = OptAddress(*t, "virtual_offset").value_or(cfg.virtual_offset);
  if (!PageAligned(cfg.virtual_offset)) t->Fail("virtual_offset", "the virtual offset is not page aligned");
  std::vector<TomlSection> ranges = t->TableArray("range");
  for (TomlSection &s : ranges) {
    RuntimeRangeConfig r;
    r.name = s.Str("name", fmt::format("range{}", cfg.ranges.size()));
    r.base = s.RequireU64("base");
    r.size = s.RequireU64("size");
    r.virtual_base = OptAddress(s, "virtual");
    if (!PageAligned(r.base)) s.Fail("base", fmt::format("0x{:X} is not page aligned", r.base));
    if (r.size == 0 || !PageAligned(r.size)) s.Fail("size", "the size is not a nonzero page multiple");
    if (r.size > UINT64_MAX - r.base) s.Fail("size", "the range runs past the end of the address space");
    if (r.virtual_base && (!PageAligned(*r.virtual_base) || r.size > UINT64_MAX - *r.virtual_base))
      s.Fail("virtual", "the virtual base is not page aligned or the range does not fit above it");
    for (const auto &o : cfg.ranges)
      if (r.base < o.base + o.size && o.base < r.base + r.size)
        s.Fail("base", fmt::format("the range overlaps range '{}'", o.name));
    cfg.ranges.push_back(std::move(r));
    s.Finish();
  }
  t->Finish();
}

BootScriptBlockConfig ParseBlock(TomlSection &t) {
  BootScriptBlockConfig b;
  if (t.Has("table") && t.Has("table_file")) t.Fail("table_file", "give the table either inline (table) or as a file");
  b.table = t.OptBytes("table");
  if (auto bytes = OptBoardFileBytes(t, "table_file")) b.table = std::move(*bytes);
  if (auto len = t.OptU64("script_length", UINT32_MAX)) b.script_length = static_cast<uint32_t>(*len);
  b.sealed = static_cast<uint8_t>(t.U64("sealed", 0, 0xFF));
  b.smm_owned = static_cast<uint8_t>(t.U64("smm_owned", 0, 0xFF));
  if (b.table) {
    const uint64_t length = b.script_length.value_or(static_cast<uint32_t>(b.table->size()));
    const uint64_t need = std::max<uint64_t>({kMinTableSpace, b.table->size(), length + BOOT_SCRIPT_TERMINATE_LENGTH});
    if (auto space = t.OptU64("table_space", 0x1000000)) {
      // The seal writes the terminating entry behind ScriptLength: the table's memory must hold it.
      if (*space < need)
        t.Fail("table_space",
               fmt::format("0x{:X} bytes cannot hold the table and its terminating entry (0x{:X})", *space, need));
      b.table_space = *space;
    } else {
      b.table_space = (need + 15) & ~uint64_t{15};
    }
  } else if (t.Has("table_space")) {
    t.Fail("table_space", "table_space needs a table");
  }
  t.Finish();
  return b;
}

bool DeclaredInPcd(const BoardConfig &board, uint64_t token) {
  for (const auto &p : board.firmware_data.pcd.tokens)
    if (p.space && GuidEquals(*p.space, gBootScriptPcdTokenSpaceGuid) && p.token == token) return true;
  return false;
}

void ParseBootScript(TomlSection &root, BoardConfig &board) {
  BootScriptConfig &cfg = board.smm.boot_script;
  auto t = root.OptTable("boot_script");
  if (!t) return;
  cfg.pcds = t->Bool("pcds", cfg.pcds);
  const struct {
    const char *key;
    uint64_t token;
    std::optional<BootScriptBlockConfig> *out;
  } blocks[] = {{"state", PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN, &cfg.state},
                {"smm_state", PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN, &cfg.smm_state}};
  for (const auto &b : blocks) {
    auto sub = t->OptTable(b.key);
    if (!sub) continue;
    if (!cfg.pcds) t->Fail(b.key, "a preset block is published in its PCD: it needs pcds = true");
    if (DeclaredInPcd(board, b.token))
      t->Fail(b.key, fmt::format("[[pcd]] declares token 0x{:X} of the boot script token space already; the "
                                 "preset publishes its own address there",
                                 b.token));
    *b.out = ParseBlock(*sub);
  }
  if (cfg.smm_state && !board.smm.smm.in_smm)
    t->Fail("smm_state", "an SMRAM copy is used only by an image loaded into SMM ([smm] in_smm = true)");
  t->Finish();
}

void CheckRegistrySteps(TomlSection &root, const BoardConfig &board) {
  size_t installs = 0;
  for (const auto &step : board.scenario) {
    if (step.action != "install-registry") continue;
    ++installs;
    if (board.smm.runtime.registry == RegistryPresence::Present)
      StepError(board, step, "action", "the registry is installed at load ([runtime] registry = \"present\")");
    if (installs > 1) StepError(board, step, "action", "the registry is installed once");
  }
  if (board.smm.runtime.registry == RegistryPresence::Late && installs == 0) {
    auto t = root.OptTable("runtime");
    t->Fail("registry", "registry = \"late\" needs an \"install-registry\" scenario step");
  }
}

// ------------------------------------------------------------------------------------------
// Scenario actions

void StepFailed(Machine &m, const ScenarioStep &step, const std::string &what) {
  m.Ctx().Diagnose("scenario-step-failed", fmt::format("{} (line {}): {}", step.action, step.line, what));
}

void InstallTrigger(Machine &m, const ScenarioStep &step, bool smm) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status;
  if (smm)
    status = m.Smm().Smm().PlatformInstallProtocol(&handle, &gEfiSmmReadyToLockProtocolGuid, nullptr);
  else
    status = m.BootServices().PlatformInstallProtocol(&handle, &gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  if (EFI_ERROR(status)) StepFailed(m, step, fmt::format("the install failed with {}", StatusName(status)));
}

std::optional<uint8_t> ClobberArg(const BoardConfig &board, const ScenarioStep &step) {
  if (!step.args.contains("clobber")) return std::nullopt;
  const uint64_t v = StepU64(board, step, "clobber", 0);
  if (v > 0xFF) StepError(board, step, "clobber", "the fill byte is 0 to 0xFF");
  return static_cast<uint8_t>(v);
}

std::vector<uint8_t> HexArg(const BoardConfig &board, const ScenarioStep &step, std::string_view key) {
  std::string hex;
  for (char c : StepStr(step, key))
    if (c != ' ' && c != '_' && c != ':') hex.push_back(c);
  if (hex.empty() || hex.size() % 2 != 0) StepError(board, step, key, "expected a nonempty string of hex digit pairs");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      StepError(board, step, key, "expected a string of hex digit pairs");
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

// A module that records boot script entries: its table, and the published block pointing at it.
struct TableArgs {
  std::vector<uint8_t> table;
  uint32_t script_length = 0;
  uint64_t table_space = 0;
};

TableArgs TableStepArgs(const BoardConfig &board, const ScenarioStep &step) {
  TableArgs a;
  a.table = HexArg(board, step, "table");
  const uint64_t length = StepU64(board, step, "script_length", a.table.size());
  if (length > UINT32_MAX) StepError(board, step, "script_length", "ScriptLength is a 32-bit count");
  a.script_length = static_cast<uint32_t>(length);
  const uint64_t need = std::max<uint64_t>({kMinTableSpace, a.table.size(), length + BOOT_SCRIPT_TERMINATE_LENGTH});
  a.table_space = StepU64(board, step, "table_space", (need + 15) & ~uint64_t{15});
  if (a.table_space < need || a.table_space > 0x1000000)
    StepError(board, step, "table_space",
              fmt::format("the table needs 0x{:X} bytes with its terminating entry (at most 0x1000000)", need));
  return a;
}

void WriteBootScriptTable(Machine &m, const ScenarioStep &step) {
  const TableArgs a = TableStepArgs(m.Board(), step);
  uint64_t address = m.Pcd().Value(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN).value_or(0);
  if (address != 0 && !m.BootServices().Memory().Contains(address, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    StepFailed(m, step, fmt::format("PCD 0x30000 holds 0x{:X}, which is no memory of this machine", address));
    return;
  }
  if (address == 0) {
    // Nobody published a block: the module creates and publishes one, as the driver would.
    void *page = m.BootServices().PlatformAllocate(0x1000, EfiACPIMemoryNVS);
    address = reinterpret_cast<uint64_t>(page);
    m.Pcd().PiProtocol()->Set64(&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN, address);
  }
  auto *table = static_cast<uint8_t *>(m.BootServices().PlatformAllocate(a.table_space, EfiACPIMemoryNVS));
  std::memcpy(table, a.table.data(), a.table.size());
  auto *block = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(address);
  block->TableAddress = reinterpret_cast<uint64_t>(table);
  block->ScriptLength = a.script_length;
  m.Ctx().trace.Record(
      "platform", "BootScriptTable",
      {{"block", address}, {"table", block->TableAddress}, {"ScriptLength", uint64_t{a.script_length}}});
}

std::optional<uint64_t> OffsetArg(const BoardConfig &board, const ScenarioStep &step) {
  if (!step.args.contains("offset")) return std::nullopt;
  const uint64_t v = StepU64(board, step, "offset", 0);
  if (!PageAligned(v)) StepError(board, step, "offset", "the virtual offset is not page aligned");
  return v;
}

}  // namespace

void ParseSmmBoard(TomlSection &root, BoardConfig &board) {
  ParseSmm(root, board.smm.smm);
  ParseRuntime(root, board.smm.runtime);
  ParseBootScript(root, board);
  CheckRegistrySteps(root, board);
}

void RegisterSmmScenarioActions() {
  RegisterScenarioAction({"install-dxe-smm-ready-to-lock",
                          "install EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL on a new handle (its notifies fire)",
                          {},
                          {},
                          [](Machine &m, const ScenarioStep &s) { InstallTrigger(m, s, false); },
                          {}});
  RegisterScenarioAction({"install-smm-ready-to-lock",
                          "install EFI_SMM_READY_TO_LOCK_PROTOCOL in the SMM protocol database (SMM notifies fire)",
                          {},
                          {},
                          [](Machine &m, const ScenarioStep &s) { InstallTrigger(m, s, true); },
                          {}});
  RegisterScenarioAction(
      {"install-registry",
       "install RUNTIME_ADDRESS_REGISTRY_PROTOCOL (board [runtime] registry = \"late\" or \"absent\")",
       {},
       {},
       [](Machine &m, const ScenarioStep &s) {
         const EFI_STATUS status = m.Smm().Registry().Install();
         if (EFI_ERROR(status)) StepFailed(m, s, fmt::format("the install failed with {}", StatusName(status)));
       },
       {}});
  RegisterScenarioAction({"set-virtual-address-map",
                          "switch to virtual addressing as an OS does: map every runtime range at physical + offset "
                          "(default [runtime] virtual_offset) and call SetVirtualAddressMap",
                          {},
                          {"offset"},
                          [](Machine &m, const ScenarioStep &s) {
                            const EFI_STATUS status = m.Smm().SwitchToVirtual(m, OffsetArg(m.Board(), s));
                            if (EFI_ERROR(status))
                              StepFailed(m, s, fmt::format("SetVirtualAddressMap failed with {}", StatusName(status)));
                          },
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)OffsetArg(b, s); }});
  RegisterScenarioAction({"boot-script-table",
                          "play a module that records boot script entries: a table (hex bytes) in ACPI NVS memory, "
                          "and the published state block's TableAddress and ScriptLength pointing at it (the module "
                          "creates and publishes the block when none is)",
                          {"table"},
                          {"script_length", "table_space"},
                          WriteBootScriptTable,
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)TableStepArgs(b, s); }});
  RegisterScenarioAction({"s3-resume",
                          "resume from S3: the lock box handler writes every restore-in-place lock box back; with "
                          "clobber, their memory is first filled with that byte",
                          {},
                          {"clobber"},
                          [](Machine &m, const ScenarioStep &s) { m.Smm().S3Resume(ClobberArg(m.Board(), s)); },
                          [](const BoardConfig &b, const ScenarioStep &s) { (void)ClobberArg(b, s); }});
}

// ------------------------------------------------------------------------------------------
// The machine component

SmmBoard::SmmBoard(Context &ctx, BootServicesModel &boot, BoardConfig &board)
    : ctx_(ctx), boot_(boot), config_(board.smm) {
  smm_ = std::make_unique<SmmModel>(ctx, boot, boot.Memory(), config_.smm);
  communication_ = std::make_unique<SmmCommunicationModel>(ctx, boot, *smm_);
  if (config_.smm.lock_box_handler) {
    LowMemory &memory = boot.Memory();
    lock_boxes_ = std::make_unique<LockBoxHandler>(ctx, *smm_, [&memory](uint64_t address, uint64_t length) {
      if (memory.Contains(address, length)) return true;
      const auto *p = reinterpret_cast<const char *>(address);
      return length != 0 && module_state::Contains(p) && module_state::Contains(p + length - 1);
    });
  }
  registry_ = std::make_unique<RuntimeRegistryModel>(ctx, boot, config_.runtime, board.image);

  const BootScriptConfig &bs = config_.boot_script;
  if (bs.state) preset_state_ = PresetBlock(*bs.state, false);
  if (bs.smm_state) preset_smm_state_ = PresetBlock(*bs.smm_state, true);
  if (bs.pcds) {
    const std::pair<uint64_t, uint64_t> tokens[] = {{PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN, preset_state_},
                                                    {PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN, preset_smm_state_}};
    for (const auto &[token, value] : tokens) {
      if (DeclaredInPcd(board, token)) continue;
      PcdTokenConfig pcd;
      pcd.space = gBootScriptPcdTokenSpaceGuid;
      pcd.token = token;
      pcd.type = PcdType::U64;
      pcd.value = value;
      board.firmware_data.pcd.tokens.push_back(pcd);
    }
  }
}

SmmBoard::~SmmBoard() {
  if (runtime_ != nullptr) {
    runtime_->SetSetVirtualAddressMapHandler({});
    runtime_->SetConvertPointerHandler({});
  }
}

uint64_t SmmBoard::PresetBlock(const BootScriptBlockConfig &cfg, bool smram) {
  // The boot-time block is the first 16 bytes of an ACPI NVS page; the SMRAM copy is SMRAM pool.
  auto *block =
      static_cast<BOOT_SCRIPT_TABLE_STATE *>(smram ? smm_->PlatformSmramAllocate(sizeof(BOOT_SCRIPT_TABLE_STATE))
                                                   : boot_.PlatformAllocate(kPage, EfiACPIMemoryNVS));
  std::memset(block, 0, sizeof(*block));
  if (cfg.table) {
    auto *table = static_cast<uint8_t *>(boot_.PlatformAllocate(cfg.table_space, EfiACPIMemoryNVS));
    std::memcpy(table, cfg.table->data(), cfg.table->size());
    block->TableAddress = reinterpret_cast<uint64_t>(table);
    if (!smram) preset_table_ = block->TableAddress;
  }
  block->ScriptLength = cfg.script_length.value_or(cfg.table ? static_cast<uint32_t>(cfg.table->size()) : 0);
  block->Sealed = cfg.sealed;
  block->SmmOwned = cfg.smm_owned;
  return reinterpret_cast<uint64_t>(block);
}

void SmmBoard::Install() {
  smm_->Install();
  if (config_.smm.communication) communication_->Install();
  if (config_.runtime.registry == RegistryPresence::Present) registry_->Install();
}

void SmmBoard::Attach(RuntimeServicesModel &runtime) {
  runtime.SetSetVirtualAddressMapHandler(
      [this](UINTN size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map) {
        Machine *machine = Machine::Current();
        std::vector<RuntimeRegion> required;
        if (machine != nullptr) required = RuntimeRegions(*machine, config_.runtime.virtual_offset);
        std::vector<TraceField> notes;
        const EFI_STATUS status = registry_->SetVirtualAddressMap(size, descriptor_size, version, map, required, notes);
        notes.push_back({"status", static_cast<uint64_t>(status)});
        ctx_.trace.Record("platform", "VirtualAddressSwitch", std::move(notes));
        return status;
      });
  runtime.SetConvertPointerHandler(
      [this](UINTN disposition, VOID **address) { return registry_->ConvertPointer(disposition, address); });
  runtime_ = &runtime;
}

std::vector<RuntimeRegion> SmmBoard::RuntimeRegions(Machine &machine, uint64_t offset) const {
  std::vector<RuntimeRegion> gcd;
  for (const auto &d : machine.DxeServices().MemorySpaceMap()) {
    if ((d.Attributes & EFI_MEMORY_RUNTIME) == 0 || d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    RuntimeRegion r;
    r.name = "gcd";
    r.base = d.BaseAddress & ~(kPage - 1);
    r.pages = ((d.BaseAddress + d.Length + kPage - 1) / kPage) - r.base / kPage;
    r.type = d.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo ? EfiMemoryMappedIO : EfiRuntimeServicesData;
    gcd.push_back(std::move(r));
  }
  return registry_->Regions(gcd, offset);
}

EFI_STATUS SmmBoard::SwitchToVirtual(Machine &machine, std::optional<uint64_t> offset) {
  const auto regions = RuntimeRegions(machine, offset.value_or(config_.runtime.virtual_offset));
  auto map = RuntimeRegistryModel::MapOf(regions);
  EFI_RUNTIME_SERVICES *rt = boot_.SystemTable()->RuntimeServices;
  if (rt == nullptr || rt->SetVirtualAddressMap == nullptr) return EFI_UNSUPPORTED;
  return rt->SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                                  EFI_MEMORY_DESCRIPTOR_VERSION, map.data());
}

size_t SmmBoard::S3Resume(std::optional<uint8_t> clobber) {
  ++resumes_;
  if (lock_boxes_ == nullptr) {
    ctx_.trace.Record("platform", "S3Resume", {{"lockbox_handler", std::string("none")}, {"restored", uint64_t{0}}});
    return 0;
  }
  if (clobber) {
    LowMemory &memory = boot_.Memory();
    for (const auto &box : lock_boxes_->Boxes()) {
      if ((box.attributes & LOCK_BOX_ATTR_RESTORE_IN_PLACE) == 0) continue;
      // What the OS left in that memory while the machine slept.
      if (memory.Contains(box.address, box.data.size()))
        std::memset(LowMemory::Host(box.address), *clobber, box.data.size());
    }
  }
  const size_t restored = lock_boxes_->RestoreInPlace();
  std::vector<TraceField> f{{"restored", static_cast<uint64_t>(restored)}};
  if (clobber) f.push_back({"clobber", static_cast<uint64_t>(*clobber)});
  ctx_.trace.Record("platform", "S3Resume", std::move(f));
  return restored;
}

}  // namespace sim
