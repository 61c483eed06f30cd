// The PCH SPI flash controller at SPIBAR = RCBA + 0x3800: its register block, byte-lane exact,
// with software-sequenced cycles run against the fitted SPI flash parts in virtual time, and the
// flash descriptor the PCH loaded at reset (FDOC/FDOD, FREGn, HSFS.FDV).
//
// A cycle started with SSFC.SCGO holds SSFS.SCIP for as long as its bits take on the bus at the
// SPI clock (prefix opcode, opcode, address, data, and the status polls of an atomic cycle), then
// sets CDS. The board can make cycles end in FCERR or AEL, keep SCIP set, or lose the done status.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Hardware/Bus.h"
#include "Hardware/FlashDescriptor.h"
#include "Hardware/SpiFlashChip.h"

namespace sim {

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
};

// One software-sequenced cycle as the controller ran it.
struct SpiCycle {
  uint64_t number = 0;
  uint64_t start_ps = 0;
  uint64_t end_ps = 0;          // when SCIP clears (start_ps for a blocked cycle; for a stuck
                                // one, when its bus transfer ended)
  bool atomic = false;
  uint8_t prefix = 0;           // sent first when atomic
  uint8_t menu_entry = 0;       // COP
  uint8_t opcode = 0;
  unsigned type = 0;            // OPTYPE of the entry: 0 read, 1 write, 2 read+address, 3 write+address
  bool addressed = false;
  uint32_t address = 0;         // FADDR 23:0, sent when addressed
  bool data_phase = false;
  std::vector<uint8_t> data;    // bytes moved: read from or written to the part
  unsigned polls = 0;           // status reads after an atomic cycle
  int chip = -1;                // part selected (-1: none fitted)
  std::string result;           // "done", "fcerr", "ael", "stuck", "lost"
  std::string reason;           // why a cycle failed ("injected", "FLILL", "PR2", "busy-write")
};

class SpiController : public BusTarget {
 public:
  static constexpr uint64_t kSpiBarOffset = 0x3800;  // from RCBA
  static constexpr uint64_t kSize = 0x200;

  // Register offsets.
  static constexpr uint32_t kBfpr = 0x00, kHsfs = 0x04, kHsfc = 0x06, kFaddr = 0x08, kFdata0 = 0x10,
                            kFrap = 0x50, kFreg0 = 0x54, kPr0 = 0x74, kSsfs = 0x90, kSsfc = 0x91,
                            kPreop = 0x94, kOptype = 0x96, kOpmenu0 = 0x98, kOpmenu1 = 0x9C,
                            kBbar = 0xA0, kFdoc = 0xB0, kFdod = 0xB4, kLvscc = 0xC4, kUvscc = 0xC8,
                            kFpb = 0xD0;
  // HSFS bits.
  static constexpr uint16_t kHsfsFdone = 0x0001, kHsfsFcerr = 0x0002, kHsfsAel = 0x0004,
                            kHsfsScip = 0x0020, kHsfsFdopss = 0x2000, kHsfsFdv = 0x4000,
                            kHsfsFlockdn = 0x8000;
  // SSFS bits.
  static constexpr uint8_t kSsfsScip = 0x01, kSsfsCds = 0x04, kSsfsFcerr = 0x08, kSsfsAel = 0x10;
  // SSFC bits.
  static constexpr uint32_t kSsfcScgo = 0x000002, kSsfcAcs = 0x000004, kSsfcSpop = 0x000008,
                            kSsfcDs = 0x004000, kSsfcSme = 0x008000;
  static constexpr uint32_t kVsccVcl = 0x00800000;

  // chips: the fitted SPI parts, component 1 first (none: nothing answers, MISO reads 0xFF).
  // The descriptor is loaded from component 1 now, as the PCH does at reset.
  SpiController(Context &ctx, const SpiControllerConfig &config, const TimingTable &timing,
                std::vector<SpiFlashChip *> chips);

  bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
  bool Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Simulator side: the register bytes as the driver would read them now, with no time, no
  // trace and no diagnostics.
  uint64_t Peek(uint64_t offset, unsigned width);

  const std::vector<SpiCycle> &Cycles() const { return cycles_; }
  bool DescriptorValid() const { return descriptor_valid_; }
  const DescriptorInfo &Descriptor() const { return descriptor_; }
  const SpiControllerConfig &Config() const { return config_; }
  // SPI clock for the current SSFC.SCF: 0 is the board's clock (timing table), 1 is 33 MHz.
  uint64_t ClockHz() const;

 private:
  struct Register;
  struct Pending {
    uint64_t end_ps = 0;
    uint8_t set_status = 0;       // SSFS bits set at the end
    std::vector<uint8_t> read_data;
  };

  static const Register *Find(uint32_t offset);
  uint32_t ReadRegister(const Register &reg) const;
  void WriteRegister(const Register &reg, uint32_t data, uint32_t mask);
  void Settle();
  bool CycleRunning() const { return pending_.has_value() || scip_forever_; }
  void StartCycle();
  int SelectChip(uint32_t address, uint32_t &chip_address) const;
  uint64_t BitsToPs(uint64_t bits) const;
  std::optional<std::string> Protection(uint8_t opcode, uint8_t prefix, bool atomic, unsigned type,
                                        uint32_t address) const;
  uint32_t DescriptorSectionDword(unsigned section, unsigned index) const;
  // The base and limit fields of FREGn and BFPR (13 bits, 15 on four-bit generations).
  uint32_t RegionMask() const {
    return config_.generation.Encoding() == DensityEncoding::ThreeBit ? 0x1FFF1FFF : 0x7FFF7FFF;
  }
  void RecordCycle(const SpiCycle &cycle, bool injected);

  Context &ctx_;
  SpiControllerConfig config_;
  TimingTable timing_;
  std::vector<SpiFlashChip *> chips_;

  // The descriptor as loaded at reset.
  std::vector<uint8_t> descriptor_image_;
  DescriptorInfo descriptor_;
  bool descriptor_valid_ = false;

  uint16_t hsfs_ = 0;            // FDONE, FCERR, AEL, FLOCKDN
  uint16_t hsfc_ = 0;
  uint32_t faddr_ = 0;
  std::array<uint8_t, 64> fdata_{};
  uint32_t frap_ = 0;            // BRWA 15:8, BRRA 7:0
  std::array<uint32_t, 5> pr_{};
  uint8_t ssfs_ = 0;             // CDS, FCERR, AEL
  uint32_t ssfc_ = 0;
  uint16_t preop_ = 0;
  uint16_t optype_ = 0;
  std::array<uint32_t, 2> opmenu_{};
  uint32_t bbar_ = 0;
  uint32_t fdoc_ = 0;
  uint32_t lvscc_ = 0;
  uint32_t uvscc_ = 0;

  uint64_t cycle_count_ = 0;
  std::optional<Pending> pending_;
  bool scip_forever_ = false;
  std::vector<SpiCycle> cycles_;
};

}  // namespace sim
