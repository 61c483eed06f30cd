// The PCH SPI controller: status bits, byte lanes of SSFS/SSFC, software-sequenced cycles in
// virtual time against a SPI part, board-injected errors and stuck cycles, the descriptor it
// exposes, and its decode at the live RCBA.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Hardware/FlashBoard.h"
#include "Hardware/Hardware.h"
#include "Hardware/SpiController.h"
#include "IndustryStandard/SpiFlashOpcodes.h"

namespace sim {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Bit positions count from SSFC bit 0, which sits at offset 0x91, and not from the dword at 0x90
// that also holds SSFS.
constexpr uint16_t kScgo = 0x0002, kAcs = 0x0004, kSpop = 0x0008, kDs = 0x4000;
constexpr uint8_t kSsfsFcerrBit = 0x08;

// Opcode menu of a W25Q64 setup: entry, opcode, OPTYPE.
//   0 9F read id (read), 1 20 erase (write+addr), 2 05 status (read), 3 02 program (write+addr),
//   4 03 read (read+addr), 5 0B fast read (read+addr), 6 01 write status (write), 7 C7 chip erase (write)
constexpr uint32_t kOpmenu0 = 0x0205209F, kOpmenu1 = 0xC7010B03;
// OPTYPE has two bits per menu entry, entry 0 lowest: 00 read, 01 write, 10 read with address, 11
// write with address. Entry 4 is bits 9:8 of 0x5ACC, which are 10. PREOP holds prefix 0 (06) in
// its low byte and prefix 1 (50) in its high byte.
constexpr uint16_t kOptype = 0x5ACC, kPreop = 0x5006;

// A cycle as SSFC bits 15:0 say it: data bytes, menu entry, atomic with prefix 0 or 1.
uint16_t Ssfc(unsigned entry, unsigned bytes, bool atomic = false, bool prefix1 = false) {
  uint16_t v = static_cast<uint16_t>(entry << 4);
  // The count is stored less one, so 64 bytes become 63 and fit the six-bit field. Zero bytes
  // cannot be written that way and leave the data phase bit clear instead.
  if (bytes > 0) v |= static_cast<uint16_t>(kDs | (bytes - 1) << 8);
  if (atomic) v |= kAcs;
  if (prefix1) v |= kSpop;
  return v;
}

// Builds a descriptor image with recognisable bytes in places the tests read back. The filler
// below 0x10 replaces blank bytes and leaves others alone, so fields that a layout keeps there
// survive.
std::vector<uint8_t> FixtureImage(const PchGeneration &generation) {
  DescriptorFields fields;
  fields.generation = generation;
  fields.vscc = {{0x001740EF, 0x20052005}};
  auto image = BuildDescriptorImage(fields, 8 * kMiB);
  for (uint32_t i = 0; i < 0x10; ++i)
    if (image[i] == 0xFF) image[i] = static_cast<uint8_t>(0xA0 + i);  // not read by a 5-series-on PCH
  // Mixing in the high address byte makes pages differ: 0x2000 holds 0x20 and 0x3000 holds 0x30,
  // so a read from the wrong page does not match.
  for (uint32_t a = 0x2000; a < 0x4000; ++a) image[a] = static_cast<uint8_t>(a ^ (a >> 8));
  return image;
}

// Runs the controller against one SPI part on a virtual clock that moves only when a test advances
// it. Build replaces part and controller, while ctx_ keeps its clock, trace, diagnostics and fault
// rules for the whole test.
class SpiControllerTest : public testing::Test {
 protected:
  // The part comes first because the controller is given a pointer to it. The opcode menu is then
  // loaded by register writes, so a config that starts with a stuck cycle already meets them.
  void Build(SpiControllerConfig config = {}, std::optional<std::vector<uint8_t>> image = std::nullopt,
             std::string pch = "7-series") {
    config.generation = *ParsePchGeneration(pch);
    SpiFlashChipConfig part;
    part.image = image ? *image : FixtureImage(config.generation);
    // image_ keeps the contents from before any cycle, so expected values can be taken from it
    // after the part has been programmed or erased.
    image_ = part.image;
    chip_ = std::make_unique<SpiFlashChip>(ctx_, part);
    spi_ = std::make_unique<SpiController>(ctx_, config, timing_, std::vector<SpiFlashChip *>{chip_.get()});
    W(0x98, 4, kOpmenu0);
    W(0x9C, 4, kOpmenu1);
    W(0x96, 2, kOptype);
    W(0x94, 2, kPreop);
  }
  void SetUp() override { Build(); }

  uint64_t R(uint64_t offset, unsigned width) {
    uint64_t v = 0;
    // Also checks that the controller accepts the access; v starts at 0 so a refused read does not
    // return garbage.
    EXPECT_TRUE(spi_->Read(offset, width, v));
    return v;
  }
  void W(uint64_t offset, unsigned width, uint64_t value) { EXPECT_TRUE(spi_->Write(offset, width, value)); }

  // Starts a cycle the way the driver does: address, then SSFC 15:0 with SCGO.
  void Start(uint32_t address, uint16_t ssfc) {
    // FADDR has to be in place first, because the SSFC write carries SCGO and starts the cycle at
    // once.
    W(0x08, 4, address);
    W(0x91, 2, ssfc | kScgo);
  }
  // Moves virtual time to the end of the last cycle.
  void Finish() {
    // A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_FALSE(spi_->Cycles().empty());
    const uint64_t end = spi_->Cycles().back().end_ps;
    // The end time is already recorded when the cycle starts. The comparison keeps the unsigned
    // difference from wrapping when the clock has passed it.
    if (end > ctx_.clock.Now()) ctx_.clock.Advance(end - ctx_.clock.Now());
  }
  // Runs one cycle to its end and returns SSFS.
  uint8_t Run(uint32_t address, uint16_t ssfc) {
    Start(address, ssfc);
    Finish();
    return static_cast<uint8_t>(R(0x90, 1));
  }
  uint32_t ImageDwordAt(uint32_t a) const { return ImageDword(image_, a); }

  Context ctx_;
  TimingTable timing_;
  std::vector<uint8_t> image_;
  std::unique_ptr<SpiFlashChip> chip_;
  std::unique_ptr<SpiController> spi_;
};

// SSFS bits 4:2 and HSFS bits 2:0 are cleared by writing ones: 0x1C written with 0x04 leaves 0x18,
// and writing 0 changes nothing. The starting values come from the config, so no cycle is needed
// to raise them.
TEST_F(SpiControllerTest, StatusBitsClearByWritingOne) {
  struct Case {
    uint8_t ssfs;
    uint16_t hsfs;
    uint64_t offset;
    unsigned width;
    uint64_t value;
    uint8_t want_ssfs;
    uint16_t want_hsfs;  // bits 2:0 and 15
  } cases[] = {
      {0x1C, 0, 0x90, 1, 0x04, 0x18, 0},
      {0x1C, 0, 0x90, 1, 0x18, 0x04, 0},
      {0x1C, 0, 0x90, 1, 0x00, 0x1C, 0},
      {0x1C, 0, 0x90, 1, 0xE3, 0x1C, 0},      // SCIP and the reserved bits do not clear anything
      {0x1C, 0, 0x90, 2, 0x001C, 0x00, 0},    // the driver's idle-wait write
      {0, 0x7, 0x04, 2, 0x0002, 0, 0x5},
      {0, 0x7, 0x04, 1, 0x07, 0, 0x0},
      {0, 0x7, 0x04, 4, 0x00000007, 0, 0x0},  // dword over HSFS and HSFC
      {0, 0x7, 0x05, 1, 0x80, 0, 0x8007},     // FLOCKDN is write-once, not write-1-to-clear
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "write 0x" << std::hex << c.value << " at 0x" << c.offset);
    SpiControllerConfig config;
    config.initial_ssfs = c.ssfs;
    config.initial_hsfs = c.hsfs;
    Build(config);
    W(c.offset, c.width, c.value);
    EXPECT_EQ(R(0x90, 1), c.want_ssfs);
    // The mask drops bits such as the descriptor-valid bit, which depends on the image and not on
    // the write.
    EXPECT_EQ(R(0x04, 2) & 0x8007, c.want_hsfs);
  }
}

TEST_F(SpiControllerTest, SsfsAndSsfcByteLanes) {
  SpiControllerConfig config;
  // A nonzero status shows whether a write to the neighbouring SSFC bytes disturbs SSFS.
  config.initial_ssfs = 0x14;
  Build(config);
  W(0x91, 1, 0x74);  // COP 7, ACS
  W(0x92, 1, 0xC5);  // SME, DS, DBC 5
  W(0x93, 1, 0x01);  // SCF 1
  struct Read {
    uint64_t offset;
    unsigned width;
    uint64_t want;
  } reads[] = {
      {0x90, 1, 0x14},       {0x90, 2, 0x7414}, {0x91, 2, 0xC574}, {0x91, 1, 0x74},
      {0x92, 1, 0xC5},       {0x93, 1, 0x01},   {0x92, 2, 0x01C5}, {0x90, 4, 0x01C57414},
      {0x93, 2, 0x0601},     // SSFC 23:16 and PREOP 7:0
      {0x90, 8, 0x5ACC500601C57414ull},
  };
  // The lowest address supplies the lowest byte: a word read at 0x91 joins 0x74 and 0xC5 to
  // 0xC574, and one at 0x93 crosses into PREOP.
  for (const auto &r : reads) EXPECT_EQ(R(r.offset, r.width), r.want) << std::hex << "read 0x" << r.offset << "/" << r.width;

  // The rows build on each other, starting from SSFC 0x01C574. The first replaces the low 16 bits
  // and gives 0x018444, the second clears bits 7:0 and gives 0x018400, so a row cannot be moved or
  // removed alone.
  struct Write {
    uint64_t offset;
    unsigned width;
    uint64_t value;
    uint32_t want_ssfc;
    uint8_t want_ssfs;
  } writes[] = {
      {0x91, 2, 0x8444, 0x018444, 0x14},  // SSFC 15:0 only
      {0x90, 2, 0x0014, 0x018400, 0x00},  // SSFS clears, SSFC 7:0 written
      {0x91, 1, 0xFD, 0x0184FC & 0x07FF7C, 0x00},  // reserved bits 0 and 7 read 0
      {0x93, 1, 0x00, 0x00847C, 0x00},
      {0x92, 2, 0x0700, 0x07007C, 0x00},  // SCF 18:16 written through the odd-aligned word
  };
  for (const auto &w : writes) {
    W(w.offset, w.width, w.value);
    // A dword at 0x91 also brings in the low byte of PREOP as its top byte, which the mask
    // removes.
    EXPECT_EQ(R(0x91, 4) & 0xFFFFFF, w.want_ssfc) << std::hex << "after 0x" << w.value << " at 0x" << w.offset;
    EXPECT_EQ(R(0x90, 1), w.want_ssfs);
  }
  EXPECT_TRUE(spi_->Cycles().empty()) << "no write above set SCGO";
  EXPECT_TRUE(ctx_.diags.Empty());
}

// The steps add the byte count (0x0400 is five bytes), menu entry 4, the atomic bit and the data
// phase, and reach 0x4444 before SCGO is set. None of them may start a cycle.
TEST_F(SpiControllerTest, DriverSsfcSequenceReadsBackAndScgoReadsZero) {
  // The read-modify-write steps of one descriptor dword read, with and without SME set before.
  for (uint16_t sme : {uint16_t{0}, uint16_t{0x8000}}) {
    Build();
    W(0x91, 2, sme);
    for (uint16_t step : {0x0400, 0x0440, 0x0440, 0x0444, 0x4444}) {
      W(0x91, 2, step | sme);
      EXPECT_EQ(R(0x91, 2), step | sme);
    }
    W(0x91, 2, 0x4446 | sme);
    EXPECT_EQ(R(0x91, 2), 0x4444 | sme) << "SCGO reads 0";
    // Build made a new controller, so its list starts empty and the one entry comes from the SCGO
    // write.
    ASSERT_EQ(spi_->Cycles().size(), 1u);
    EXPECT_EQ(spi_->Cycles()[0].opcode, 0x03);
    EXPECT_EQ(spi_->Cycles()[0].prefix, 0x06);
  }
}

// An atomic five-byte read is 8 + 8 + 24 + 40 bits and a 16-bit status poll, 96 bits; at 50,000 ps
// per bit that is 4.8 us. At 33 MHz the same bits take 2,909,090.9 ps, rounded up to 2,909,091.
TEST_F(SpiControllerTest, ScipLastsAsLongAsTheCyclesBitsAtTheSpiClock) {
  struct Case {
    uint64_t clock_hz;
    uint8_t scf;
    uint16_t ssfc;
    uint64_t want_ps;
  } cases[] = {
      // JEDEC id: opcode and three data bytes, 32 bits.
      {20'000'000, 0, Ssfc(0, 3), 32 * 50'000},
      // Descriptor dword: prefix, opcode, address, five data bytes, one status poll: 96 bits.
      {20'000'000, 0, Ssfc(4, 5, true), 96 * 50'000},
      {10'000'000, 0, Ssfc(0, 3), 32 * 100'000},
      {10'000'000, 0, Ssfc(4, 5, true), 96 * 100'000},
      {20'000'000, 1, Ssfc(0, 3), 969'697},     // 33 MHz: 32e12 / 33e6 ps, rounded up
      {20'000'000, 1, Ssfc(4, 5, true), 2'909'091},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock_hz << " Hz, SCF " << int{c.scf} << ", SSFC 0x" << std::hex << c.ssfc);
    // Set before Build, which hands the timing table to the new controller.
    timing_.spi_clock_hz = c.clock_hz;
    Build();
    W(0x93, 1, c.scf);
    // Zeroing FDATA0 makes the arrival of data visible: it must still read 0 one picosecond before
    // the end.
    W(0x10, 4, 0);
    const uint64_t t0 = ctx_.clock.Now();
    Start(0x10, c.ssfc);
    // Mask 0x05 picks SCIP (bit 0) and CDS (bit 2), which must swap at exactly the same moment.
    EXPECT_EQ(R(0x90, 1) & 0x05, 0x01) << "SCIP set, CDS clear";
    ctx_.clock.Advance(c.want_ps - 1);
    EXPECT_EQ(R(0x90, 1) & 0x05, 0x01);
    EXPECT_EQ(R(0x10, 4), 0u) << "data arrives with the end of the cycle";
    ctx_.clock.Advance(1);
    EXPECT_EQ(R(0x90, 1) & 0x05, 0x04) << "SCIP clear, CDS set";
    EXPECT_EQ(spi_->Cycles().back().end_ps - t0, c.want_ps);
  }
  EXPECT_EQ(R(0x10, 4), ImageDwordAt(0x10)) << "the descriptor signature at 0x10";
}

TEST_F(SpiControllerTest, AtomicCyclePollsUntilThePartIsReady) {
  // The bytes go out as FF 00 FF 00. Programming can only clear bits, so even offsets keep their
  // old value and odd ones become 00, as the last check expects.
  W(0x10, 4, 0x00FF00FF);
  const uint64_t t0 = ctx_.clock.Now();
  EXPECT_EQ(Run(0x3000, Ssfc(3, 4, true)), 0x04);
  const SpiCycle &c = spi_->Cycles().back();
  EXPECT_EQ(c.prefix, 0x06);
  EXPECT_EQ(c.opcode, 0x02);
  // 72 bits of prefix, opcode, address and data, then 16 bits per status poll; the last poll is
  // the first whose status byte starts after the program time.
  const uint64_t bit = 50'000, poll = 16 * bit;
  // The 72 bits are prefix 8, opcode 8, address 24 and data 32.
  EXPECT_EQ(c.end_ps - t0, 72 * bit + c.polls * poll);
  // The last poll starts after polls - 1 earlier ones, and its status byte follows the 8 opcode
  // bits. The two checks below pin it down: this sample is not before the ready time, while one
  // poll earlier would have been.
  const uint64_t last_sample = t0 + 72 * bit + (c.polls - 1) * poll + 8 * bit;
  EXPECT_GE(last_sample, chip_->BusyUntil());
  EXPECT_LT(last_sample - poll, chip_->BusyUntil());
  EXPECT_GT(c.polls, 800u) << "0.7 ms of programming at 0.8 us per poll";
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(chip_->Array()[0x3000 + i], image_[0x3000 + i] & (i % 2 ? 0x00 : 0xFF));
}

TEST_F(SpiControllerTest, AddressIsSentOnlyForAddressedEntries) {
  W(0x08, 4, 0xFF002000);
  // 0xFF002000 keeps bits 24:0 and becomes 0x01002000. The part then ignores the bits above its 8
  // MiB and reads 0x2000.
  EXPECT_EQ(R(0x08, 4), 0x01002000u) << "FADDR keeps 25 bits";
  EXPECT_EQ(Run(0xFF002000, Ssfc(4, 4)), 0x04);
  EXPECT_EQ(R(0x10, 4), ImageDwordAt(0x2000)) << "one 8 MiB part decodes 23 address bits";
  EXPECT_TRUE(spi_->Cycles().back().addressed);
  EXPECT_EQ(spi_->Cycles().back().address, 0x01002000u);

  // Entry 4 typed "read without address": the part takes its address bytes from the idle bus
  // (address 0), and nothing drives MISO meanwhile.
  W(0x96, 2, kOptype & ~0x0300);
  // Clears CDS from the first cycle, so the 0x04 below must come from the second.
  W(0x90, 1, 0x1C);
  EXPECT_EQ(Run(0x2000, Ssfc(4, 5)), 0x04);
  EXPECT_FALSE(spi_->Cycles().back().addressed);
  // The first three of the five data bytes are clocked while the part still expects its address
  // and read FF. The next two are array bytes 0 and 1, which FixtureImage set to A0 and A1.
  EXPECT_EQ(R(0x10, 4), 0xA0FFFFFFu);
  EXPECT_EQ(R(0x14, 1), 0xA1u);
}

TEST_F(SpiControllerTest, DataPhaseMovesDbcPlusOneBytes) {
  // Fills all 64 data bytes with a marker, so registers that a cycle did not write can be told
  // from those it did.
  for (uint32_t i = 0; i < 16; ++i) W(0x10 + 4 * i, 4, 0xAAAAAAAA);
  EXPECT_EQ(Run(0x2000, Ssfc(4, 64)), 0x04);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(R(0x10 + 4 * i, 4), ImageDwordAt(0x2000 + 4 * i)) << "FDATA" << i;
  W(0x90, 1, 0x1C);
  for (uint32_t i = 0; i < 16; ++i) W(0x10 + 4 * i, 4, 0xAAAAAAAA);
  EXPECT_EQ(Run(0x2000, Ssfc(4, 0)), 0x04);
  EXPECT_TRUE(spi_->Cycles().back().data.empty());
  EXPECT_EQ(R(0x10, 4), 0xAAAAAAAAu) << "no data phase, FDATA untouched";
  EXPECT_EQ(spi_->Cycles().back().end_ps - spi_->Cycles().back().start_ps, 32 * 50'000u) << "opcode and address only";
}

// Each case runs an id read and then an array read under one board setup. FCERR alone leaves FDATA
// as it was, FCERR together with CDS still delivers data, and AEL comes with CDS but without data.
TEST_F(SpiControllerTest, BoardErrorsEndCyclesWithFcerrOrAel) {
  constexpr uint32_t kId = 0x001740EF;  // what the JEDEC id read leaves in FDATA0
  const uint32_t signature = ImageDwordAt(0x10);
  struct Case {
    const char *name;
    std::function<void(SpiControllerConfig &)> board;
    // A rule in the shared fault table, as opposed to a setting in the controller's config. The 2
    // makes it strike the second cycle.
    std::optional<FaultRule> fault;
    uint8_t ssfs1, ssfs2;  // CDS/FCERR/AEL after the id read, then after the array read
    bool data1, data2;
  } cases[] = {
      {"no fault", [](auto &) {}, {}, 0x04, 0x04, true, true},
      {"fcerr always", [](auto &c) { c.fcerr = {CycleTrigger{}}; }, {}, 0x08, 0x08, false, false},
      {"fcerr cycle:2", [](auto &c) { c.fcerr = {*ParseCycleTrigger("cycle:2")}; }, {}, 0x04, 0x08, true, false},
      {"fcerr opcode:0x9F", [](auto &c) { c.fcerr = {*ParseCycleTrigger("opcode:0x9F")}; }, {}, 0x08, 0x04, false, true},
      {"fcerr with cds", [](auto &c) { c.fcerr = {CycleTrigger{}}; c.fcerr_sets_cds = true; }, {}, 0x0C, 0x0C, true, true},
      {"ael cycle:1", [](auto &c) { c.ael = {*ParseCycleTrigger("cycle:1")}; }, {}, 0x14, 0x04, false, true},
      {"injected spi.Cycle", [](auto &) {}, FaultRule{"spi.Cycle", 2}, 0x04, 0x08, true, false},
      {"never completes", [](auto &c) { c.never_completes = {*ParseCycleTrigger("cycle:1")}; }, {}, 0x00, 0x04, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.faults.ClearRules();
    // ctx_ is shared by the cases, so without this the counts of earlier cases would make the rule
    // for the second cycle strike at the wrong one.
    ctx_.faults.ResetCounts();
    if (c.fault) ctx_.faults.Add(*c.fault);
    SpiControllerConfig config;
    c.board(config);
    Build(config);
    W(0x10, 4, 0);
    Run(0, Ssfc(0, 3));
    // 1 ms of virtual time, far beyond the 1.6 us that the id read takes.
    ctx_.clock.Advance(1'000'000'000);  // long after: nothing changes any more
    EXPECT_EQ(R(0x90, 1), c.ssfs1) << "SCIP clear, status of the id read";
    EXPECT_EQ(R(0x10, 4), c.data1 ? kId : 0u);
    // Both the status and FDATA0 are reset between the reads; otherwise the second result could be
    // left over from the first.
    W(0x90, 1, 0x1C);
    W(0x10, 4, 0);
    Run(0x10, Ssfc(4, 4));
    EXPECT_EQ(R(0x90, 1), c.ssfs2);
    EXPECT_EQ(R(0x10, 4), c.data2 ? signature : 0u);
  }
  ctx_.faults.ClearRules();
}

TEST_F(SpiControllerTest, StuckScipNeverClears) {
  SpiControllerConfig from_reset;
  from_reset.scip_stuck = {CycleTrigger{}};
  Build(from_reset);  // its menu writes already met a cycle in progress
  // SCIP plus FCERR: the error comes from the menu writes in Build, and writing 0x1C removes it
  // without touching SCIP.
  EXPECT_EQ(R(0x90, 1), 0x09);
  W(0x90, 1, 0x1C);
  EXPECT_EQ(R(0x90, 1), 0x01);
  Start(0, Ssfc(0, 3));
  ctx_.clock.Advance(1'000'000'000'000);
  EXPECT_EQ(R(0x90, 1), 0x09) << "still in progress; the SSFC write during it is an error";
  EXPECT_TRUE(spi_->Cycles().empty()) << "no cycle starts while SCIP is set";

  SpiControllerConfig second;
  // The first cycle must pass and the second hang. Unlike the case stuck from reset, that hung
  // cycle did start, so it appears in the list with its own result.
  second.scip_stuck = {*ParseCycleTrigger("cycle:2")};
  Build(second);
  EXPECT_EQ(Run(0, Ssfc(0, 3)), 0x04);
  W(0x90, 1, 0x1C);
  W(0x10, 4, 0);
  Start(0x10, Ssfc(4, 4));
  ctx_.clock.Advance(1'000'000'000'000);
  EXPECT_EQ(R(0x90, 1), 0x01);
  EXPECT_EQ(R(0x10, 4), 0u);
  EXPECT_EQ(spi_->Cycles().back().result, "stuck");
}

TEST_F(SpiControllerTest, WritingACycleRegisterWhileItRunsIsAnError) {
  Start(0x10, Ssfc(4, 5, true));
  W(0x08, 4, 0x2000);
  EXPECT_EQ(R(0x90, 1), 0x09) << "FCERR at once, cycle still running";
  W(0x91, 2, Ssfc(0, 3) | kScgo);
  Finish();
  EXPECT_EQ(spi_->Cycles().size(), 1u) << "SCGO during a cycle starts nothing";
  // CDS and FCERR together: the running cycle completes normally, but the error from the writes
  // made meanwhile stays until it is cleared.
  EXPECT_EQ(R(0x90, 1), 0x0C);
  EXPECT_EQ(ctx_.trace.Select(sim::event::kSpiBusyWrite).size(), 2u);
}

// SCIP is the controller's: a write of ones to SSFS (its status-clear bits are write-1-to-clear)
// leaves a running cycle running, and the cycle's end clears it.
TEST_F(SpiControllerTest, WritingOnesToSsfsLeavesARunningCycleRunning) {
  Start(0x10, Ssfc(4, 5, true));
  W(0x90, 1, 0xFF);
  EXPECT_EQ(R(0x90, 1) & 0x01, 0x01);
  Finish();
  EXPECT_EQ(R(0x90, 1) & 0x01, 0x00);
  EXPECT_EQ(spi_->Cycles().size(), 1u);
}

// Each kind of hardware misuse and what the model makes of it: a diagnostic, or a warning for
// what the driver does by design (SpiFlashInit's unguarded status, menu and FDATA0 writes, a
// write a lock ignores, a command a busy part ignores, a latch left set at the end of the boot).
TEST_F(SpiControllerTest, EachMisuseIsADiagnosticOrAWarning) {
  // setup changes the configs before anything is built, misuse then does one wrong thing. The case
  // must yield exactly one entry of the given severity and none of the other.
  struct Case {
    const char *name;
    std::function<void(SpiControllerConfig &, SpiFlashChipConfig &)> setup;
    std::function<void()> misuse;
    const char *code;
    Severity severity;
  };
  auto none = [](SpiControllerConfig &, SpiFlashChipConfig &) {};
  auto during_cycle = [this](uint64_t offset, unsigned width) {
    // The captures are copies because the returned function runs long after offset and width have
    // gone out of scope.
    return [=, this] {
      Start(0x10, Ssfc(4, 5, true));
      W(offset, width, 0);
    };
  };
  auto flockdn = [](SpiControllerConfig &c, SpiFlashChipConfig &) { c.flockdn = true; };
  // 10 ms of busy time from reset, so the part is still busy when the command reaches it at the
  // start of the test.
  auto busy = [](SpiControllerConfig &, SpiFlashChipConfig &p) { p.busy_at_reset_ps = 10'000'000'000; };
  auto command = [this](std::vector<uint8_t> mosi) {
    // Talks to the part directly and goes around the controller, so the entry comes from the
    // part's own rules.
    return [=, this] { chip_->Transaction(mosi, 0, ctx_.clock.Now()); };
  };
  const Case cases[] = {
      {"FADDR during a cycle", none, during_cycle(0x08, 4), "spi-write-during-cycle", Severity::Diagnostic},
      {"SSFC during a cycle", none, during_cycle(0x91, 2), "spi-write-during-cycle", Severity::Diagnostic},
      {"SSFS status clearing during a cycle", none, during_cycle(0x90, 1), "spi-write-during-cycle", Severity::Warning},
      {"OPMENU during a cycle", none, during_cycle(0x98, 4), "spi-write-during-cycle", Severity::Warning},
      {"OPTYPE during a cycle", none, during_cycle(0x96, 2), "spi-write-during-cycle", Severity::Warning},
      {"PREOP during a cycle", none, during_cycle(0x94, 2), "spi-write-during-cycle", Severity::Warning},
      {"FDATA0 during a cycle", none, during_cycle(0x10, 4), "spi-write-during-cycle", Severity::Warning},
      {"OPMENU under FLOCKDN", flockdn, [this] { W(0x98, 4, 0x9F); }, "spi-write-locked",
       Severity::Warning},
      {"PR0 under FLOCKDN", flockdn, [this] { W(0x74, 4, 0x80000000); }, "spi-write-locked",
       Severity::Warning},
      {"UVSCC under VCL",
       [](SpiControllerConfig &c, SpiFlashChipConfig &) { c.initial_lvscc = PCH_SPI_VSCC_VCL; },
       [this] { W(0xC8, 4, 0x2005); }, "spi-write-locked", Severity::Warning},
      {"hardware-sequenced cycle", none, [this] { W(0x06, 2, PCH_SPI_HSFC_FGO); },
       "spi-hwseq-unmodelled", Severity::Diagnostic},
      {"page program without the latch", none, command({SPI_OPCODE_PP, 0, 0x20, 0, 0x00}), "flash-command-ignored",
       Severity::Diagnostic},
      {"status write not enabled", none, command({SPI_OPCODE_WRSR, 0x00}), "flash-command-ignored",
       Severity::Diagnostic},
      {"erase without the latch", none, command({SPI_OPCODE_SE_4K, 0, 0x20, 0}), "flash-command-ignored",
       Severity::Diagnostic},
      {"an opcode the part lacks", none, command({0xAB}), "flash-command-ignored", Severity::Diagnostic},
      {"JEDEC id while the part is busy", busy, command({SPI_OPCODE_RDID}), "flash-command-ignored",
       Severity::Warning},
      {"write enable latch left set", none,
       [this] {
         // Sets the latch with no write or erase to use it up, then runs the check for the end of
         // the boot.
         chip_->Transaction(std::vector<uint8_t>{SPI_OPCODE_WREN}, 0, ctx_.clock.Now());
         chip_->EndOfBootChecks(ctx_.clock.Now());
       },
       "flash-wel-left-set", Severity::Warning},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.diags.Clear();
    SpiControllerConfig config;
    SpiFlashChipConfig part;
    c.setup(config, part);
    config.generation = *ParsePchGeneration("7-series");
    part.image = FixtureImage(config.generation);
    // Built by hand instead of through Build, because a case may change the part's config as well
    // as the controller's.
    chip_ = std::make_unique<SpiFlashChip>(ctx_, part);
    spi_ = std::make_unique<SpiController>(ctx_, config, timing_, std::vector<SpiFlashChip *>{chip_.get()});
    W(0x98, 4, kOpmenu0);
    W(0x9C, 4, kOpmenu1);
    W(0x96, 2, kOptype);
    W(0x94, 2, kPreop);
    // Drops whatever the menu writes above reported; under FLOCKDN these are themselves ignored
    // writes and would spoil the count of one.
    ctx_.diags.Clear();
    c.misuse();
    const auto &diagnostics = ctx_.diags.All();
    const auto &warnings = ctx_.diags.Warnings();
    const auto &expected = c.severity == Severity::Diagnostic ? diagnostics : warnings;
    const auto &other = c.severity == Severity::Diagnostic ? warnings : diagnostics;
    // Stops the test unless there is exactly one entry, as the next line indexes it.
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0].code, c.code);
    EXPECT_TRUE(other.empty()) << other.front().code;
  }
}

TEST_F(SpiControllerTest, DescriptorThroughFdocFdodAndFreg) {
  const DescriptorInfo d = ReadDescriptor(image_, *ParsePchGeneration("7-series"));
  // Indexed by the section number written to FDOC: signature and map, components, regions,
  // masters.
  const uint32_t bases[4] = {d.signature_offset, d.fcba, d.frba, d.fmba};
  for (uint32_t section = 0; section < 4; ++section) {
    for (uint32_t index = 0; index < 4; ++index) {
      // The section goes in bits 14:12 and the dword index in bits 11:2, so section 2, dword 3 is
      // 0x200C. The other bits read back as 0, hence 0x7FFC after writing all ones.
      W(0xB0, 4, section << 12 | index << 2);
      EXPECT_EQ(R(0xB4, 4), ImageDwordAt(bases[section] + 4 * index)) << "section " << section << " dword " << index;
    }
  }
  W(0xB0, 4, 0xFFFFFFFF);
  EXPECT_EQ(R(0xB0, 4), 0x7FFCu);
  W(0xB0, 4, 5u << 12);
  EXPECT_EQ(R(0xB4, 4), 0u) << "reserved section";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(R(0x54 + 4 * i, 4), d.regions[i].raw) << "FREG" << i;
  EXPECT_EQ(R(0x04, 4) & 0x4000, 0x4000u) << "FDV in the low half of the dword at 0x04";
}

// An image laid out for another generation counts as having no descriptor: FDOD then floats to all
// ones while the region registers read 0.
TEST_F(SpiControllerTest, DescriptorValidOnlyAtTheGenerationsOffset) {
  struct Case {
    const char *name;
    std::vector<uint8_t> image;
    const char *pch;
    bool valid;
    uint32_t flmap0, flcomp, freg1;
  } cases[] = {
      {"7-series on 7-series", FixtureImage(*ParsePchGeneration("7-series")), "7-series", true, 0x04040003, 0x00000004,
       0x07FF0001},
      {"ich9 on ich9", FixtureImage(*ParsePchGeneration("ich9")), "ich9", true, 0x04040001, 0x00000004, 0x07FF0001},
      {"ich9 layout on 7-series", FixtureImage(*ParsePchGeneration("ich9")), "7-series", false, 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {"7-series layout on ich10", FixtureImage(*ParsePchGeneration("7-series")), "ich10", false, 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {"erased", std::vector<uint8_t>(8 * kMiB, 0xFF), "7-series", false, 0xFFFFFFFF, 0xFFFFFFFF, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Build({}, c.image, c.pch);
    EXPECT_EQ((R(0x04, 2) & 0x4000) != 0, c.valid);
    // Section 0, dword 1 is FLMAP0; the write further down selects section 1, dword 0, which is
    // FLCOMP.
    W(0xB0, 4, 0x00000004);
    EXPECT_EQ(R(0xB4, 4), c.flmap0);
    W(0xB0, 4, 0x00001000);
    EXPECT_EQ(R(0xB4, 4), c.flcomp);
    // Base and limit count 4 KiB blocks: 0x07FF0001 covers 0x1000 to 0x7FFFFF.
    EXPECT_EQ(R(0x58, 4), c.freg1);
    EXPECT_EQ(R(0x54, 4), 0u);
  }
}

TEST_F(SpiControllerTest, VsccAndMenuRegistersReadBackUntilLocked) {
  W(0xC4, 4, 0x20052005);
  EXPECT_EQ(R(0xC4, 4), 0x00002005u) << "LVSCC keeps its defined fields";
  // UVSCC must be tried before LVSCC gets all ones, because that sets VCL (bit 23) and locks both
  // registers.
  W(0xC8, 4, 0xFFFFFFFF);
  EXPECT_EQ(R(0xC8, 4), 0x0000FF1Fu);
  W(0xC4, 4, 0xFFFFFFFF);
  EXPECT_EQ(R(0xC4, 4), 0x0080FF1Fu);
  W(0xC4, 4, 0);
  W(0xC8, 4, 0);
  EXPECT_EQ(R(0xC4, 4), 0x0080FF1Fu) << "VCL locks LVSCC";
  EXPECT_EQ(R(0xC8, 4), 0x0000FF1Fu) << "and UVSCC";

  EXPECT_EQ(R(0x98, 4), kOpmenu0);
  EXPECT_EQ(R(0x9C, 4), kOpmenu1);
  EXPECT_EQ(R(0x96, 2), kOptype);
  EXPECT_EQ(R(0x94, 2), kPreop);
  W(0x04, 2, 0x8000);  // FLOCKDN
  W(0x98, 4, 0);
  W(0x94, 2, 0);
  EXPECT_EQ(R(0x98, 4), kOpmenu0);
  EXPECT_EQ(R(0x94, 2), kPreop);
  W(0x04, 2, 0);
  EXPECT_EQ(R(0x04, 2) & 0x8000, 0x8000u) << "FLOCKDN holds until reset";
  // The four are LVSCC and UVSCC under VCL, then OPMENU and PREOP under FLOCKDN. The zero written
  // to HSFS is not among them.
  EXPECT_EQ(ctx_.trace.Select(sim::event::kSpiWriteIgnored).size(), 4u);
}

TEST_F(SpiControllerTest, ProtectionBlocksCyclesBeforeThePart) {
  DescriptorFields fields;
  fields.flill = 0x0000C7D8;  // chip erase and 64 KiB erase are forbidden
  Build({}, BuildDescriptorImage(fields, 8 * kMiB));
  // The refused cycle ends with FCERR and without CDS. An erase that got through would have left
  // 0xFF at 0x10 instead of the signature's first byte.
  EXPECT_EQ(Run(0, Ssfc(7, 0, true)), 0x08);
  EXPECT_EQ(spi_->Cycles().back().reason, "FLILL");
  EXPECT_EQ(chip_->Array()[0x10], 0x5A) << "the chip erase never reached the part";

  W(0x90, 1, 0x1C);
  // Bit 31 turns on write protection, and base and limit are both block 0, so 0x000 to 0xFFF is
  // covered. The program at 0x1000 below is the first address outside.
  W(0x74, 4, 0x80000000 | 0x0000 << 16 | 0x0000);  // PR0: write-protect the first 4 KiB
  W(0x10, 4, 0);
  EXPECT_EQ(Run(0x100, Ssfc(3, 4, true)), 0x08);
  EXPECT_EQ(spi_->Cycles().back().reason, "PR0");
  W(0x90, 1, 0x1C);
  EXPECT_EQ(Run(0x1000, Ssfc(3, 4, true)), 0x04);
  W(0x90, 1, 0x1C);
  EXPECT_EQ(Run(0x100, Ssfc(4, 4)), 0x04) << "reads are not write-protected";
}

// FRAP's region access comes from the host master's FLMSTR1 (read 23:16, write 31:24); a cycle
// into a region the host may not read or write is refused with FCERR before it reaches the part.
// Without a valid descriptor nothing is enforced.
TEST_F(SpiControllerTest, RegionPermissionsDecideWhatAHostCycleMayReach) {
  // The access bytes have one bit per region, bit 0 the descriptor and bit 1 the BIOS. Read access
  // 0x0B covers both and 0x0A lacks the descriptor; write access 0x01 lacks the BIOS region, which
  // 0x02 grants.
  struct Case {
    const char *name;
    uint32_t flmstr1;
    bool descriptor;
    uint32_t address;
    unsigned entry;  // 4 read with address, 3 program (write with address)
    bool denied;
  } cases[] = {
      {"descriptor region readable", 0x0A0B0000, true, 0xEFC, 4, false},
      {"descriptor region not readable", 0x0A0A0000, true, 0xEFC, 4, true},
      {"BIOS region readable", 0x0A0A0000, true, 0x2000, 4, false},
      {"BIOS region not writable", 0x01020000, true, 0x2000, 3, true},
      {"BIOS region writable", 0x02020000, true, 0x2000, 3, false},
      {"no descriptor: nothing enforced", 0, false, 0xEFC, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorFields fields;
    fields.masters = {c.flmstr1};
    std::vector<uint8_t> image = BuildDescriptorImage(fields, 8 * kMiB);
    // Wipes the signature at 0x10, which makes the descriptor invalid although its other sections
    // are still there.
    if (!c.descriptor) std::fill(image.begin(), image.begin() + 0x20, 0xFF);
    Build({}, image);
    const uint32_t frap = static_cast<uint32_t>(R(0x50, 4));
    if (c.descriptor) {
      // FRAP has read access in bits 7:0 and write access in 15:8, so 0x0A0B0000 shows up as
      // 0x0A0B.
      EXPECT_EQ(frap & 0xFFFF, c.flmstr1 >> 16) << "BRRA and BRWA from FLMSTR1";
    }
    const uint8_t ssfs = Run(c.address, c.entry == 4 ? Ssfc(4, 4) : Ssfc(3, 1, true));
    EXPECT_EQ((ssfs & kSsfsFcerrBit) != 0, c.denied);
    // rfind with position 0 tests whether the reason starts with FRAP, so text after it does not
    // matter.
    EXPECT_EQ(spi_->Cycles().back().reason.rfind("FRAP", 0) == 0, c.denied) << spi_->Cycles().back().reason;
    W(0x90, 1, 0x1C);
  }
}

TEST_F(SpiControllerTest, EachCycleIsTraced) {
  Run(0x10, Ssfc(4, 4, true));
  auto records = ctx_.trace.Select(sim::event::kSpiCycle);
  ASSERT_EQ(records.size(), 1u);
  const TraceRecord &r = *records[0];
  EXPECT_EQ(r.U("opcode"), 0x03u);
  EXPECT_EQ(r.U("prefix"), 0x06u);
  EXPECT_EQ(r.U("address"), 0x10u);
  EXPECT_EQ(r.U("bytes"), 4u);
  // Bytes are listed in the order they came from the part; read as a dword they are the signature
  // 0x0FF0A55A.
  EXPECT_EQ(r.S("data"), "5AA5F00F");
  EXPECT_EQ(r.S("result"), "done");
  // Prefix 8 bits, then opcode, three address bytes and four data bytes, then one 16-bit poll: 88
  // bits, or 4.4 us.
  EXPECT_EQ(r.U("duration_ps"), (8 + 8 * 8 + 16) * 50'000u);
}

TEST_F(SpiControllerTest, ACycleARunStopsBeforeItIsRecordedLeavesNoLogEntry) {
  EXPECT_EQ(Run(0x2000, Ssfc(4, 4)), 0x04);
  ASSERT_EQ(spi_->Cycles().size(), 1u);
  // The run stops at the cycle's own record: a bound on records at one virtual time, with this
  // record the first at the cycle's start time.
  ctx_.trace.Record({"test", "Mark"});
  ctx_.trace.SetCallLimit(0, [](void *) { throw std::runtime_error("run stopped"); }, nullptr);
  W(0x08, 4, 0x2000);
  EXPECT_THROW(W(0x91, 2, Ssfc(4, 4) | kScgo), std::runtime_error);
  ctx_.trace.SetCallLimit(UINT64_MAX, nullptr, nullptr);
  ASSERT_EQ(spi_->Cycles().size(), 1u) << "the log keeps only cycles that were recorded";
  EXPECT_EQ(spi_->Cycles().back().number, 1u);
}

TEST_F(SpiControllerTest, UnmodelledBytesReadZeroWithADiagnostic) {
  // The read and the write below are both accepted, as R and W check, and each leaves one
  // diagnostic.
  EXPECT_EQ(R(0x0C, 4), 0u);
  W(0x1F0, 4, 1);
  EXPECT_EQ(ctx_.diags.Count("spi-register-unmodelled"), 2u);
  W(0x06, 2, 0x0001);  // HSFC.FGO: hardware sequencing
  // Bit 0 is done and bit 1 is error: software that waits for either one gets its answer at once.
  EXPECT_EQ(R(0x04, 2) & 0x0003, 0x0002u) << "an error, never done";
  EXPECT_EQ(ctx_.diags.Count("spi-hwseq-unmodelled"), 1u);
}

TEST(SpiControllerOnTheBus, DecodesAtTheLiveRcbaAndPollsInVirtualTime) {
  Context ctx;
  HardwareConfig hc;
  Hardware hw(ctx, hc);
  const FlashConfig fc;
  FlashHardware flash(ctx, fc, hw.bus, hw.lpc, hc.timing);
  const uint64_t spibar = (hc.lpc.rcba & ~1u) + 0x3800;
  EXPECT_EQ(hw.bus.MemoryRead(spibar + 0x04, 2) & 0x4000, 0x4000u);
  EXPECT_EQ(ctx.trace.Records().back().S("decode"), "spi");

  // The driver's JEDEC id read through the bus: each poll costs one MMIO access.
  hw.bus.MemoryWrite(spibar + 0x98, 4, 0x9F);
  hw.bus.MemoryWrite(spibar + 0x08, 4, 0);
  hw.bus.MemoryWrite(spibar + 0x91, 2, Ssfc(0, 3) | kScgo);
  unsigned polls = 0;
  while ((hw.bus.MemoryRead(spibar + 0x90, 2) & 1) != 0 && polls < 1000) ++polls;
  const uint64_t duration = 32 * 50'000;
  EXPECT_EQ(polls + 1, (duration + hc.timing.mmio_ps - 1) / hc.timing.mmio_ps);
  EXPECT_EQ(hw.bus.MemoryRead(spibar + 0x10, 4), 0x001740EFu);

  hw.lpc.Write(0xF0, 4, 0xFED00001);
  EXPECT_EQ(hw.bus.MemoryRead(spibar + 0x04, 2), 0xFFFFu) << "the old SPI BAR floats";
  EXPECT_EQ(hw.bus.MemoryRead(0xFED03804, 2) & 0x4000, 0x4000u);
  hw.lpc.Write(0xF0, 4, 0xFED00000);
  EXPECT_EQ(hw.bus.MemoryRead(0xFED03804, 2), 0xFFFFu) << "RCBA disabled";
}

// The report reads the driver's programming and the cycles from the bus's and the controller's
// logs: each entry carries its record's sequence number, trace on or off (a cycle's record comes
// before that of the SSFC write that started it), and a write that floats is logged too.
TEST(SpiControllerOnTheBus, LogsNumberTheirEntriesAsTheRecords) {
  using Entry = std::tuple<uint64_t, uint64_t, uint64_t, unsigned, bool>;  // seq, address, value, width, write
  struct Boot {
    std::vector<Entry> memory;
    std::vector<uint64_t> cycles;
    std::vector<Entry> records;  // the mmio writes and dword reads kept
    std::vector<uint64_t> cycle_records;
  };
  auto boot = [](bool trace_on) {
    Context ctx;
    ctx.trace.Enable(trace_on);
    HardwareConfig hc;
    Hardware hw(ctx, hc);
    const FlashConfig config;
    FlashHardware flash(ctx, config, hw.bus, hw.lpc, hc.timing);
    const uint64_t spibar = (hc.lpc.rcba & ~1u) + 0x3800;
    hw.bus.MemoryWrite(spibar + 0x98, 4, 0x9F);
    hw.bus.MemoryWrite(spibar + 0x08, 4, 0);
    hw.bus.MemoryWrite(spibar + 0x91, 2, Ssfc(0, 3) | kScgo);
    while ((hw.bus.MemoryRead(spibar + 0x90, 2) & 1) != 0) {
    }
    hw.bus.MemoryRead(spibar + 0x10, 4);
    hw.bus.MemoryRead(spibar + 0x10, 8);
    hw.bus.MemoryWrite(0x3000, 1, 0x1A5);  // nobody decodes it
    Boot b;
    for (const Bus::MemoryAccess &a : hw.bus.MemoryWritesAndDwordReads())
      b.memory.emplace_back(a.seq, a.address, a.value, a.width, a.write);
    for (const SpiCycle &c : flash.Spi().Cycles()) b.cycles.push_back(c.seq);
    for (const TraceRecord &r : ctx.trace.Records()) {
      if (r.Is(event::kSpiCycle)) b.cycle_records.push_back(r.seq);
      if (r.channel != "mmio") continue;
      const bool write = r.op.starts_with("Write");
      const unsigned width = static_cast<unsigned>(std::stoul(std::string(r.op.substr(write ? 5 : 4)))) / 8;
      if (write || width == 4) b.records.emplace_back(r.seq, *r.U("address"), *r.U("value"), width, write);
    }
    return b;
  };
  const Boot on = boot(true), off = boot(false);
  EXPECT_EQ(on.memory, on.records);
  ASSERT_EQ(on.memory.size(), 5u);
  EXPECT_EQ(std::get<2>(on.memory[4]), 0xA5u) << "a write is logged to its width";
  EXPECT_EQ(on.cycles, on.cycle_records);
  ASSERT_EQ(on.cycles.size(), 1u);
  EXPECT_EQ(on.cycles[0] + 1, std::get<0>(on.memory[2])) << "the cycle's record, then the SSFC write's";
  EXPECT_EQ(off.memory, on.memory);
  EXPECT_EQ(off.cycles, on.cycles);
  EXPECT_TRUE(off.records.empty());
}

}  // namespace
}  // namespace sim
