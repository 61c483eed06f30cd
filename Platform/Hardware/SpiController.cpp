#include "Hardware/SpiController.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "BoardText/NumberText.h"
#include "IndustryStandard/SpiFlashOpcodes.h"

namespace sim {

bool CycleTrigger::Matches(uint64_t cycle, uint8_t opcode) const {
  switch (kind) {
    case Kind::Always: return true;
    case Kind::Cycle: return cycle == value;
    case Kind::Opcode: return opcode == value;
  }
  return false;
}

std::string CycleTrigger::Text() const {
  switch (kind) {
    case Kind::Always: return "always";
    case Kind::Cycle: return fmt::format("cycle:{}", value);
    case Kind::Opcode: return fmt::format("opcode:0x{:02X}", value);
  }
  return "?";
}

// Cycle 0 is rejected because numbering starts at 1, so such a trigger could not fire. An opcode
// above 0xFF is rejected because it could not equal a one-byte opcode.
std::optional<CycleTrigger> ParseCycleTrigger(std::string_view text) {
  if (text == "always") return CycleTrigger{CycleTrigger::Kind::Always, 0};
  std::optional<uint64_t> v;
  if (text.starts_with("cycle:") && (v = ParseUnsignedText(text.substr(6))) && *v >= 1)
    return CycleTrigger{CycleTrigger::Kind::Cycle, *v};
  if (text.starts_with("opcode:") && (v = ParseUnsignedText(text.substr(7))) && *v <= 0xFF)
    return CycleTrigger{CycleTrigger::Kind::Opcode, *v};
  return std::nullopt;
}

namespace {

inline bool AnyMatches(const std::vector<CycleTrigger> &triggers, uint64_t cycle, uint8_t opcode) {
  return std::any_of(triggers.begin(), triggers.end(), [&](const CycleTrigger &t) { return t.Matches(cycle, opcode); });
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

// The register map and each register's access rules. A write changes the writable bits,
// clears the write-1-to-clear bits written as 1 and sets the set-once bits written as 1; a lock
// makes the controller ignore the whole write. Registers of a programmed cycle written while
// SCIP is set make the cycle fail (FCERR).
enum class SpiLock : uint8_t { None, Flockdn, Vcl };

struct SpiRegister {
  uint32_t offset = 0;
  unsigned size = 0;
  std::string_view name;
  uint32_t writable = 0;
  uint32_t w1c = 0;
  uint32_t set_once = 0;
  SpiLock lock = SpiLock::None;
  bool cycle = false;
  // A write while SCIP is set is a warning, not a diagnostic: SpiFlashInit clears the status
  // and programs the menu (and clears FDATA0 before its first cycle) without an idle wait. FADDR
  // and SSFC are written only after the wait, so one of those during a cycle is misuse.
  bool unguarded = false;
  // Read-only fields are added when read (from the descriptor, the cycle state or another
  // register); the other registers read as they are held.
  bool computed = false;
  uint32_t bytes = 0;   // the register's own bytes in a 32-bit load from its offset
  uint32_t starts = 0;  // the bit whose write starts a cycle (SSFC.SCGO, HSFC.FGO)
};

struct SpiRegisterMap {
  static constexpr uint8_t kNone = 0xFF;
  static constexpr size_t kCount = 17 + PCH_SPI_FDATA_COUNT + PCH_SPI_FREG_COUNT + PCH_SPI_PR_COUNT;
  // A byte of the block as a read gathers it, in four bytes so a poll loads no Register.
  struct Byte {
    uint8_t reg = kNone;     // the register holding it
    uint8_t lane = 0;        // its place in the register
    uint8_t left = 0;        // the register's bytes from this one on
    bool computed = false;   // the register's read adds fields (ReadComputed)
    uint8_t plain = 0;       // bytes from this one on (up to 8) read as held: one load answers them
  };
  std::array<SpiRegister, kCount> registers{};  // by offset
  std::array<Byte, SpiController::kSize> bytes{};
};

namespace {

using Ctl = SpiController;

// The map is a constant: a register named in the code is found while compiling, so reading one
// is a load of its bytes.
constexpr SpiRegisterMap BuildRegisterMap() {
  constexpr SpiLock F = SpiLock::Flockdn, V = SpiLock::Vcl, N = SpiLock::None;
  constexpr uint32_t kHsfsW1c = Ctl::kHsfsFdone | Ctl::kHsfsFcerr | Ctl::kHsfsAel;
  constexpr uint32_t kSsfsW1c = Ctl::kSsfsCds | Ctl::kSsfsFcerr | Ctl::kSsfsAel;
  constexpr uint32_t kHsfcWritable = 0xBF06;  // FDBC, FCYCLE, FSMIE; FGO starts a cycle and reads 0
  constexpr std::string_view kFdataNames[] = {"FDATA0", "FDATA1", "FDATA2",  "FDATA3",  "FDATA4",  "FDATA5",
                                              "FDATA6", "FDATA7", "FDATA8",  "FDATA9",  "FDATA10", "FDATA11",
                                              "FDATA12", "FDATA13", "FDATA14", "FDATA15"};
  constexpr std::string_view kFregNames[] = {"FREG0", "FREG1", "FREG2", "FREG3", "FREG4"};
  constexpr std::string_view kPrNames[] = {"PR0", "PR1", "PR2", "PR3", "PR4"};
  static_assert(std::size(kFdataNames) == PCH_SPI_FDATA_COUNT && std::size(kFregNames) == Ctl::kFregCount &&
                std::size(kPrNames) == Ctl::kPrCount);
  SpiRegisterMap m;
  size_t n = 0;
  auto add = [&](SpiRegister r) { m.registers[n++] = r; };
  //    offset        size  name      writable            w1c       set once          lock cycle unguarded
  add({Ctl::kBfpr,    4, "BFPR",    0,                   0,        0,                 N, false, false});
  add({Ctl::kHsfs,    2, "HSFS",    0,                   kHsfsW1c, Ctl::kHsfsFlockdn, N, false, false});
  add({Ctl::kHsfc,    2, "HSFC",    kHsfcWritable,       0,        0,                 N, false, false});
  add({Ctl::kFaddr,   4, "FADDR",   PCH_SPI_FADDR_MASK,  0,        0,                 N, true,  false});
  for (uint32_t i = 0; i < PCH_SPI_FDATA_COUNT; ++i)
    add({Ctl::kFdata0 + 4 * i, 4, kFdataNames[i], 0xFFFFFFFF, 0, 0, N, true, true});
  add({Ctl::kFrap,    4, "FRAP",    PCH_SPI_FRAP_BMRAG_MASK | PCH_SPI_FRAP_BMWAG_MASK, 0, 0, F, false, false});
  for (uint32_t i = 0; i < Ctl::kFregCount; ++i) add({Ctl::kFreg0 + 4 * i, 4, kFregNames[i]});
  for (uint32_t i = 0; i < Ctl::kPrCount; ++i)
    add({Ctl::kPr0 + 4 * i, 4, kPrNames[i], Ctl::kPrWritable, 0, 0, F, false, false});
  add({Ctl::kSsfs,    1, "SSFS",    0,                   kSsfsW1c, 0,                 N, true,  true});
  add({Ctl::kSsfc,    3, "SSFC",    Ctl::kSsfcWritable,  0,        0,                 N, true,  false});
  add({Ctl::kPreop,   2, "PREOP",   0xFFFF,              0,        0,                 F, true,  true});
  add({Ctl::kOptype,  2, "OPTYPE",  0xFFFF,              0,        0,                 F, true,  true});
  add({Ctl::kOpmenu0, 4, "OPMENU0", 0xFFFFFFFF,          0,        0,                 F, true,  true});
  add({Ctl::kOpmenu1, 4, "OPMENU1", 0xFFFFFFFF,          0,        0,                 F, true,  true});
  add({Ctl::kBbar,    4, "BBAR",    PCH_SPI_BBAR_MASK,   0,        0,                 F, false, false});
  add({Ctl::kFdoc,    4, "FDOC",    Ctl::kFdocWritable,  0,        0,                 N, false, false});
  add({Ctl::kFdod,    4, "FDOD",    0,                   0,        0,                 N, false, false});
  add({Ctl::kLvscc,   4, "LVSCC",   Ctl::kLvsccWritable, 0,        0,                 V, false, false});
  add({Ctl::kUvscc,   4, "UVSCC",   Ctl::kUvsccWritable, 0,        0,                 V, false, false});
  add({Ctl::kFpb,     4, "FPB",     0,                   0,        0,                 N, false, false});
  if (n != SpiRegisterMap::kCount) throw "the register count is wrong";
  for (size_t i = 0; i + 1 < n; ++i)
    if (m.registers[i].offset + m.registers[i].size > m.registers[i + 1].offset) throw "registers out of order or overlapping";
  for (SpiRegister &r : m.registers) {
    // The registers ReadComputed adds fields to; the list and its switch go together.
    r.computed = (r.offset >= Ctl::kFreg0 && r.offset < Ctl::kFreg0 + 4 * Ctl::kFregCount) || r.offset == Ctl::kBfpr ||
                 r.offset == Ctl::kHsfs || r.offset == Ctl::kFrap || r.offset == Ctl::kFdod || r.offset == Ctl::kFpb;
    r.bytes = r.size >= 4 ? 0xFFFFFFFFu : (1u << (8 * r.size)) - 1;
    r.starts = r.offset == Ctl::kSsfc ? Ctl::kSsfcScgo : r.offset == Ctl::kHsfc ? uint32_t{PCH_SPI_HSFC_FGO} : 0;
  }
  for (size_t i = 0; i < n; ++i)
    for (unsigned b = 0; b < m.registers[i].size; ++b)
      m.bytes[m.registers[i].offset + b] = {static_cast<uint8_t>(i), static_cast<uint8_t>(b),
                                            static_cast<uint8_t>(m.registers[i].size - b), m.registers[i].computed};
  for (size_t at = Ctl::kSize; at-- > 0;) {
    const SpiRegisterMap::Byte &b = m.bytes[at];
    const unsigned after = at + 1 < Ctl::kSize ? m.bytes[at + 1].plain : 0;
    m.bytes[at].plain = b.reg != SpiRegisterMap::kNone && !b.computed ? static_cast<uint8_t>(std::min(8u, after + 1)) : 0;
  }
  return m;
}

constexpr SpiRegisterMap kMap = BuildRegisterMap();

// The register at a fixed offset, found while compiling.
constexpr const SpiRegister &At(uint32_t offset) { return kMap.registers[kMap.bytes[offset].reg]; }

}  // namespace

inline uint32_t SpiController::Held(const Register &reg) const {
  uint32_t v;
  std::memcpy(&v, held_.data() + reg.offset, sizeof v);
  return v & reg.bytes;
}

// The four bytes from the register's offset are rewritten, the bytes past its size as they were.
inline void SpiController::Hold(const Register &reg, uint32_t value) {
  uint32_t v;
  std::memcpy(&v, held_.data() + reg.offset, sizeof v);
  v = (v & ~reg.bytes) | (value & reg.bytes);
  std::memcpy(held_.data() + reg.offset, &v, sizeof v);
}

inline uint32_t SpiController::Stored(uint32_t offset) const { return Held(At(offset)); }

inline void SpiController::Store(uint32_t offset, uint32_t value) { Hold(At(offset), value); }

inline bool SpiController::Plain(uint64_t offset, unsigned width) {
  return offset < kSize && width <= kMap.bytes[offset].plain;
}

const std::array<bool, SpiController::kSize> SpiController::kQuietWords = [] {
  std::array<bool, kSize> quiet{};
  for (uint64_t offset = 0; offset < kSize; ++offset) quiet[offset] = ReadsAsHeld(offset, 2);
  return quiet;
}();

// Inline in Read and Peek: a poll of SSFS is one such read, and the call's own cost showed.
[[gnu::always_inline]] inline uint64_t SpiController::Gather(uint64_t offset, unsigned width, bool &unmodelled) const {
  // Each register is read once for the bytes it holds: one 16-bit access at 0x90 reads SSFS and
  // the low byte of SSFC.
  if (Plain(offset, width)) return PlainBytes(offset, width);
  uint64_t value = 0;
  unsigned i = 0;
  while (i < width) {
    const uint64_t at = offset + i;
    const SpiRegisterMap::Byte b = at < kSize ? kMap.bytes[at] : SpiRegisterMap::Byte{};
    if (b.reg == SpiRegisterMap::kNone) {
      unmodelled = true;
      ++i;
      continue;
    }
    const unsigned n = std::min<unsigned>(width - i, b.left);  // 1 to 4
    const Register &reg = kMap.registers[b.reg];
    const uint64_t held = b.computed ? ReadComputed(reg) : Held(reg);
    value |= ((held >> (8 * b.lane)) & (~0ull >> (64 - 8 * n))) << (8 * i);
    i += n;
  }
  return value;
}

// FDATA0..15 are whole 32-bit registers side by side: the data bytes are the block's own.
static_assert(PCH_SPI_FDATA0 + 4 * PCH_SPI_FDATA_COUNT <= PCH_SPI_REGISTER_BLOCK_SIZE);

uint8_t SpiController::FdataByte(size_t i) const { return held_[kFdata0 + i]; }

void SpiController::SetFdataBytes(std::span<const uint8_t> bytes) {
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kFdataBytes), held_.begin() + kFdata0);
}

std::shared_ptr<const LoadedDescriptor> LoadedDescriptor::Load(std::span<const uint8_t> first_bytes,
                                                               const PchGeneration &generation) {
  auto loaded = std::make_shared<LoadedDescriptor>();
  loaded->image.assign(first_bytes.begin(), first_bytes.begin() + static_cast<ptrdiff_t>(std::min<size_t>(first_bytes.size(), kDescriptorSize)));
  loaded->image.resize(kDescriptorSize, 0xFF);
  loaded->info = ReadDescriptor(loaded->image, generation);
  return loaded;
}

namespace {

std::shared_ptr<const LoadedDescriptor> LoadFrom(const std::vector<SpiFlashChip *> &chips, const PchGeneration &generation) {
  if (chips.empty()) return LoadedDescriptor::Load({}, generation);
  return LoadedDescriptor::Load(chips[0]->Array().Bytes(0, kDescriptorSize), generation);
}

}  // namespace

SpiController::SpiController(Context &ctx, const SpiControllerConfig &config, const TimingTable &timing,
                             std::vector<SpiFlashChip *> chips)
    : SpiController(ctx, config, config.generation, timing, std::move(chips), nullptr) {}

SpiController::SpiController(Context &ctx, const SpiControllerConfig &config, const PchGeneration &generation,
                             const TimingTable &timing, std::vector<SpiFlashChip *> chips,
                             std::shared_ptr<const LoadedDescriptor> loaded)
    : ctx_(ctx),
      config_(config),
      timing_(timing),
      chips_(std::move(chips)),
      loaded_(loaded ? std::move(loaded) : LoadFrom(chips_, generation)),
      descriptor_image_(loaded_->image),
      descriptor_(loaded_->info) {
  config_.generation = generation;
  descriptor_valid_ = descriptor_.valid;
  Store(kHsfs, (config_.initial_hsfs & (kHsfsFdone | kHsfsFcerr | kHsfsAel)) | (config_.flockdn ? kHsfsFlockdn : 0));
  const bool stuck_from_reset = std::any_of(config_.scip_stuck.begin(), config_.scip_stuck.end(),
                                            [](const CycleTrigger &t) { return t.kind == CycleTrigger::Kind::Always; });
  Store(kSsfs, (config_.initial_ssfs & (kSsfsCds | kSsfsFcerr | kSsfsAel)) | (stuck_from_reset ? kSsfsScip : 0));
  Store(kPreop, config_.initial_preop);
  Store(kOptype, config_.initial_optype);
  Store(kOpmenu0, config_.initial_opmenu[0]);
  Store(kOpmenu1, config_.initial_opmenu[1]);
  Store(kLvscc, config_.initial_lvscc & kLvsccWritable);
  Store(kUvscc, config_.initial_uvscc & kUvsccWritable);
}

uint64_t SpiController::ClockHz() const {
  const uint32_t scf = (Stored(kSsfc) & PCH_SPI_SSFC_SCF_MASK) >> PCH_SPI_SSFC_SCF_SHIFT;
  if (scf == PCH_SPI_SSFC_SCF_33MHZ) return 33'000'000;
  // The floor of 1 Hz keeps BitsToPs from dividing by zero when the timing table holds no clock.
  return std::max<uint64_t>(timing_.spi_clock_hz, 1);  // 0 (20 MHz class) and the reserved codes
}

uint64_t SpiController::BitsToPs(uint64_t bits, uint64_t hz) {
  // Rounded up; in 64 bits where the product fits (a cycle's few hundred bits), wider for the
  // long status polls of an atomic cycle on a part still busy.
  uint64_t ps, sum;
  if (!__builtin_mul_overflow(bits, 1'000'000'000'000ull, &ps) && !__builtin_add_overflow(ps, hz - 1, &sum))
    return sum / hz;
  const unsigned __int128 wide = static_cast<unsigned __int128>(bits) * 1'000'000'000'000ull;
  return static_cast<uint64_t>((wide + hz - 1) / hz);
}

// The value behind FDOD: FDOC picks a section and a dword index, and each index step is 4 bytes
// from the section's base. An invalid descriptor reads as all ones, a reserved section as 0.
uint32_t SpiController::DescriptorSectionDword(unsigned section, unsigned index) const {
  if (!descriptor_valid_) return 0xFFFFFFFF;
  uint32_t base;
  switch (section) {
    case PCH_SPI_FDOC_SECTION_MAP: base = descriptor_.signature_offset; break;
    case PCH_SPI_FDOC_SECTION_COMPONENT: base = descriptor_.fcba; break;
    case PCH_SPI_FDOC_SECTION_REGION: base = descriptor_.frba; break;
    case PCH_SPI_FDOC_SECTION_MASTER: base = descriptor_.fmba; break;
    default: return 0;  // reserved sections
  }
  return ImageDword(descriptor_image_, base + 4ull * index);
}

uint32_t SpiController::RegionAccess() const {
  // Without a valid descriptor the PCH enforces no regions.
  if (!descriptor_valid_) return PCH_SPI_FRAP_BRRA_MASK | PCH_SPI_FRAP_BRWA_MASK;
  // Master 0 is taken as the host. A valid descriptor that lists no masters grants it nothing, so
  // addressed cycles that fall inside a region are refused.
  const uint32_t host = descriptor_.masters.empty() ? 0 : descriptor_.masters[0];
  const uint32_t read = (host & PCH_SPI_FLMSTR_READ_MASK) >> PCH_SPI_FLMSTR_READ_SHIFT;
  const uint32_t write = (host & PCH_SPI_FLMSTR_WRITE_MASK) >> PCH_SPI_FLMSTR_WRITE_SHIFT;
  return read << PCH_SPI_FRAP_BRRA_SHIFT | write << PCH_SPI_FRAP_BRWA_SHIFT;
}

// Limits are inclusive and the lowest-numbered matching region wins. The cap of 8 matches the
// eight permission bits per direction in FRAP. An address outside all regions gives nullopt, and
// Protection then skips the permission test.
std::optional<int> SpiController::RegionOf(uint32_t address) const {
  if (!descriptor_valid_) return std::nullopt;
  for (size_t i = 0; i < descriptor_.regions.size() && i < 8; ++i) {
    const DescriptorRegionInfo &r = descriptor_.regions[i];
    if (r.region && address >= r.region->base && address <= r.region->limit) return static_cast<int>(i);
  }
  return std::nullopt;
}

uint32_t SpiController::ReadComputed(const Register &reg) const {
  const uint32_t o = reg.offset;
  const uint32_t v = Held(reg);
  if (o >= kFreg0 && o < kFreg0 + 4 * kFregCount)
    return descriptor_valid_ ? descriptor_.regions[(o - kFreg0) / 4].raw & RegionMask() : 0;
  switch (o) {
    case kBfpr: return descriptor_valid_ ? descriptor_.regions[1].raw & RegionMask() : 0;
    case kHsfs:
      return v | kHsfsFdopss | ((Stored(kLvscc) & PCH_SPI_VSCC_BES_MASK) << PCH_SPI_HSFS_BERASE_SHIFT) |
             (descriptor_valid_ ? kHsfsFdv : 0);
    case kFrap: return v | RegionAccess();
    case kFdod:
      return DescriptorSectionDword((Stored(kFdoc) & PCH_SPI_FDOC_FDSS_MASK) >> PCH_SPI_FDOC_FDSS_SHIFT,
                                    (Stored(kFdoc) & PCH_SPI_FDOC_FDSI_MASK) >> PCH_SPI_FDOC_FDSI_SHIFT);
    case kFpb: return descriptor_valid_ ? ImageDword(descriptor_image_, descriptor_.fcba + 8) & PCH_SPI_FPB_FPBA_MASK : 0;
  }
  return v;
}

inline bool SpiController::Locked(const Register &reg) const {
  switch (reg.lock) {
    case SpiLock::Flockdn: return (Stored(kHsfs) & kHsfsFlockdn) != 0;
    case SpiLock::Vcl: return (Stored(kLvscc) & kVsccVcl) != 0;
    case SpiLock::None: return false;
  }
  return false;
}

void SpiController::ReportBusyWrite(const Register &reg) {
  const std::string what = fmt::format("write to {} while SCIP is set (a cycle runs): the controller sets FCERR", reg.name);
  if (reg.unguarded)
    ctx_.Warn("spi-write-during-cycle",
              what + "; SpiFlashInit clears the status, programs the menu and clears FDATA0 without an idle wait");
  else
    ctx_.Diagnose("spi-write-during-cycle", what + "; the cycle's own registers are written only after SCIP clears");
}

// Most writes meet neither a running cycle nor a lock: they update the register in line.
inline void SpiController::WriteRegister(const Register &reg, uint32_t data, uint32_t mask) {
  if ((reg.cycle && CycleRunning()) || (reg.lock != SpiLock::None && Locked(reg))) [[unlikely]] {
    WriteGuarded(reg, data, mask);
    return;
  }
  Update(reg, data, mask);
}

inline void SpiController::Update(const Register &reg, uint32_t data, uint32_t mask) {
  const uint32_t m = mask & reg.writable;
  uint32_t value = (Held(reg) & ~m) | (data & m);
  value &= ~(data & mask & reg.w1c);
  value |= data & mask & reg.set_once;
  Hold(reg, value);
  if (data & mask & reg.starts) [[unlikely]] Start(reg);
}

void SpiController::Start(const Register &reg) {
  if (reg.offset == kSsfc) {
    StartCycle();
    return;
  }
  // HSFC.FGO. Hardware sequencing is not modelled: refuse the cycle as an error, never as done.
  Store(kHsfs, Stored(kHsfs) | kHsfsFcerr);
  ctx_.Diagnose("spi-hwseq-unmodelled", "HSFC.FGO set: hardware-sequenced flash cycles are not modelled; HSFS.FCERR set");
}

void SpiController::WriteGuarded(const Register &reg, uint32_t data, uint32_t mask) {
  if (reg.cycle && CycleRunning()) {
    // Software may not touch a programmed cycle's registers while it runs.
    Store(kSsfs, Stored(kSsfs) | kSsfsFcerr);
    ctx_.trace.Record(event::kSpiBusyWrite, {{"register", std::string(reg.name)}});
    ReportBusyWrite(reg);
    if (reg.offset == kSsfc) {
      // The write lands but cannot start another cycle.
      Hold(reg, (Held(reg) & ~(mask & reg.writable)) | (data & mask & reg.writable));
      return;
    }
  }
  if (Locked(reg)) {
    const char *lock = reg.lock == SpiLock::Flockdn ? "FLOCKDN" : "VCL";
    ctx_.trace.Record(event::kSpiWriteIgnored, {{"register", std::string(reg.name)}, {"reason", std::string(lock)}});
    ctx_.Warn("spi-write-locked", fmt::format("write of 0x{:X} to {} ignored: {} is set (the driver programs the "
                                              "controller without reading the lock)",
                                              data & mask, reg.name, lock));
    return;
  }
  Update(reg, data, mask);
}

void SpiController::EndCycle() {
  const Pending &done = *pending_;
  SetFdataBytes(std::span(done.read_data).first(done.read_count));
  Store(kSsfs, (Stored(kSsfs) | done.set_status) & ~uint32_t{kSsfsScip});
  pending_.reset();
}

// Returns the part's index and rewrites the address relative to it. With an 8 MiB first component,
// address 0x900000 selects part 1 at 0x100000. A single part gets every address unchanged, and -1
// means that none is fitted.
int SpiController::SelectChip(uint32_t address, uint32_t &chip_address) const {
  chip_address = address;
  if (chips_.empty()) return -1;
  if (chips_.size() == 1) return 0;
  // The second part starts where component 1 ends, by the descriptor's density.
  uint64_t boundary = chips_[0]->Size();
  // The descriptor's density takes precedence over the fitted size, so a descriptor that disagrees
  // with the board moves the boundary.
  if (descriptor_valid_ && descriptor_.components >= 2 && descriptor_.density_bytes[0] != 0)
    boundary = descriptor_.density_bytes[0];
  if (address < boundary) return 0;
  chip_address = static_cast<uint32_t>(address - boundary);
  return 1;
}

std::optional<std::string> SpiController::Protection(uint8_t opcode, uint8_t prefix, bool atomic, unsigned type,
                                                     uint32_t address) const {
  if (descriptor_valid_) {
    for (int i = 0; i < 4; ++i) {
      const auto banned = static_cast<uint8_t>(descriptor_.flill >> (8 * i));
      if (opcode == banned || (atomic && prefix == banned)) return std::string("FLILL");
    }
  }
  if (type >= PCH_SPI_OPTYPE_READ_ADDRESS) {
    const bool write = type == PCH_SPI_OPTYPE_WRITE_ADDRESS;
    // The region permissions of the host master (FRAP BRRA/BRWA, from FLMSTR1).
    if (auto region = RegionOf(address)) {
      const uint32_t access = RegionAccess();
      const uint32_t bits = write ? (access & PCH_SPI_FRAP_BRWA_MASK) >> PCH_SPI_FRAP_BRWA_SHIFT
                                  : (access & PCH_SPI_FRAP_BRRA_MASK) >> PCH_SPI_FRAP_BRRA_SHIFT;
      if ((bits & (1u << *region)) == 0) return fmt::format("FRAP: no host {} access to region {}", write ? "write" : "read", *region);
    }
    const uint32_t guard = write ? PCH_SPI_PR_WPE : PCH_SPI_PR_RPE;
    for (unsigned i = 0; i < kPrCount; ++i) {
      const uint32_t pr = Stored(kPr0 + 4 * i);
      if ((pr & guard) == 0) continue;  // the range does not guard this direction
      const uint32_t base = ((pr & PCH_SPI_PR_BASE_MASK) >> PCH_SPI_PR_BASE_SHIFT) << PCH_SPI_REGION_UNIT_SHIFT;
      const uint32_t limit = (((pr & PCH_SPI_PR_LIMIT_MASK) >> PCH_SPI_PR_LIMIT_SHIFT) << PCH_SPI_REGION_UNIT_SHIFT) | 0xFFF;
      if (address >= base && address <= limit) return fmt::format("PR{}", i);
    }
  }
  return std::nullopt;
}

void SpiController::StartCycle() {
  // The cycle is filled in where the log keeps it; one that a stopped run cuts short before it
  // is recorded leaves no entry.
  if (cycles_.capacity() == 0) cycles_.reserve(32);  // a boot runs from a few to a few dozen
  cycles_.emplace_back();
  try {
    RunCycle(cycles_.back());
  } catch (...) {
    cycles_.pop_back();
    throw;
  }
}

void SpiController::RunCycle(SpiCycle &c) {
  const uint64_t now = ctx_.clock.Now();
  c.number = ++cycle_count_;
  c.start_ps = c.end_ps = now;
  const uint32_t ssfc = Stored(kSsfc), preop = Stored(kPreop);
  c.atomic = (ssfc & kSsfcAcs) != 0;
  c.prefix = static_cast<uint8_t>((ssfc & kSsfcSpop) ? (preop & PCH_SPI_PREOP_1_MASK) >> PCH_SPI_PREOP_1_SHIFT
                                                      : preop & PCH_SPI_PREOP_0_MASK);
  c.menu_entry = static_cast<uint8_t>((ssfc & PCH_SPI_SSFC_COP_MASK) >> PCH_SPI_SSFC_COP_SHIFT);
  c.opcode = static_cast<uint8_t>(Stored(c.menu_entry < 4 ? kOpmenu0 : kOpmenu1) >> (8 * (c.menu_entry % 4)));
  c.type = (Stored(kOptype) & PCH_SPI_OPTYPE_ENTRY_MASK(c.menu_entry)) >> PCH_SPI_OPTYPE_ENTRY_SHIFT(c.menu_entry);
  c.addressed = c.type >= PCH_SPI_OPTYPE_READ_ADDRESS;
  c.address = Stored(kFaddr) & PCH_SPI_FADDR_MASK;
  c.data_phase = (ssfc & kSsfcDs) != 0;
  const size_t count = c.data_phase ? ((ssfc & PCH_SPI_SSFC_DBC_MASK) >> PCH_SPI_SSFC_DBC_SHIFT) + 1 : 0;
  const bool writes = (c.type & 1) != 0;
  uint32_t chip_address = 0;
  c.chip = SelectChip(c.address, chip_address);

  const bool injected = ctx_.faults.ShouldFail(FaultPoint("spi.Cycle"));
  const bool ael_injected = ctx_.faults.ShouldFail(FaultPoint("spi.CycleAel"));
  // SCIP stuck persists: once the point fires, no later cycle ends either.
  scip_stuck_injected_ = ctx_.faults.ShouldFail(FaultPoint("spi.ScipStuck")) || scip_stuck_injected_;
  const bool fcerr = injected || AnyMatches(config_.fcerr, c.number, c.opcode);
  const bool ael = ael_injected || AnyMatches(config_.ael, c.number, c.opcode);
  const bool stuck = scip_stuck_injected_ || AnyMatches(config_.scip_stuck, c.number, c.opcode);
  const bool lost = AnyMatches(config_.never_completes, c.number, c.opcode);

  // Cycles refused before they reach the part: protection, or a board-injected error.
  if (auto rule = Protection(c.opcode, c.prefix, c.atomic, c.type, c.address)) {
    c.result = "fcerr";
    c.reason = *rule;
    Store(kSsfs, Stored(kSsfs) | kSsfsFcerr);
    RecordCycle(c, false);
    return;
  }
  if (fcerr && !config_.fcerr_sets_cds) {
    c.result = "fcerr";
    c.reason = injected ? "injected" : "board";
    Store(kSsfs, Stored(kSsfs) | kSsfsFcerr);
    RecordCycle(c, injected);
    return;
  }
  if (ael) {
    c.result = "ael";
    c.reason = ael_injected ? "injected" : "board";
    Store(kSsfs, Stored(kSsfs) | kSsfsCds | kSsfsAel);
    RecordCycle(c, ael_injected);
    return;
  }

  // Bus time is counted in bits from the start of the cycle, so that rounding to picoseconds
  // happens once. A cycle moves at most the FDATA bytes, so its buffers are fixed.
  SpiFlashChip *chip = c.chip >= 0 ? chips_[static_cast<size_t>(c.chip)] : nullptr;
  uint64_t bits = 0;
  const uint64_t hz = ClockHz();  // SSFC.SCF as the cycle started
  auto at = [&](uint64_t b) { return now + BitsToPs(b, hz); };
  auto send = [&](std::span<const uint8_t> mosi, std::span<uint8_t> miso) {
    if (chip != nullptr) chip->Transaction(mosi, miso, at(bits));
    else std::fill(miso.begin(), miso.end(), uint8_t{0xFF});
    bits += 8 * (mosi.size() + miso.size());
  };

  if (c.atomic) {
    const uint8_t prefix[1] = {c.prefix};
    send(prefix, {});
  }
  std::array<uint8_t, 4 + kFdataBytes> mosi;
  size_t sent = 0;
  mosi[sent++] = c.opcode;
  if (c.addressed) {
    mosi[sent++] = static_cast<uint8_t>(chip_address >> 16);
    mosi[sent++] = static_cast<uint8_t>(chip_address >> 8);
    mosi[sent++] = static_cast<uint8_t>(chip_address);
  }
  const size_t header = sent;
  if (writes)
    for (size_t i = 0; i < count; ++i) mosi[sent++] = FdataByte(i);
  std::array<uint8_t, kFdataBytes> read;
  const std::span<uint8_t> read_bytes = std::span(read).first(writes ? 0 : count);
  send(std::span(mosi).first(sent), read_bytes);
  if (writes) c.data.assign(std::span(mosi).subspan(header, sent - header));
  else c.data.assign(read_bytes);

  bool never_idle = false;
  if (c.atomic) {
    // Poll the part's status (0x05 and one status byte) until write-in-progress clears; the
    // status is sampled as its byte starts, 8 bits into the poll.
    if (chip == nullptr) {
      never_idle = true;  // a floating MISO reads busy for ever
    } else {
      const uint64_t busy_until = chip->BusyUntil();
      uint64_t k = 0;
      if (at(bits + 8) < busy_until) {
        k = (busy_until - at(bits + 8)) / BitsToPs(16, hz);
        while (k > 0 && at(bits + 8 + 16 * (k - 1)) >= busy_until) --k;
        while (at(bits + 8 + 16 * k) < busy_until) ++k;
      }
      c.polls = static_cast<unsigned>(k + 1);
      bits += 16 * k;
      const uint8_t status_op[1] = {SPI_OPCODE_RDSR};
      uint8_t status[1];
      send(status_op, status);
    }
  }
  const uint64_t t = at(bits);
  c.end_ps = t;

  if (stuck || never_idle) {
    // The bus transfer happened, but the cycle never ends: SCIP stays set, FDATA keeps its bytes.
    c.result = "stuck";
    c.reason = never_idle ? "no part answers the status poll" : scip_stuck_injected_ ? "injected" : "board";
    Store(kSsfs, Stored(kSsfs) | kSsfsScip);
    RecordCycle(c, false);
    return;
  }
  Store(kSsfs, Stored(kSsfs) | kSsfsScip);
  Pending &p = pending_.emplace();
  p.end_ps = t;
  if (!writes) {
    std::copy(read_bytes.begin(), read_bytes.end(), p.read_data.begin());
    p.read_count = static_cast<uint8_t>(read_bytes.size());
  }
  if (lost) {
    c.result = "lost";
    c.reason = "board";
  } else if (fcerr) {
    c.result = "fcerr";
    c.reason = injected ? "injected" : "board";
    p.set_status = kSsfsCds | kSsfsFcerr;
  } else {
    c.result = "done";
    p.set_status = kSsfsCds;
  }
  RecordCycle(c, injected);
}

void SpiController::RecordCycle(SpiCycle &c, bool injected) {
  c.seq = ctx_.trace.NextSeq();
  if (ctx_.trace.Wants(event::kSpiCycle)) {
    std::vector<TraceField> f;
    f.reserve(13);
    f.emplace_back("cycle", c.number);
    f.emplace_back("opcode", uint64_t{c.opcode});
    f.emplace_back("entry", uint64_t{c.menu_entry});
    f.emplace_back("type", uint64_t{c.type});
    if (c.atomic) f.emplace_back("prefix", uint64_t{c.prefix});
    if (c.addressed) f.emplace_back("address", uint64_t{c.address});
    f.emplace_back("bytes", static_cast<uint64_t>(c.data.size()));
    if (!c.data.empty()) f.emplace_back("data", HexBytes(c.data));
    if (c.atomic) f.emplace_back("polls", uint64_t{c.polls});
    f.emplace_back("chip", static_cast<uint64_t>(static_cast<int64_t>(c.chip)));
    f.emplace_back("result", c.result);
    if (!c.reason.empty()) f.emplace_back("reason", c.reason);
    f.emplace_back("duration_ps", c.end_ps - c.start_ps);
    if (injected) f.emplace_back("fault", std::string("injected"));
    ctx_.trace.Record(event::kSpiCycle, std::move(f));
  } else {
    ctx_.trace.Unkept();  // not kept: it takes its sequence number only
  }
}

bool SpiController::Read(uint64_t offset, unsigned width, uint64_t &value) {
  Settle();
  // The usual read: bytes of one register held as they read (a status poll, FDATA).
  if (ReadsAsHeld(offset, width)) [[likely]] {
    value = PlainBytes(offset, width);
    return true;
  }
  return ReadOther(offset, width, value);
}

bool SpiController::ReadOther(uint64_t offset, unsigned width, uint64_t &value) {
  bool unmodelled = false;
  value = Gather(offset, width, unmodelled);
  // A descriptor dword that reads all ones, as a flash part misread or a read cut short gives.
  if (offset == kFdod && ctx_.faults.ShouldFail(FaultPoint("spi.DescriptorDword"))) [[unlikely]]
    value = DescriptorDwordLost(width);
  if (unmodelled) [[unlikely]]
    UnmodelledRead(offset, width);
  return true;
}

uint64_t SpiController::DescriptorDwordLost(unsigned width) {
  ctx_.trace.Record(event::kSpiFault, {{"fault", std::string("descriptor dword all ones")}});
  return Bus::AllOnes(width);
}

void SpiController::UnmodelledRead(uint64_t offset, unsigned width) {
  ctx_.Diagnose("spi-register-unmodelled",
                fmt::format("{}-byte read at SPIBAR + 0x{:X} reaches bytes no modelled register holds (read 0)", width, offset));
}

bool SpiController::Write(uint64_t offset, unsigned width, uint64_t value) {
  Settle();
  if (offset < kSize) {
    // The usual access lies in one register: its bytes are this access's, in its lanes.
    const SpiRegisterMap::Byte b = kMap.bytes[offset];
    if (b.reg != SpiRegisterMap::kNone && width <= b.left) [[likely]] {
      const uint64_t ones = Bus::AllOnes(width);
      WriteRegister(kMap.registers[b.reg], static_cast<uint32_t>((value & ones) << (8 * b.lane)),
                    static_cast<uint32_t>(ones << (8 * b.lane)));
      return true;
    }
  }
  WriteAcross(offset, width, value);
  return true;
}

void SpiController::WriteAcross(uint64_t offset, unsigned width, uint64_t value) {
  bool unmodelled = false;
  // Gather the bytes register by register, in address order, so that one access that spans two
  // registers (SSFS and SSFC at 0x90) updates each once with the bytes it carries.
  unsigned i = 0;
  while (i < width) {
    const uint64_t at = offset + i;
    const SpiRegisterMap::Byte b = at < kSize ? kMap.bytes[at] : SpiRegisterMap::Byte{};
    if (b.reg == SpiRegisterMap::kNone) {
      unmodelled = true;
      ++i;
      continue;
    }
    const unsigned n = std::min<unsigned>(width - i, b.left);
    const uint64_t ones = Bus::AllOnes(n);
    const auto mask = static_cast<uint32_t>(ones << (8 * b.lane));
    const auto data = static_cast<uint32_t>(((value >> (8 * i)) & ones) << (8 * b.lane));
    i += n;
    WriteRegister(kMap.registers[b.reg], data, mask);
  }
  if (unmodelled)
    ctx_.Diagnose("spi-register-unmodelled",
                  fmt::format("{}-byte write of 0x{:X} at SPIBAR + 0x{:X} reaches bytes no modelled register holds (ignored)",
                              width, value, offset));
}

uint64_t SpiController::Peek(uint64_t offset, unsigned width) {
  Settle();
  bool unmodelled = false;
  return Gather(offset, width, unmodelled);
}

}  // namespace sim
