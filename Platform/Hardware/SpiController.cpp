#include "Hardware/SpiController.h"

#include <fmt/format.h>

#include <algorithm>

#include "BoardText/NumberText.h"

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

// The register map. Registers written while a cycle runs make it fail (FCERR); FLOCKDN locks the
// menu, the protected ranges and the access permissions.
struct SpiController::Register {
  uint32_t offset;
  unsigned size;
  std::string name;
  bool cycle_register;  // FCERR when written while SCIP is set
};

const SpiController::Register *SpiController::Find(uint32_t offset) {
  static const std::vector<Register> kMap = [] {
    std::vector<Register> map = {
        {kBfpr, 4, "BFPR", false}, {kHsfs, 2, "HSFS", false}, {kHsfc, 2, "HSFC", false},
        {kFaddr, 4, "FADDR", true}, {kFrap, 4, "FRAP", false}, {kSsfs, 1, "SSFS", false},
        {kSsfc, 3, "SSFC", true},   {kPreop, 2, "PREOP", true}, {kOptype, 2, "OPTYPE", true},
        {kOpmenu0, 4, "OPMENU0", true}, {kOpmenu1, 4, "OPMENU1", true}, {kBbar, 4, "BBAR", false},
        {kFdoc, 4, "FDOC", false},  {kFdod, 4, "FDOD", false}, {kLvscc, 4, "LVSCC", false},
        {kUvscc, 4, "UVSCC", false}, {kFpb, 4, "FPB", false}};
    for (uint32_t i = 0; i < PCH_SPI_FDATA_COUNT; ++i) map.push_back({kFdata0 + 4 * i, 4, fmt::format("FDATA{}", i), true});
    for (uint32_t i = 0; i < kFregCount; ++i) map.push_back({kFreg0 + 4 * i, 4, fmt::format("FREG{}", i), false});
    for (uint32_t i = 0; i < kPrCount; ++i) map.push_back({kPr0 + 4 * i, 4, fmt::format("PR{}", i), false});
    std::sort(map.begin(), map.end(), [](const Register &a, const Register &b) { return a.offset < b.offset; });
    return map;
  }();
  // Registers do not overlap: the one that may hold offset is the last starting at or below it.
  auto it = std::upper_bound(kMap.begin(), kMap.end(), offset,
                             [](uint32_t o, const Register &r) { return o < r.offset; });
  if (it == kMap.begin()) return nullptr;
  --it;
  return offset < it->offset + it->size ? &*it : nullptr;
}

SpiController::SpiController(Context &ctx, const SpiControllerConfig &config, const TimingTable &timing,
                             std::vector<SpiFlashChip *> chips)
    : ctx_(ctx), config_(config), timing_(timing), chips_(std::move(chips)) {
  if (!chips_.empty()) {
    descriptor_image_ = chips_[0]->Array().Bytes(0, kDescriptorSize);
  }
  descriptor_image_.resize(kDescriptorSize, 0xFF);
  descriptor_ = ReadDescriptor(descriptor_image_, config_.generation);
  descriptor_valid_ = descriptor_.valid;
  hsfs_ = config_.initial_hsfs & (kHsfsFdone | kHsfsFcerr | kHsfsAel);
  ssfs_ = config_.initial_ssfs & (kSsfsCds | kSsfsFcerr | kSsfsAel);
  scip_forever_ = std::any_of(config_.scip_stuck.begin(), config_.scip_stuck.end(),
                              [](const CycleTrigger &t) { return t.kind == CycleTrigger::Kind::Always; });
}

uint64_t SpiController::ClockHz() const {
  const uint32_t scf = (ssfc_ & PCH_SPI_SSFC_SCF_MASK) >> PCH_SPI_SSFC_SCF_SHIFT;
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

uint32_t SpiController::ReadRegister(const Register &reg) const {
  const uint32_t o = reg.offset;
  if (o >= kFdata0 && o < kFdata0 + kFdataBytes) {
    const uint32_t i = o - kFdata0;
    return fdata_[i] | fdata_[i + 1] << 8 | fdata_[i + 2] << 16 | static_cast<uint32_t>(fdata_[i + 3]) << 24;
  }
  if (o >= kFreg0 && o < kFreg0 + 4 * kFregCount)
    return descriptor_valid_ ? descriptor_.regions[(o - kFreg0) / 4].raw & RegionMask() : 0;
  if (o >= kPr0 && o < kPr0 + 4 * kPrCount) return pr_[(o - kPr0) / 4];
  switch (o) {
    case kBfpr: return descriptor_valid_ ? descriptor_.regions[1].raw & RegionMask() : 0;
    case kHsfs: {
      uint32_t v = hsfs_ | kHsfsFdopss | ((lvscc_ & PCH_SPI_VSCC_BES_MASK) << PCH_SPI_HSFS_BERASE_SHIFT);
      if (descriptor_valid_) v |= kHsfsFdv;
      return v;
    }
    case kHsfc: return hsfc_;
    case kFaddr: return faddr_;
    case kFrap: return (descriptor_valid_ && !descriptor_.masters.empty() ? descriptor_.masters[0] & PCH_SPI_FRAP_BMRAG_BMWAG : 0) | frap_;
    case kSsfs: return ssfs_ | (CycleRunning() ? kSsfsScip : 0);
    case kSsfc: return ssfc_;
    case kPreop: return preop_;
    case kOptype: return optype_;
    case kOpmenu0: return opmenu_[0];
    case kOpmenu1: return opmenu_[1];
    case kBbar: return bbar_;
    case kFdoc: return fdoc_;
    case kFdod:
      return DescriptorSectionDword((fdoc_ & PCH_SPI_FDOC_FDSS_MASK) >> PCH_SPI_FDOC_FDSS_SHIFT,
                                    (fdoc_ & PCH_SPI_FDOC_FDSI_MASK) >> PCH_SPI_FDOC_FDSI_SHIFT);
    case kLvscc: return lvscc_;
    case kUvscc: return uvscc_;
    case kFpb: return descriptor_valid_ ? ImageDword(descriptor_image_, descriptor_.fcba + 8) & PCH_SPI_FPB_FPBA_MASK : 0;
  }
  return 0;
}

void SpiController::WriteRegister(const Register &reg, uint32_t data, uint32_t mask) {
  const uint32_t o = reg.offset;
  const bool locked = (hsfs_ & kHsfsFlockdn) != 0;
  auto merge = [&](auto &field, uint32_t writable) {
    using T = std::remove_reference_t<decltype(field)>;
    const uint32_t m = mask & writable;
    field = static_cast<T>((field & ~m) | (data & m));
  };
  auto ignored = [&](const char *why) {
    ctx_.trace.Record(event::kSpiWriteIgnored, {{"register", reg.name}, {"reason", std::string(why)}});
  };

  if (reg.cycle_register && CycleRunning()) {
    // Software may not touch a programmed cycle's registers while it runs.
    ssfs_ |= kSsfsFcerr;
    ctx_.trace.Record(event::kSpiBusyWrite, {{"register", reg.name}});
    if (o == kSsfc) {
      // The write lands but cannot start another cycle.
      merge(ssfc_, kSsfcWritable);
      return;
    }
  }

  if (o >= kFdata0 && o < kFdata0 + kFdataBytes) {
    for (unsigned b = 0; b < 4; ++b)
      if (mask & (0xFFu << (8 * b))) fdata_[o - kFdata0 + b] = static_cast<uint8_t>(data >> (8 * b));
    return;
  }
  if (o >= kPr0 && o < kPr0 + 4 * kPrCount) {
    if (locked) return ignored("FLOCKDN");
    merge(pr_[(o - kPr0) / 4], kPrWritable);
    return;
  }
  switch (o) {
    case kHsfs:
      hsfs_ &= static_cast<uint16_t>(~(data & mask & (kHsfsFdone | kHsfsFcerr | kHsfsAel)));
      hsfs_ |= static_cast<uint16_t>(data & mask & kHsfsFlockdn);  // lock-once
      return;
    case kHsfc:
      merge(hsfc_, 0xBF06);
      if (data & mask & PCH_SPI_HSFC_FGO) {
        // Hardware sequencing is not modelled: refuse the cycle as an error, never as done.
        hsfs_ |= kHsfsFcerr;
        ctx_.Diagnose("spi-hwseq-unmodelled", "HSFC.FGO set: hardware-sequenced flash cycles are not modelled; HSFS.FCERR set");
      }
      return;
    case kFaddr: merge(faddr_, PCH_SPI_FADDR_MASK); return;
    case kFrap:
      if (locked) return ignored("FLOCKDN");
      merge(frap_, PCH_SPI_FRAP_BRRA_BRWA);
      return;
    case kSsfs: ssfs_ &= static_cast<uint8_t>(~(data & mask & (kSsfsCds | kSsfsFcerr | kSsfsAel))); return;
    case kSsfc:
      merge(ssfc_, kSsfcWritable);
      if (data & mask & kSsfcScgo) StartCycle();
      return;
    case kPreop:
      if (locked) return ignored("FLOCKDN");
      merge(preop_, 0xFFFF);
      return;
    case kOptype:
      if (locked) return ignored("FLOCKDN");
      merge(optype_, 0xFFFF);
      return;
    case kOpmenu0:
    case kOpmenu1:
      if (locked) return ignored("FLOCKDN");
      merge(opmenu_[o == kOpmenu0 ? 0 : 1], 0xFFFFFFFF);
      return;
    case kBbar:
      if (locked) return ignored("FLOCKDN");
      merge(bbar_, PCH_SPI_BBAR_MASK);
      return;
    case kFdoc: merge(fdoc_, kFdocWritable); return;
    case kLvscc:
      if (lvscc_ & kVsccVcl) return ignored("VCL");
      merge(lvscc_, kLvsccWritable);
      return;
    case kUvscc:
      if (lvscc_ & kVsccVcl) return ignored("VCL");
      merge(uvscc_, kUvsccWritable);
      return;
    default: return;  // read-only: BFPR, FREGn, FDOD, FPB
  }
}

void SpiController::Settle() {
  if (!pending_ || ctx_.clock.Now() < pending_->end_ps) return;
  Pending done = std::move(*pending_);
  pending_.reset();
  std::copy(done.read_data.begin(), done.read_data.end(), fdata_.begin());
  ssfs_ |= done.set_status;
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
  if (type >= 2) {
    for (unsigned i = 0; i < kPrCount; ++i) {
      const uint32_t pr = pr_[i];
      const bool guard = type == PCH_SPI_OPTYPE_WRITE_ADDRESS ? (pr & PCH_SPI_PR_WPE) != 0 : (pr & PCH_SPI_PR_RPE) != 0;
      const uint32_t base = (pr & PCH_SPI_PR_BASE_MASK) << 12;
      const uint32_t limit = (((pr >> PCH_SPI_PR_LIMIT_SHIFT) & PCH_SPI_PR_BASE_MASK) << 12) | 0xFFF;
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
  c.atomic = (ssfc_ & kSsfcAcs) != 0;
  c.prefix = static_cast<uint8_t>(preop_ >> ((ssfc_ & kSsfcSpop) ? 8 : 0));
  c.menu_entry = static_cast<uint8_t>((ssfc_ & PCH_SPI_SSFC_COP_MASK) >> PCH_SPI_SSFC_COP_SHIFT);
  c.opcode = static_cast<uint8_t>(opmenu_[c.menu_entry / 4] >> (8 * (c.menu_entry % 4)));
  c.type = (optype_ >> (2 * c.menu_entry)) & 3;
  c.addressed = (c.type & 2) != 0;
  c.address = faddr_ & PCH_SPI_FADDR_MASK;
  c.data_phase = (ssfc_ & kSsfcDs) != 0;
  const size_t count = c.data_phase ? ((ssfc_ & PCH_SPI_SSFC_DBC_MASK) >> PCH_SPI_SSFC_DBC_SHIFT) + 1 : 0;
  const bool writes = (c.type & 1) != 0;
  uint32_t chip_address = 0;
  c.chip = SelectChip(c.address, chip_address);

  const bool injected = ctx_.faults.ShouldFail("spi.Cycle");
  const bool fcerr = injected || AnyMatches(config_.fcerr, c.number, c.opcode);
  const bool ael = AnyMatches(config_.ael, c.number, c.opcode);
  const bool stuck = AnyMatches(config_.scip_stuck, c.number, c.opcode);
  const bool lost = AnyMatches(config_.never_completes, c.number, c.opcode);

  // Cycles refused before they reach the part: protection, or a board-injected error.
  if (auto rule = Protection(c.opcode, c.prefix, c.atomic, c.type, c.address)) {
    c.result = "fcerr";
    c.reason = *rule;
    ssfs_ |= kSsfsFcerr;
    RecordCycle(c, false);
    return;
  }
  if (fcerr && !config_.fcerr_sets_cds) {
    c.result = "fcerr";
    c.reason = injected ? "injected" : "board";
    ssfs_ |= kSsfsFcerr;
    RecordCycle(c, injected);
    return;
  }
  if (ael) {
    c.result = "ael";
    c.reason = "board";
    ssfs_ |= kSsfsCds | kSsfsAel;
    RecordCycle(c, false);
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
  if (writes) mosi.insert(mosi.end(), fdata_.begin(), fdata_.begin() + static_cast<ptrdiff_t>(count));
  std::vector<uint8_t> read = send(mosi, writes ? 0 : count);
  c.data = writes ? std::vector<uint8_t>(fdata_.begin(), fdata_.begin() + static_cast<ptrdiff_t>(count)) : read;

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
      const uint8_t status_op[1] = {0x05};
      send(status_op, 1);
    }
  }
  const uint64_t t = at(bits);
  c.end_ps = t;

  if (stuck || never_idle) {
    // The bus transfer happened, but the cycle never ends: SCIP stays set, FDATA keeps its bytes.
    c.result = "stuck";
    c.reason = never_idle ? "no part answers the status poll" : "board";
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
