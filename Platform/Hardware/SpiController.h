// The PCH SPI flash controller at SPIBAR = RCBA + 0x3800: its register block, byte-lane exact,
// with software-sequenced cycles run against the fitted SPI flash parts in virtual time, and the
// flash descriptor the PCH loaded at reset (FDOC/FDOD, FREGn, HSFS.FDV).
//
// A cycle started with SSFC.SCGO holds SSFS.SCIP for as long as its bits take on the bus at the
// SPI clock (prefix opcode, opcode, address, data, and the status polls of an atomic cycle), then
// sets CDS. The board can make cycles end in FCERR or AEL, keep SCIP set, or lose the done status.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Hardware/Bus.h"
#include "Hardware/FlashDescriptor.h"
#include "Hardware/SpiFlashChip.h"
#include "IndustryStandard/PchSpiRegisters.h"

namespace sim {

struct SpiRegister;

// When a board fault applies to a software-sequenced cycle. Cycles are numbered from 1 in the
// order SCGO starts them.
struct CycleTrigger {
  enum class Kind { Always, Cycle, Opcode };
  Kind kind = Kind::Always;
  uint64_t value = 0;  // cycle number or opcode

  bool Matches(uint64_t cycle, uint8_t opcode) const;
  std::string Text() const;  // "always", "cycle:3", "opcode:0x9F"
  bool operator==(const CycleTrigger &) const = default;
};
// "always", "cycle:N" (N from 1), "opcode:0xNN"; nullopt for anything else ("never" is an empty
// trigger list and is handled by the caller).
std::optional<CycleTrigger> ParseCycleTrigger(std::string_view text);

struct SpiControllerConfig {
  PchGeneration generation;                 // where the PCH looks for the descriptor signature
  std::vector<CycleTrigger> fcerr;          // cycles that end with FCERR
  bool fcerr_sets_cds = false;              // false: an FCERR cycle is blocked before it reaches the
                                            // part; true: it runs and ends with CDS and FCERR
  std::vector<CycleTrigger> ael;            // cycles blocked with CDS and AEL
  std::vector<CycleTrigger> scip_stuck;     // SCIP never clears ("always": set from reset)
  std::vector<CycleTrigger> never_completes;  // SCIP clears, but neither CDS nor FCERR is set
  uint16_t initial_hsfs = 0;                // FDONE/FCERR/AEL left set by earlier firmware
  uint8_t initial_ssfs = 0;                 // CDS/FCERR/AEL left set by earlier firmware
  // What earlier firmware programmed and locked: FLOCKDN set from reset locks the menu, the
  // prefixes, the protected ranges, FRAP's grants and BBAR; LVSCC.VCL locks both VSCC registers.
  bool flockdn = false;
  uint16_t initial_preop = 0;
  uint16_t initial_optype = 0;
  std::array<uint32_t, 2> initial_opmenu{};
  uint32_t initial_lvscc = 0;               // VCL (bit 23) included
  uint32_t initial_uvscc = 0;
};

// The descriptor as the PCH loads it at reset: component 1's first 4 KiB (erased past the part's
// end) and what they say to the generation that reads them.
struct LoadedDescriptor {
  std::vector<uint8_t> image;
  DescriptorInfo info;

  static std::shared_ptr<const LoadedDescriptor> Load(std::span<const uint8_t> first_bytes, const PchGeneration &generation);
};

// The bytes a cycle moved, held in place: a cycle moves at most the FDATA bytes.
class SpiCycleBytes {
 public:
  void assign(std::span<const uint8_t> from) {
    count_ = static_cast<uint8_t>(std::min(from.size(), bytes_.size()));
    std::copy_n(from.begin(), count_, bytes_.begin());
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const uint8_t *begin() const { return bytes_.data(); }
  const uint8_t *end() const { return bytes_.data() + count_; }
  operator std::span<const uint8_t>() const { return {bytes_.data(), count_}; }

 private:
  std::array<uint8_t, 4 * PCH_SPI_FDATA_COUNT> bytes_{};
  uint8_t count_ = 0;
};

// One software-sequenced cycle as the controller ran it.
struct SpiCycle {
  uint64_t number = 0;
  uint64_t seq = 0;             // its record's sequence number (kept or not): where it sits among the records
  uint64_t start_ps = 0;
  uint64_t end_ps = 0;          // when SCIP clears (start_ps for a blocked cycle; for a stuck
                                // one, when its bus transfer ended)
  bool atomic = false;
  uint8_t prefix = 0;           // sent first when atomic
  uint8_t menu_entry = 0;       // COP
  uint8_t opcode = 0;
  unsigned type = 0;            // OPTYPE of the entry: 0 read, 1 write, 2 read+address, 3 write+address
  bool addressed = false;
  uint32_t address = 0;         // FADDR 24:0 (the part gets the low 24 bits), sent when addressed
  bool data_phase = false;
  SpiCycleBytes data;           // bytes moved: read from or written to the part
  unsigned polls = 0;           // status reads after an atomic cycle
  int chip = -1;                // part selected (-1: none fitted)
  std::string result;           // "done", "fcerr", "ael", "stuck", "lost"
  std::string reason;           // why a cycle failed ("injected", "FLILL", "PR2", "FRAP: ...")
};

class SpiController : public BusTarget {
 public:
  // Register offsets and bits, from the one register map (IndustryStandard/PchSpiRegisters.h).
  static constexpr uint64_t kSpiBarOffset = PCH_SPI_BAR_OFFSET_FROM_RCBA;  // from RCBA
  static constexpr uint64_t kSize = PCH_SPI_REGISTER_BLOCK_SIZE;

  static constexpr uint32_t kBfpr = PCH_SPI_BFPR, kHsfs = PCH_SPI_HSFS, kHsfc = PCH_SPI_HSFC,
                            kFaddr = PCH_SPI_FADDR, kFdata0 = PCH_SPI_FDATA0, kFrap = PCH_SPI_FRAP,
                            kFreg0 = PCH_SPI_FREG0, kPr0 = PCH_SPI_PR0, kSsfs = PCH_SPI_SSFS,
                            kSsfc = PCH_SPI_SSFC, kPreop = PCH_SPI_PREOP, kOptype = PCH_SPI_OPTYPE,
                            kOpmenu0 = PCH_SPI_OPMENU0, kOpmenu1 = PCH_SPI_OPMENU1, kBbar = PCH_SPI_BBAR,
                            kFdoc = PCH_SPI_FDOC, kFdod = PCH_SPI_FDOD, kLvscc = PCH_SPI_LVSCC,
                            kUvscc = PCH_SPI_UVSCC, kFpb = PCH_SPI_FPB;
  static constexpr uint32_t kFdataBytes = 4 * PCH_SPI_FDATA_COUNT;
  static constexpr uint32_t kFregCount = PCH_SPI_FREG_COUNT, kPrCount = PCH_SPI_PR_COUNT;
  // HSFS bits.
  static constexpr uint16_t kHsfsFdone = PCH_SPI_HSFS_FDONE, kHsfsFcerr = PCH_SPI_HSFS_FCERR,
                            kHsfsAel = PCH_SPI_HSFS_AEL, kHsfsScip = PCH_SPI_HSFS_SCIP,
                            kHsfsFdopss = PCH_SPI_HSFS_FDOPSS, kHsfsFdv = PCH_SPI_HSFS_FDV,
                            kHsfsFlockdn = PCH_SPI_HSFS_FLOCKDN;
  // SSFS bits.
  static constexpr uint8_t kSsfsScip = PCH_SPI_SSFS_SCIP, kSsfsCds = PCH_SPI_SSFS_CDS,
                           kSsfsFcerr = PCH_SPI_SSFS_FCERR, kSsfsAel = PCH_SPI_SSFS_AEL;
  // SSFC bits.
  static constexpr uint32_t kSsfcScgo = PCH_SPI_SSFC_SCGO, kSsfcAcs = PCH_SPI_SSFC_ACS,
                            kSsfcSpop = PCH_SPI_SSFC_SPOP, kSsfcDs = PCH_SPI_SSFC_DS,
                            kSsfcSme = PCH_SPI_SSFC_SME;
  static constexpr uint32_t kVsccVcl = PCH_SPI_VSCC_VCL;

  // Writable bits. SSFC: everything but SCGO, which starts a cycle and reads 0. LVSCC holds VCL;
  // UVSCC does not.
  static constexpr uint32_t kSsfcWritable = PCH_SPI_SSFC_ACS | PCH_SPI_SSFC_SPOP | PCH_SPI_SSFC_COP_MASK |
                                            PCH_SPI_SSFC_DBC_MASK | PCH_SPI_SSFC_DS | PCH_SPI_SSFC_SME |
                                            PCH_SPI_SSFC_SCF_MASK;
  static constexpr uint32_t kUvsccWritable = PCH_SPI_VSCC_BES_MASK | PCH_SPI_VSCC_WG | PCH_SPI_VSCC_WSR |
                                             PCH_SPI_VSCC_WEWS | PCH_SPI_VSCC_EO_MASK;
  static constexpr uint32_t kLvsccWritable = kUvsccWritable | PCH_SPI_VSCC_VCL;
  static constexpr uint32_t kFdocWritable = PCH_SPI_FDOC_FDSS_MASK | PCH_SPI_FDOC_FDSI_MASK;
  static constexpr uint32_t kPrWritable = PCH_SPI_PR_BASE_MASK | PCH_SPI_PR_LIMIT_MASK | PCH_SPI_PR_RPE | PCH_SPI_PR_WPE;

  // chips: the fitted SPI parts, component 1 first (none: nothing answers, MISO reads 0xFF).
  // The descriptor is loaded from component 1 now, as the PCH does at reset.
  SpiController(Context &ctx, const SpiControllerConfig &config, const TimingTable &timing,
                std::vector<SpiFlashChip *> chips);
  // The same on a generation other than config's, with the descriptor component 1 holds already
  // loaded (nullptr: loaded from component 1 now).
  SpiController(Context &ctx, const SpiControllerConfig &config, const PchGeneration &generation,
                const TimingTable &timing, std::vector<SpiFlashChip *> chips,
                std::shared_ptr<const LoadedDescriptor> loaded);

  bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
  bool Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Simulator side: the register bytes as the driver would read them now, with no time, no
  // trace and no diagnostics.
  uint64_t Peek(uint64_t offset, unsigned width);

  // The bus's inline 16-bit read with the controller as the likely device (Bus::ReadWordQuietly):
  // a cycle's wait polls SSFS or HSFS many thousand times when it never ends. Whether a read of
  // the word at offset, ending at time then, reads bytes held as they read and ends no running
  // cycle; and that read, as Read makes it then.
  bool WordReadQuietAt(uint64_t offset, uint64_t then) const {
    return offset < kSize && kQuietWords[offset] && !(pending_ && then >= pending_->end_ps);
  }
  uint64_t ReadWordQuietly(uint64_t offset) const { return PlainBytes(offset, 2); }

  const std::vector<SpiCycle> &Cycles() const { return cycles_; }
  bool DescriptorValid() const { return descriptor_valid_; }
  const DescriptorInfo &Descriptor() const { return descriptor_; }
  const SpiControllerConfig &Config() const { return config_; }
  // SPI clock for the current SSFC.SCF: 0 is the board's clock (timing table), 1 is 33 MHz.
  uint64_t ClockHz() const;

 private:
  using Register = SpiRegister;
  struct Pending {
    // Declared, so std::optional may build one in place before the controller is complete
    // (clang 14 asks while its member initializers are not yet seen).
    Pending() {}
    uint64_t end_ps = 0;
    uint8_t set_status = 0;       // SSFS bits set at the end
    uint8_t read_count = 0;       // bytes of read_data that land in FDATA
    std::array<uint8_t, kFdataBytes> read_data{};
  };

  // What the register at `offset` holds, and its new value (only its own bytes change).
  uint32_t Stored(uint32_t offset) const;
  void Store(uint32_t offset, uint32_t value);
  uint32_t Held(const Register &reg) const;
  void Hold(const Register &reg, uint32_t value);
  // The bytes from `offset` as the registers hold them now; `unmodelled` is set when one of them
  // lies in no register (it reads 0).
  uint64_t Gather(uint64_t offset, unsigned width, bool &unmodelled) const;
  // Whether the access lies in one register's bytes held as they read (no computed bytes), and
  // those bytes.
  static bool Plain(uint64_t offset, unsigned width);
  // A read of plain bytes that reaches no fault point (FDOD's does): what Read answers without
  // ReadOther; and the offsets where a 16-bit read is one.
  static bool ReadsAsHeld(uint64_t offset, unsigned width) { return Plain(offset, width) && offset != kFdod; }
  static const std::array<bool, kSize> kQuietWords;
  uint64_t PlainBytes(uint64_t offset, unsigned width) const {
    uint64_t held;
    std::memcpy(&held, held_.data() + offset, sizeof held);
    return held & Bus::AllOnes(width);
  }
  // Any read but one of a register's plain bytes: FDOD, computed registers, spans, unmodelled
  // bytes; and its rare outcomes, out of its way (a register is polled in every cycle).
  [[gnu::noinline]] bool ReadOther(uint64_t offset, unsigned width, uint64_t &value);
  [[gnu::cold, gnu::noinline]] uint64_t DescriptorDwordLost(unsigned width);
  [[gnu::cold, gnu::noinline]] void UnmodelledRead(uint64_t offset, unsigned width);
  // A register whose read adds fields it does not hold.
  uint32_t ReadComputed(const Register &reg) const;
  void WriteRegister(const Register &reg, uint32_t data, uint32_t mask);
  // An access that spans registers or reaches bytes no register holds.
  void WriteAcross(uint64_t offset, unsigned width, uint64_t value);
  // A write that meets a running cycle or a lock.
  void WriteGuarded(const Register &reg, uint32_t data, uint32_t mask);
  // The written bits as the register takes them, and the cycle a start bit begins.
  void Update(const Register &reg, uint32_t data, uint32_t mask);
  void Start(const Register &reg);
  bool Locked(const Register &reg) const;
  void ReportBusyWrite(const Register &reg);
  uint8_t FdataByte(size_t i) const;
  void SetFdataBytes(std::span<const uint8_t> bytes);
  std::optional<int> RegionOf(uint32_t address) const;
  // The running cycle ends once its time has come: FDATA takes what it read, SSFS its status.
  void Settle() {
    if (pending_ && ctx_.clock.Now() >= pending_->end_ps) EndCycle();
  }
  void EndCycle();
  // SSFS.SCIP is held: set as a cycle starts (for ever when it is stuck), cleared as it ends.
  bool CycleRunning() const { return (Stored(kSsfs) & kSsfsScip) != 0; }
  void StartCycle();
  int SelectChip(uint32_t address, uint32_t &chip_address) const;
  // Picoseconds of `bits` at `hz`, rounded up.
  static uint64_t BitsToPs(uint64_t bits, uint64_t hz);
  std::optional<std::string> Protection(uint8_t opcode, uint8_t prefix, bool atomic, unsigned type,
                                        uint32_t address) const;
  uint32_t DescriptorSectionDword(unsigned section, unsigned index) const;
  // FRAP's BIOS region read (7:0) and write (15:8) access, from the host master's FLMSTR1.
  uint32_t RegionAccess() const;
  // The base and limit fields of FREGn and BFPR (13 bits, 15 on four-bit generations).
  uint32_t RegionMask() const {
    return config_.generation.Encoding() == DensityEncoding::ThreeBit ? 0x1FFF1FFF : 0x7FFF7FFF;
  }
  // The cycle's bus transfer and outcome, into its entry of the log.
  void RunCycle(SpiCycle &cycle);
  void RecordCycle(SpiCycle &cycle, bool injected);

  Context &ctx_;
  SpiControllerConfig config_;
  TimingTable timing_;
  std::vector<SpiFlashChip *> chips_;

  // The descriptor as loaded at reset.
  std::shared_ptr<const LoadedDescriptor> loaded_;
  const std::vector<uint8_t> &descriptor_image_;
  const DescriptorInfo &descriptor_;
  bool descriptor_valid_ = false;

  // What the registers hold, each at its offset in the block as a read sees it (little-endian):
  // the writable, write-1-to-clear and set-once bits and SSFS.SCIP. Read-only fields computed
  // from the descriptor are added when read. The tail leaves room for an 8-byte load anywhere.
  std::array<uint8_t, kSize + 8> held_{};

  uint64_t cycle_count_ = 0;
  std::optional<Pending> pending_;
  bool scip_stuck_injected_ = false;  // the fault point spi.ScipStuck fired
  std::vector<SpiCycle> cycles_;
};

}  // namespace sim
