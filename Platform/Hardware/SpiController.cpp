#include "Hardware/SpiController.h"

#include <fmt/format.h>

#include <algorithm>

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

bool AnyMatches(const std::vector<CycleTrigger> &triggers, uint64_t cycle, uint8_t opcode) {
  return std::any_of(triggers.begin(), triggers.end(), [&](const CycleTrigger &t) { return t.Matches(cycle, opcode); });
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

}  // namespace

// The register map and each register's access rules. A write changes the writable bits,
// clears the write-1-to-clear bits written as 1 and sets the set-once bits written as 1; a lock
// makes the controller ignore the whole write. Registers of a programmed cycle written while
// SCIP is set make the cycle fail (FCERR).
enum class SpiLock { None, Flockdn, Vcl };

struct SpiController::Register {
  uint32_t offset;
  unsigned size;
  std::string name;
  uint32_t writable = 0;
  uint32_t w1c = 0;
  uint32_t set_once = 0;
  SpiLock lock = SpiLock::None;
  bool cycle = false;
  // A write while SCIP is set is a warning, not a diagnostic: SpiFlashInit clears the status
  // and programs the menu (and clears FDATA0 before its first cycle) without an idle wait. FADDR
  // and SSFC are written only after the wait, so one of those during a cycle is misuse.
  bool unguarded = false;
};

const std::vector<SpiController::Register> &SpiController::Map() {
  static const std::vector<Register> kMap = [] {
    constexpr SpiLock F = SpiLock::Flockdn, V = SpiLock::Vcl, N = SpiLock::None;
    constexpr uint32_t kHsfsW1c = kHsfsFdone | kHsfsFcerr | kHsfsAel;
    constexpr uint32_t kSsfsW1c = kSsfsCds | kSsfsFcerr | kSsfsAel;
    constexpr uint32_t kHsfcWritable = 0xBF06;  // FDBC, FCYCLE, FSMIE; FGO starts a cycle and reads 0
    //                offset    size  name      writable            w1c       set once      lock cycle unguarded
    std::vector<Register> map = {
        {kBfpr,    4, "BFPR",    0,                   0,        0,            N, false, false},
        {kHsfs,    2, "HSFS",    0,                   kHsfsW1c, kHsfsFlockdn, N, false, false},
        {kHsfc,    2, "HSFC",    kHsfcWritable,       0,        0,            N, false, false},
        {kFaddr,   4, "FADDR",   PCH_SPI_FADDR_MASK,  0,        0,            N, true,  false},
        {kFrap,    4, "FRAP",    PCH_SPI_FRAP_BMRAG_MASK | PCH_SPI_FRAP_BMWAG_MASK, 0, 0, F, false, false},
        {kSsfs,    1, "SSFS",    0,                   kSsfsW1c, 0,            N, true,  true},
        {kSsfc,    3, "SSFC",    kSsfcWritable,       0,        0,            N, true,  false},
        {kPreop,   2, "PREOP",   0xFFFF,              0,        0,            F, true,  true},
        {kOptype,  2, "OPTYPE",  0xFFFF,              0,        0,            F, true,  true},
        {kOpmenu0, 4, "OPMENU0", 0xFFFFFFFF,          0,        0,            F, true,  true},
        {kOpmenu1, 4, "OPMENU1", 0xFFFFFFFF,          0,        0,            F, true,  true},
        {kBbar,    4, "BBAR",    PCH_SPI_BBAR_MASK,   0,        0,            F, false, false},
        {kFdoc,    4, "FDOC",    kFdocWritable,       0,        0,            N, false, false},
        {kFdod,    4, "FDOD",    0,                   0,        0,            N, false, false},
        {kLvscc,   4, "LVSCC",   kLvsccWritable,      0,        0,            V, false, false},
        {kUvscc,   4, "UVSCC",   kUvsccWritable,      0,        0,            V, false, false},
        {kFpb,     4, "FPB",     0,                   0,        0,            N, false, false}};
    for (uint32_t i = 0; i < PCH_SPI_FDATA_COUNT; ++i)
      map.push_back({kFdata0 + 4 * i, 4, fmt::format("FDATA{}", i), 0xFFFFFFFF, 0, 0, N, true, true});
    for (uint32_t i = 0; i < kFregCount; ++i) map.push_back({kFreg0 + 4 * i, 4, fmt::format("FREG{}", i)});
    for (uint32_t i = 0; i < kPrCount; ++i)
      map.push_back({kPr0 + 4 * i, 4, fmt::format("PR{}", i), kPrWritable, 0, 0, F, false, false});
    std::sort(map.begin(), map.end(), [](const Register &a, const Register &b) { return a.offset < b.offset; });
    return map;
  }();
  return kMap;
}

const SpiController::Register *SpiController::Find(uint32_t offset) {
  // One entry per byte of the block: the register that holds it.
  static const std::vector<const Register *> kByByte = [] {
    std::vector<const Register *> bytes(kSize, nullptr);
    for (const auto &r : Map())
      for (unsigned b = 0; b < r.size; ++b) bytes[r.offset + b] = &r;
    return bytes;
  }();
  return offset < kSize ? kByByte[offset] : nullptr;
}

uint32_t &SpiController::Stored(uint32_t offset) {
  return values_[static_cast<size_t>(Find(offset) - Map().data())];
}

uint32_t SpiController::Stored(uint32_t offset) const {
  return values_[static_cast<size_t>(Find(offset) - Map().data())];
}

uint8_t SpiController::FdataByte(size_t i) const {
  return static_cast<uint8_t>(Stored(static_cast<uint32_t>(kFdata0 + i / 4 * 4)) >> (8 * (i % 4)));
}

void SpiController::SetFdataBytes(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size() && i < kFdataBytes; ++i) {
    uint32_t &dword = Stored(static_cast<uint32_t>(kFdata0 + i / 4 * 4));
    const unsigned shift = 8 * (i % 4);
    dword = (dword & ~(0xFFu << shift)) | static_cast<uint32_t>(bytes[i]) << shift;
  }
}

SpiController::SpiController(Context &ctx, const SpiControllerConfig &config, const TimingTable &timing,
                             std::vector<SpiFlashChip *> chips)
    : ctx_(ctx), config_(config), timing_(timing), chips_(std::move(chips)), values_(Map().size(), 0) {
  if (!chips_.empty()) {
    descriptor_image_ = chips_[0]->Array().Bytes(0, kDescriptorSize);
  }
  descriptor_image_.resize(kDescriptorSize, 0xFF);
  descriptor_ = ReadDescriptor(descriptor_image_, config_.generation);
  descriptor_valid_ = descriptor_.valid;
  Stored(kHsfs) = (config_.initial_hsfs & (kHsfsFdone | kHsfsFcerr | kHsfsAel)) | (config_.flockdn ? kHsfsFlockdn : 0);
  Stored(kSsfs) = config_.initial_ssfs & (kSsfsCds | kSsfsFcerr | kSsfsAel);
  Stored(kPreop) = config_.initial_preop;
  Stored(kOptype) = config_.initial_optype;
  Stored(kOpmenu0) = config_.initial_opmenu[0];
  Stored(kOpmenu1) = config_.initial_opmenu[1];
  Stored(kLvscc) = config_.initial_lvscc & kLvsccWritable;
  Stored(kUvscc) = config_.initial_uvscc & kUvsccWritable;
  scip_forever_ = std::any_of(config_.scip_stuck.begin(), config_.scip_stuck.end(),
                              [](const CycleTrigger &t) { return t.kind == CycleTrigger::Kind::Always; });
}

uint64_t SpiController::ClockHz() const {
  const uint32_t scf = (Stored(kSsfc) & PCH_SPI_SSFC_SCF_MASK) >> PCH_SPI_SSFC_SCF_SHIFT;
  if (scf == PCH_SPI_SSFC_SCF_33MHZ) return 33'000'000;
  return std::max<uint64_t>(timing_.spi_clock_hz, 1);  // 0 (20 MHz class) and the reserved codes
}

uint64_t SpiController::BitsToPs(uint64_t bits) const {
  const unsigned __int128 ps = static_cast<unsigned __int128>(bits) * 1'000'000'000'000ull;
  const uint64_t hz = ClockHz();
  return static_cast<uint64_t>((ps + hz - 1) / hz);
}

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
  const uint32_t host = descriptor_.masters.empty() ? 0 : descriptor_.masters[0];
  const uint32_t read = (host & PCH_SPI_FLMSTR_READ_MASK) >> PCH_SPI_FLMSTR_READ_SHIFT;
  const uint32_t write = (host & PCH_SPI_FLMSTR_WRITE_MASK) >> PCH_SPI_FLMSTR_WRITE_SHIFT;
  return read << PCH_SPI_FRAP_BRRA_SHIFT | write << PCH_SPI_FRAP_BRWA_SHIFT;
}

std::optional<int> SpiController::RegionOf(uint32_t address) const {
  if (!descriptor_valid_) return std::nullopt;
  for (size_t i = 0; i < descriptor_.regions.size() && i < 8; ++i) {
    const DescriptorRegionInfo &r = descriptor_.regions[i];
    if (r.region && address >= r.region->base && address <= r.region->limit) return static_cast<int>(i);
  }
  return std::nullopt;
}

uint32_t SpiController::ReadRegister(const Register &reg) const {
  const uint32_t o = reg.offset;
  const uint32_t v = values_[static_cast<size_t>(&reg - Map().data())];
  if (o >= kFreg0 && o < kFreg0 + 4 * kFregCount)
    return descriptor_valid_ ? descriptor_.regions[(o - kFreg0) / 4].raw & RegionMask() : 0;
  switch (o) {
    case kBfpr: return descriptor_valid_ ? descriptor_.regions[1].raw & RegionMask() : 0;
    case kHsfs:
      return v | kHsfsFdopss | ((Stored(kLvscc) & PCH_SPI_VSCC_BES_MASK) << PCH_SPI_HSFS_BERASE_SHIFT) |
             (descriptor_valid_ ? kHsfsFdv : 0);
    case kFrap: return v | RegionAccess();
    case kSsfs: return v | (CycleRunning() ? kSsfsScip : 0);
    case kFdod:
      return DescriptorSectionDword((Stored(kFdoc) & PCH_SPI_FDOC_FDSS_MASK) >> PCH_SPI_FDOC_FDSS_SHIFT,
                                    (Stored(kFdoc) & PCH_SPI_FDOC_FDSI_MASK) >> PCH_SPI_FDOC_FDSI_SHIFT);
    case kFpb: return descriptor_valid_ ? ImageDword(descriptor_image_, descriptor_.fcba + 8) & PCH_SPI_FPB_FPBA_MASK : 0;
  }
  return v;
}

bool SpiController::Locked(const Register &reg) const {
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

void SpiController::WriteRegister(const Register &reg, uint32_t data, uint32_t mask) {
  uint32_t &value = values_[static_cast<size_t>(&reg - Map().data())];
  const uint32_t o = reg.offset;

  if (reg.cycle && CycleRunning()) {
    // Software may not touch a programmed cycle's registers while it runs.
    Stored(kSsfs) |= kSsfsFcerr;
    ctx_.trace.Record(event::kSpiBusyWrite, {{"register", reg.name}});
    ReportBusyWrite(reg);
    if (o == kSsfc) {
      // The write lands but cannot start another cycle.
      value = (value & ~(mask & reg.writable)) | (data & mask & reg.writable);
      return;
    }
  }
  if (Locked(reg)) {
    const char *lock = reg.lock == SpiLock::Flockdn ? "FLOCKDN" : "VCL";
    ctx_.trace.Record(event::kSpiWriteIgnored, {{"register", reg.name}, {"reason", std::string(lock)}});
    ctx_.Warn("spi-write-locked", fmt::format("write of 0x{:X} to {} ignored: {} is set (the driver programs the "
                                              "controller without reading the lock)",
                                              data & mask, reg.name, lock));
    return;
  }

  const uint32_t m = mask & reg.writable;
  value = (value & ~m) | (data & m);
  value &= ~(data & mask & reg.w1c);
  value |= data & mask & reg.set_once;

  if (o == kSsfc && (data & mask & kSsfcScgo)) StartCycle();
  if (o == kHsfc && (data & mask & PCH_SPI_HSFC_FGO)) {
    // Hardware sequencing is not modelled: refuse the cycle as an error, never as done.
    Stored(kHsfs) |= kHsfsFcerr;
    ctx_.Diagnose("spi-hwseq-unmodelled", "HSFC.FGO set: hardware-sequenced flash cycles are not modelled; HSFS.FCERR set");
  }
}

void SpiController::Settle() {
  if (!pending_ || ctx_.clock.Now() < pending_->end_ps) return;
  Pending done = std::move(*pending_);
  pending_.reset();
  SetFdataBytes(done.read_data);
  Stored(kSsfs) |= done.set_status;
}

int SpiController::SelectChip(uint32_t address, uint32_t &chip_address) const {
  chip_address = address;
  if (chips_.empty()) return -1;
  if (chips_.size() == 1) return 0;
  // The second part starts where component 1 ends, by the descriptor's density.
  uint64_t boundary = chips_[0]->Size();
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
    for (unsigned i = 0; i < kPrCount; ++i) {
      const uint32_t pr = Stored(kPr0 + 4 * i);
      const bool guard = write ? (pr & PCH_SPI_PR_WPE) != 0 : (pr & PCH_SPI_PR_RPE) != 0;
      const uint32_t base = ((pr & PCH_SPI_PR_BASE_MASK) >> PCH_SPI_PR_BASE_SHIFT) << PCH_SPI_REGION_UNIT_SHIFT;
      const uint32_t limit = (((pr & PCH_SPI_PR_LIMIT_MASK) >> PCH_SPI_PR_LIMIT_SHIFT) << PCH_SPI_REGION_UNIT_SHIFT) | 0xFFF;
      if (guard && address >= base && address <= limit) return fmt::format("PR{}", i);
    }
  }
  return std::nullopt;
}

void SpiController::StartCycle() {
  const uint64_t now = ctx_.clock.Now();
  SpiCycle c;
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
    Stored(kSsfs) |= kSsfsFcerr;
    RecordCycle(c, false);
    return;
  }
  if (fcerr && !config_.fcerr_sets_cds) {
    c.result = "fcerr";
    c.reason = injected ? "injected" : "board";
    Stored(kSsfs) |= kSsfsFcerr;
    RecordCycle(c, injected);
    return;
  }
  if (ael) {
    c.result = "ael";
    c.reason = ael_injected ? "injected" : "board";
    Stored(kSsfs) |= kSsfsCds | kSsfsAel;
    RecordCycle(c, ael_injected);
    return;
  }

  // Bus time is counted in bits from the start of the cycle, so that rounding to picoseconds
  // happens once.
  SpiFlashChip *chip = c.chip >= 0 ? chips_[static_cast<size_t>(c.chip)] : nullptr;
  uint64_t bits = 0;
  auto at = [&](uint64_t b) { return now + BitsToPs(b); };
  auto send = [&](std::span<const uint8_t> mosi, size_t read) {
    std::vector<uint8_t> in =
        chip != nullptr ? chip->Transaction(mosi, read, at(bits)) : std::vector<uint8_t>(read, 0xFF);
    bits += 8 * (mosi.size() + read);
    return in;
  };

  if (c.atomic) {
    const uint8_t prefix[1] = {c.prefix};
    send(prefix, 0);
  }
  std::vector<uint8_t> mosi = {c.opcode};
  if (c.addressed) {
    mosi.push_back(static_cast<uint8_t>(chip_address >> 16));
    mosi.push_back(static_cast<uint8_t>(chip_address >> 8));
    mosi.push_back(static_cast<uint8_t>(chip_address));
  }
  std::vector<uint8_t> written;
  if (writes)
    for (size_t i = 0; i < count; ++i) written.push_back(FdataByte(i));
  mosi.insert(mosi.end(), written.begin(), written.end());
  std::vector<uint8_t> read = send(mosi, writes ? 0 : count);
  c.data = writes ? written : read;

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
        k = (busy_until - at(bits + 8)) / BitsToPs(16);
        while (k > 0 && at(bits + 8 + 16 * (k - 1)) >= busy_until) --k;
        while (at(bits + 8 + 16 * k) < busy_until) ++k;
      }
      c.polls = static_cast<unsigned>(k + 1);
      bits += 16 * k;
      const uint8_t status_op[1] = {SPI_OPCODE_RDSR};
      send(status_op, 1);
    }
  }
  const uint64_t t = at(bits);
  c.end_ps = t;

  if (stuck || never_idle) {
    // The bus transfer happened, but the cycle never ends: SCIP stays set, FDATA keeps its bytes.
    c.result = "stuck";
    c.reason = never_idle ? "no part answers the status poll" : scip_stuck_injected_ ? "injected" : "board";
    scip_forever_ = true;
    RecordCycle(c, false);
    return;
  }
  Pending p;
  p.end_ps = t;
  if (!writes) p.read_data = read;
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
  pending_ = std::move(p);
  RecordCycle(c, injected);
}

void SpiController::RecordCycle(const SpiCycle &c, bool injected) {
  std::vector<TraceField> f = {{"cycle", c.number}, {"opcode", uint64_t{c.opcode}}, {"entry", uint64_t{c.menu_entry}},
                               {"type", uint64_t{c.type}}};
  if (c.atomic) f.push_back({"prefix", uint64_t{c.prefix}});
  if (c.addressed) f.push_back({"address", uint64_t{c.address}});
  f.push_back({"bytes", static_cast<uint64_t>(c.data.size())});
  if (!c.data.empty()) f.push_back({"data", HexBytes(c.data)});
  if (c.atomic) f.push_back({"polls", uint64_t{c.polls}});
  f.push_back({"chip", static_cast<uint64_t>(static_cast<int64_t>(c.chip))});
  f.push_back({"result", c.result});
  if (!c.reason.empty()) f.push_back({"reason", c.reason});
  f.push_back({"duration_ps", c.end_ps - c.start_ps});
  if (injected) f.push_back({"fault", std::string("injected")});
  ctx_.trace.Record(event::kSpiCycle, std::move(f));
  cycles_.push_back(c);
}

bool SpiController::Read(uint64_t offset, unsigned width, uint64_t &value) {
  Settle();
  value = 0;
  bool unmodelled = false;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const Register *reg = at < kSize ? Find(static_cast<uint32_t>(at)) : nullptr;
    if (reg == nullptr) {
      unmodelled = true;
      continue;
    }
    const uint64_t byte = (ReadRegister(*reg) >> (8 * (at - reg->offset))) & 0xFF;
    value |= byte << (8 * i);
  }
  // A descriptor dword that reads all ones, as a flash part misread or a read cut short gives.
  if (offset == kFdod && ctx_.faults.ShouldFail(FaultPoint("spi.DescriptorDword"))) {
    ctx_.trace.Record(event::kSpiFault, {{"fault", std::string("descriptor dword all ones")}});
    value = Bus::AllOnes(width);
  }
  if (unmodelled)
    ctx_.Diagnose("spi-register-unmodelled",
                  fmt::format("{}-byte read at SPIBAR + 0x{:X} reaches bytes no modelled register holds (read 0)", width, offset));
  return true;
}

bool SpiController::Write(uint64_t offset, unsigned width, uint64_t value) {
  Settle();
  bool unmodelled = false;
  // Gather the bytes register by register, in address order, so that one access that spans two
  // registers (SSFS and SSFC at 0x90) updates each once with the bytes it carries.
  uint64_t i = 0;
  while (i < width) {
    const uint64_t at = offset + i;
    const Register *reg = at < kSize ? Find(static_cast<uint32_t>(at)) : nullptr;
    if (reg == nullptr) {
      unmodelled = true;
      ++i;
      continue;
    }
    uint32_t data = 0, mask = 0;
    while (i < width && offset + i < reg->offset + reg->size) {
      const unsigned lane = static_cast<unsigned>(offset + i - reg->offset);
      data |= static_cast<uint32_t>((value >> (8 * i)) & 0xFF) << (8 * lane);
      mask |= 0xFFu << (8 * lane);
      ++i;
    }
    WriteRegister(*reg, data, mask);
  }
  if (unmodelled)
    ctx_.Diagnose("spi-register-unmodelled",
                  fmt::format("{}-byte write of 0x{:X} at SPIBAR + 0x{:X} reaches bytes no modelled register holds (ignored)",
                              width, value, offset));
  return true;
}

uint64_t SpiController::Peek(uint64_t offset, unsigned width) {
  Settle();
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const Register *reg = at < kSize ? Find(static_cast<uint32_t>(at)) : nullptr;
    if (reg != nullptr) value |= ((ReadRegister(*reg) >> (8 * (at - reg->offset))) & 0xFF) << (8 * i);
  }
  return value;
}

}  // namespace sim
