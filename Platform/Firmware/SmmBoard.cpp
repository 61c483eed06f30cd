/*
 * Turns the [smm], [runtime] and [boot_script] tables of a board into configuration, then builds
 * and runs the machine parts they describe. ParseSmmBoard checks the text first, so later steps
 * can rely on aligned ranges and tables that fit. The SmmBoard constructor creates the models,
 * places preset boot script blocks in memory and appends their addresses to the PCD list. Install
 * publishes protocols, and Attach routes the runtime services' address map and pointer calls into
 * the registry model. After that, SwitchToVirtual and S3Resume play the OS side: the switch to
 * virtual addressing and the wake from sleep.
 */
#include "Firmware/SmmBoard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BoardText/BoardFiles.h"
#include "BoardText/TomlReader.h"
#include "Firmware/DxeServices.h"
#include "Firmware/GuidNames.h"
#include "Firmware/LowMemory.h"
#include "Firmware/PcdDatabase.h"
#include "Firmware/RuntimeServices.h"
#include "Guids.h"
#include "DriverLink/DriverImage.h"
#include "Library/BootScriptLib.h"
#include "Library/LockBoxLib.h"

namespace sim {

const char *RegistryPresenceName(RegistryPresence presence) {
  switch (presence) {
    case RegistryPresence::Present: return "present";
    case RegistryPresence::Absent: return "absent";
    case RegistryPresence::Late: return "late";
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return "?";
}

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kMaxSmram = 64ull << 20;

// Zero counts as aligned, so callers that need a nonzero size test for that separately.
bool PageAligned(uint64_t v) { return v % kPage == 0; }

// Virtual addresses sit high, above what a TOML integer holds: they may be written as a string
// ("0xFFFF800000000000") too.
std::optional<uint64_t> OptAddress(TomlSection &t, std::string_view key) {
  // An absent key gives nullopt and leaves the default to the caller. The code relies on Fail not
  // returning: no path after it yields a value.
  const toml::node *n = t.Node(key);
  if (n == nullptr) return std::nullopt;
  if (const auto *i = n->as_integer()) {
    // Without this check the cast would turn -1 into 0xFFFFFFFFFFFFFFFF, a valid-looking high
    // address.
    if (i->get() < 0) t.Fail(key, "an address is not negative");
    return static_cast<uint64_t>(i->get());
  }
  if (const auto *str = n->as_string()) {
    const std::string &text = str->get();
    // A bare "0x" is not long enough to count as hex; it is then read as decimal and refused
    // because of the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    auto digit = [hex](char c) {
      return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    };
    // strtoull alone would accept leading blanks, a sign or trailing text, so every character is
    // checked first. Sixteen hex digits always fit 64 bits; twenty decimal digits may not, which
    // the errno test below catches.
    if (!digits.empty() && digits.size() <= (hex ? 16u : 20u) && std::all_of(digits.begin(), digits.end(), digit)) {
      // strtoull sets errno on overflow but never clears it, so a stale value would reject a good
      // address.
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
  // Without the table, every default in cfg stands.
  auto t = root.OptTable("smm");
  if (!t) return;
  cfg.base2 = t->Bool("base2", cfg.base2);
  cfg.in_smm = t->Bool("in_smm", cfg.in_smm);
  if (cfg.in_smm && !cfg.base2)
    t->Fail("in_smm", "an image loaded into SMM finds EFI_SMM_BASE2_PROTOCOL: set base2 = true");
  cfg.communication = t->Bool("communication", cfg.communication);
  cfg.lock_box_handler = t->Bool("lock_box_handler", cfg.lock_box_handler);
  cfg.smram_size = t->U64("smram_size", cfg.smram_size, kMaxSmram);
  // The lower bound also catches 0, which PageAligned accepts. A size of 0x1800 fails because
  // 0x800 remains after one page.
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
      // Entries are appended in the order written, and a GUID listed twice is kept twice.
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
  // A page-aligned offset keeps the position within a page unchanged when it is added to a
  // physical address.
  if (!PageAligned(cfg.virtual_offset)) t->Fail("virtual_offset", "the virtual offset is not page aligned");
  std::vector<TomlSection> ranges = t->TableArray("range");
  for (TomlSection &s : ranges) {
    RuntimeRangeConfig r;
    // The default name counts the ranges accepted so far, named or not: an unnamed third range
    // becomes "range2".
    r.name = s.Str("name", fmt::format("range{}", cfg.ranges.size()));
    r.base = s.RequireU64("base");
    r.size = s.RequireU64("size");
    r.virtual_base = OptAddress(s, "virtual");
    if (!PageAligned(r.base)) s.Fail("base", fmt::format("0x{:X} is not page aligned", r.base));
    if (r.size == 0 || !PageAligned(r.size)) s.Fail("size", "the size is not a nonzero page multiple");
    // Written as a subtraction so that the test itself cannot wrap. It also makes base + size safe
    // to compute in the overlap test below. A range ending exactly at 2^64 is refused too: for
    // base 0xFFFFFFFFFFFFF000 only 0xFFF is left, less than one page.
    if (r.size > UINT64_MAX - r.base) s.Fail("size", "the range runs past the end of the address space");
    if (r.virtual_base && (!PageAligned(*r.virtual_base) || r.size > UINT64_MAX - *r.virtual_base))
      s.Fail("virtual", "the virtual base is not page aligned or the range does not fit above it");
    // Ranges are half open, so neighbours may touch: 0x1000 with size 0x1000 does not overlap a
    // range at 0x2000. Checking each new range against the earlier ones covers every pair.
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
  // Independent of the table's real size, so a board can describe a length that disagrees with the
  // bytes present, or a length with no table at all.
  if (auto len = t.OptU64("script_length", UINT32_MAX)) b.script_length = static_cast<uint32_t>(*len);
  b.sealed = static_cast<uint8_t>(t.U64("sealed", 0, 0xFF));
  b.smm_owned = static_cast<uint8_t>(t.U64("smm_owned", 0, 0xFF));
  if (b.table) {
    const uint64_t length = b.script_length.value_or(static_cast<uint32_t>(b.table->size()));
    // The space must cover the minimum table space, the bytes given and the script length plus its
    // terminating entry, whichever is largest. The sum is done in 64 bits, so a script_length near
    // UINT32_MAX does not wrap.
    const uint64_t need = std::max<uint64_t>({kMinBootScriptTableSpace, b.table->size(), length + BOOT_SCRIPT_TERMINATE_LENGTH});
    if (auto space = t.OptU64("table_space", 0x1000000)) {
      // The seal writes the terminating entry behind ScriptLength: the table's memory must hold it.
      if (*space < need)
        t.Fail("table_space",
               fmt::format("0x{:X} bytes cannot hold the table and its terminating entry (0x{:X})", *space, need));
      b.table_space = *space;
    } else {
      // Rounds up to a multiple of 16: a need of 0x1003 becomes 0x1010. A table_space given by the
      // board is taken as written.
      b.table_space = (need + 15) & ~uint64_t{15};
    }
  } else if (t.Has("table_space")) {
    t.Fail("table_space", "table_space needs a table");
  }
  t.Finish();
  return b;
}

// A token number is unique only within its token space, so both must match; entries without a
// space are passed over.
bool DeclaredInPcd(const PcdConfig &pcd, uint64_t token) {
  for (const auto &p : pcd.tokens)
    if (p.space && GuidEquals(*p.space, gBootScriptPcdTokenSpaceGuid) && p.token == token) return true;
  return false;
}

void ParseBootScript(TomlSection &root, SmmBoardConfig &smm, const PcdConfig &pcd) {
  BootScriptConfig &cfg = smm.boot_script;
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
    // Two entries for one token would compete, and the preset's address is not known until the
    // block is allocated.
    if (DeclaredInPcd(pcd, b.token))
      t->Fail(b.key, fmt::format("[[pcd]] declares token 0x{:X} of the boot script token space already; the "
                                 "preset publishes its own address there",
                                 b.token));
    *b.out = ParseBlock(*sub);
  }
  if (cfg.smm_state && !smm.smm.in_smm)
    t->Fail("smm_state", "an SMRAM copy is used only by an image loaded into SMM ([smm] in_smm = true)");
  t->Finish();
}

}  // namespace

void ParseSmmBoard(TomlSection &root, SmmBoardConfig &smm, const PcdConfig &pcd) {
  // ParseSmm has to run before ParseBootScript, which reads in_smm to decide whether an SMRAM copy
  // is allowed. The pcd list must already hold the board's own tokens, or the clash check misses
  // them.
  ParseSmm(root, smm.smm);
  ParseRuntime(root, smm.runtime);
  ParseBootScript(root, smm, pcd);
}

// ------------------------------------------------------------------------------------------
// The machine component

SmmBoard::SmmBoard(Context &ctx, BootServicesModel &boot, const SmmBoardConfig &config,
                   const LoadedImageConfig &image, PcdConfig &pcd)
    : ctx_(ctx), boot_(boot), config_(config) {
  // Built first: the communication and lock box models take a reference to it, and the SMRAM
  // preset block is allocated from its pool.
  smm_.emplace(ctx, boot, boot.Memory(), config_.smm);
  communication_.emplace(ctx, boot, *smm_);
  if (config_.smm.lock_box_handler) {
    LowMemory &memory = boot.Memory();
    // Tells the lock box model whether a span lies wholly in low memory or in the driver image's
    // data.
    lock_boxes_.emplace(ctx, *smm_, [&memory](uint64_t address, uint64_t length) {
      if (memory.Contains(address, length)) return true;
      return driver_image::ContainsData(address, length);
    });
  }
  registry_.emplace(ctx, boot, config_.runtime, image);

  const BootScriptConfig &bs = config_.boot_script;
  // Presets are placed before the tokens are built, because their addresses become the token
  // values.
  if (bs.state) preset_state_ = PresetBlock(*bs.state, false);
  if (bs.smm_state) preset_smm_state_ = PresetBlock(*bs.smm_state, true);
  if (bs.pcds) {
    const std::pair<uint64_t, uint64_t> tokens[] = {{PCD_BOOT_SCRIPT_STATE_ADDRESS_TOKEN, preset_state_},
                                                    {PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS_TOKEN, preset_smm_state_}};
    for (const auto &[token, value] : tokens) {
      // The board's own declaration wins. ParseBootScript refuses one alongside a preset, so no
      // preset address is lost here. Code that reads the PCD list must do so after this
      // constructor to see the added tokens.
      if (DeclaredInPcd(pcd, token)) continue;
      PcdTokenConfig entry;
      entry.space = gBootScriptPcdTokenSpaceGuid;
      entry.token = token;
      entry.type = PcdType::U64;
      entry.value = value;
      pcd.tokens.push_back(std::move(entry));
    }
  }
}

SmmBoard::~SmmBoard() {
  // Both handlers capture this board, so they are cleared before it goes away. The runtime model
  // given to Attach must therefore still be alive here.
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
  // Fields the configuration does not set stay zero; without a table, TableAddress is 0.
  std::memset(block, 0, sizeof(*block));
  if (cfg.table) {
    // The table goes to ACPI NVS memory even for the SMRAM copy; only the state block itself
    // differs. ParseBlock ensures table_space is at least the size copied below.
    auto *table = static_cast<uint8_t *>(boot_.PlatformAllocate(cfg.table_space, EfiACPIMemoryNVS));
    std::memcpy(table, cfg.table->data(), cfg.table->size());
    block->TableAddress = reinterpret_cast<uint64_t>(table);
    if (!smram) preset_table_ = block->TableAddress;
  }
  // An explicit length wins over the table's size: a 40-byte table with script_length 32 is
  // published as 32.
  block->ScriptLength = cfg.script_length.value_or(cfg.table ? static_cast<uint32_t>(cfg.table->size()) : 0);
  block->Sealed = cfg.sealed;
  block->SmmOwned = cfg.smm_owned;
  return reinterpret_cast<uint64_t>(block);
}

void SmmBoard::Install() {
  smm_->Install();
  if (config_.smm.base2) WatchDxeSmmReadyToLock();
  if (config_.smm.communication) communication_->Install();
  // Absent and Late both publish nothing at this point.
  if (config_.runtime.registry == RegistryPresence::Present) registry_->Install();
}

void SmmBoard::WatchDxeSmmReadyToLock() {
  // The SMM foundation's notify, made when the platform starts and so queued before any
  // driver's at the same TPL: DXE SMM ready-to-lock is answered by SMM ready-to-lock in SMM.
  EFI_EVENT event = boot_.PlatformCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "SMM foundation", [this] {
    // A protocol notify event can be signalled more than once, or without the protocol being
    // there, so both are checked. The flag is set before the install because that runs SMM
    // notifies, which could lead back here.
    if (smm_locked_ || !boot_.AnyHandleWith(&gEfiDxeSmmReadyToLockProtocolGuid)) return;
    smm_locked_ = true;
    EFI_HANDLE handle = nullptr;
    smm_->PlatformInstallProtocol(&handle, &gEfiSmmReadyToLockProtocolGuid, nullptr);
  });
  boot_.PlatformRegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, event);
}

void SmmBoard::Attach(RuntimeServicesModel &runtime, const DxeServicesModel &dxe) {
  runtime.SetSetVirtualAddressMapHandler(
      [this, &dxe](UINTN size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map) {
        // Worked out at call time, so runtime memory added after Attach counts. The handler keeps
        // a reference to dxe, which must outlive it.
        const std::vector<RuntimeRegion> required = RuntimeRegions(dxe, config_.runtime.virtual_offset);
        std::vector<TraceField> notes;
        const EFI_STATUS status = registry_->SetVirtualAddressMap(size, descriptor_size, version, map, required, notes);
        // The status follows the registry's own notes, and a failed call is recorded as well.
        notes.push_back({"status", static_cast<uint64_t>(status)});
        ctx_.trace.Record(event::kVirtualAddressSwitch, std::move(notes));
        return status;
      });
  runtime.SetConvertPointerHandler(
      [this](UINTN disposition, VOID **address) { return registry_->ConvertPointer(disposition, address); });
  runtime_ = &runtime;
}

std::vector<RuntimeRegion> SmmBoard::RuntimeRegions(const DxeServicesModel &dxe, uint64_t offset) const {
  std::vector<RuntimeRegion> gcd;
  for (const auto &d : dxe.MemorySpaceMap()) {
    if ((d.Attributes & EFI_MEMORY_RUNTIME) == 0 || d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    RuntimeRegion r;
    r.name = "gcd";
    r.base = d.BaseAddress & ~(kPage - 1);
    // Widens the descriptor to whole pages: base 0x1800 with length 0x1000 ends at 0x2800, so it
    // starts at page 1, ends before page 3 and takes 2 pages.
    r.pages = ((d.BaseAddress + d.Length + kPage - 1) / kPage) - r.base / kPage;
    r.type = d.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo ? EfiMemoryMappedIO : EfiRuntimeServicesData;
    gcd.push_back(std::move(r));
  }
  return registry_->Regions(gcd, offset);
}

EFI_STATUS SmmBoard::SwitchToVirtual(const DxeServicesModel &dxe, std::optional<uint64_t> offset) {
  const auto regions = RuntimeRegions(dxe, offset.value_or(config_.runtime.virtual_offset));
  auto map = RuntimeRegistryModel::MapOf(regions);
  // Calls through the runtime services table as an OS would, so whatever function the table holds
  // at that moment is the one used.
  EFI_RUNTIME_SERVICES *rt = boot_.SystemTable()->RuntimeServices;
  if (rt == nullptr || rt->SetVirtualAddressMap == nullptr) return EFI_UNSUPPORTED;
  return rt->SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                                  EFI_MEMORY_DESCRIPTOR_VERSION, map.data());
}

size_t SmmBoard::S3Resume(std::optional<uint8_t> clobber) {
  // Counted even when there is no lock box handler and nothing can be restored.
  ++resumes_;
  if (!lock_boxes_) {
    ctx_.trace.Record(event::kS3Resume, {{"lockbox_handler", std::string("none")}, {"restored", uint64_t{0}}});
    return 0;
  }
  // Must come before RestoreInPlace, or the fill would destroy the restored data. Only
  // restore-in-place boxes are overwritten, since the others would not be put back.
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
  ctx_.trace.Record(event::kS3Resume, std::move(f));
  return restored;
}

}  // namespace sim
