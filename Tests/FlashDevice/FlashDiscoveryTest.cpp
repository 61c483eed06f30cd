// Discovery of the fitted flash part: which candidates are tried, in which order, and what the
// hint PCD holds afterwards; the copies of the PCD values into the fixed buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FlashDevice/FlashCandidates.h"
#include "Firmware/PcdDatabase.h"

namespace {

using flashtest::HintValue;
using flashtest::Trials;

// Number of Set32 calls on the hint PCD.
unsigned HintSets(sim::Machine &m) {
  return m.Pcd().Find(nullptr, PCD_FLASH_DEVICE_TOKEN_HINT)->sets;
}

std::vector<uint64_t> CommandTableReads(sim::Machine &m) {
  std::vector<uint64_t> tokens;
  for (const auto *r : m.Ctx().trace.Select("pcd", "GetPtr"))
    if (r->S("guid") == "gFlashCommandTokenSpaceGuid") tokens.push_back(*r->U("token"));
  return tokens;
}

sim::BoardConfig CandidatesWithHint(uint32_t hint) {
  sim::BoardConfig board = flashtest::ShippedBoard("flash-candidates.toml");
  for (auto &t : board.firmware_data.pcd.tokens)
    if (!t.space && t.token == PCD_FLASH_DEVICE_TOKEN_HINT) t.value = hint;
  return board;
}

struct HintCase {
  uint32_t hint;
  std::vector<uint64_t> trials;
};

// Tokens 5 (JEDEC, wrong ID), 7 (type 2) and 9 (the fitted SPI part): the hint is tried first,
// then the whole space from its first token, the hint's token again among them.
TEST(FlashDiscovery, TrialOrderFollowsTheHintThenTheTokenSpace) {
  const HintCase cases[] = {
      {0, {5, 7, 9}},        // no hint: the walk alone
      {9, {9}},              // the hint names the fitted part: one trial, no walk
      {5, {5, 5, 7, 9}},     // a hint that does not identify is tried again in the walk
      {3, {3, 5, 7, 9}},     // a hint naming no entry: its trial ends at once
      {7, {7, 5, 7, 9}},
  };
  for (const HintCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "hint " << c.hint);
    sim::Machine m(CandidatesWithHint(c.hint));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(Trials(m), c.trials);
    EXPECT_EQ(HintValue(m), 9u);
    EXPECT_EQ(HintSets(m), 1u) << "the result is written once, a matching hint unchanged";
    EXPECT_EQ(mCurrentFlashDevice, &mFlashDevice);
    EXPECT_EQ(mFlashDevice.DeviceType, FLASH_DEVICE_TYPE_SPI);
    EXPECT_EQ(mFlashDeviceSource.Entry.DeviceId, 0x001740EFu);
    EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
    EXPECT_TRUE(m.Ctx().diags.All().empty());
  }
}

TEST(FlashDiscovery, EmptyTokenSpaceTriesNothingAndWritesZero) {
  sim::Machine m(flashtest::SpiBoard(/*hint=*/0));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_TRUE(Trials(m).empty());
  EXPECT_EQ(HintValue(m), 0u);
  EXPECT_EQ(HintSets(m), 1u);
  EXPECT_EQ(mCurrentFlashDevice, nullptr);
  EXPECT_TRUE(m.Flash().Spi().Cycles().empty());
}

// A hint left over from another board that names a token this board lacks: tried, then the
// walk; nothing matches, and the hint becomes 0.
TEST(FlashDiscovery, NothingMatchesWritesZeroAndKeepsTheLastCandidateBound) {
  sim::BoardConfig board = flashtest::SpiBoard(/*hint=*/12);
  flashtest::Entry wrong;
  wrong.device_id = 0x00FFFFFF;
  flashtest::AddCandidate(board, 2, wrong, flashtest::SpiCommands{}.Bytes());
  flashtest::Entry jedec;
  jedec.type = FLASH_DEVICE_TYPE_JEDEC;
  jedec.device_id = 0xD8BF;
  flashtest::AddCandidate(board, 4, jedec, flashtest::ParallelCommands{}.Bytes());
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(Trials(m), (std::vector<uint64_t>{12, 2, 4}));
  EXPECT_EQ(HintValue(m), 0u);
  EXPECT_EQ(mCurrentFlashDevice, &mFlashDevice);
  EXPECT_EQ(mFlashDevice.DeviceType, FLASH_DEVICE_TYPE_JEDEC) << "the last candidate bound stays in the record";
  EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
}

// An entry whose type is above 3 is passed over before its command table is read; an entry
// without a command table value is passed over after the (absent) read.
TEST(FlashDiscovery, UnusableCandidatesArePassedOver) {
  sim::BoardConfig board = flashtest::SpiBoard();
  flashtest::Entry type4;
  type4.type = 4;
  flashtest::AddCandidate(board, 1, type4, flashtest::SpiCommands{}.Bytes());
  flashtest::AddEntry(board, 2, flashtest::Entry{}.Bytes());  // no command table under token 2
  flashtest::AddCandidate(board, 3, flashtest::Entry{}, flashtest::SpiCommands{}.Bytes());
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(Trials(m), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(CommandTableReads(m), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(HintValue(m), 3u);
  // Only the last candidate got as far as SPI initialisation.
  EXPECT_EQ(m.Flash().Spi().Cycles().front().opcode, 0x9F);
  size_t post_codes = 0;
  for (const auto &w : m.Hw().post_codes.Writes()) post_codes += w.port == 0x80;
  EXPECT_EQ(post_codes, 1u);
}

// PCD values longer than the buffers are cut to what the conversion reads (the sanitizer build
// catches any copy past a buffer); shorter ones leave the rest of the buffer as an earlier
// candidate wrote it.
TEST(FlashDiscovery, PcdValuesAreCopiedWithinTheirBuffers) {
  sim::BoardConfig board = flashtest::SpiBoard();
  // Token 1: SPI candidate with a wrong id, 64 KiB erase blocks, and values longer than the
  // buffers.
  flashtest::Entry first;
  first.device_id = 0x00AABBCC;
  std::vector<uint8_t> long_entry = first.Bytes();
  long_entry.resize(64, 0xE1);
  flashtest::SpiCommands first_commands;
  first_commands.erase_block_size = 0x10000;
  std::vector<uint8_t> long_commands = first_commands.Bytes();
  long_commands.resize(200, 0xC3);
  flashtest::AddEntry(board, 1, long_entry);
  flashtest::AddCommands(board, 1, long_commands);
  // Token 2: the fitted part, with a command table cut after its prefix opcodes (16 bytes):
  // flags and erase size are what token 1 left in the buffer.
  std::vector<uint8_t> short_commands = flashtest::SpiCommands{}.Bytes();
  short_commands.resize(16);
  flashtest::AddCandidate(board, 2, flashtest::Entry{}, short_commands);
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(Trials(m), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(HintValue(m), 2u);
  EXPECT_EQ(0, std::memcmp(mSpiCommandBuffer, long_commands.data(), sizeof(mSpiCommandBuffer)));
  EXPECT_EQ(mSpiCommandTable.EraseBlockSize, 0x10000u) << "token 1's erase size, kept in the buffer";
  EXPECT_EQ(mFlashDeviceSource.CommandTable, mSpiCommandBuffer);
  EXPECT_EQ(mFlashDeviceSource.Entry.DeviceId, 0x001740EFu);
  for (uint8_t b : mParallelCommandBuffer) EXPECT_EQ(b, 0) << "nothing spilled into the parallel buffer";
  EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
}

// The parallel buffer holds 28 bytes: a longer parallel table is cut there too, and the trial
// goes on with what fits.
TEST(FlashDiscovery, LongParallelTableIsCutToItsBuffer) {
  sim::BoardConfig board = flashtest::ShippedBoard("flash-fwh.toml");
  for (auto &t : board.firmware_data.pcd.tokens) {
    if (t.space && std::memcmp(&*t.space, &gFlashCommandTokenSpaceGuid, sizeof(EFI_GUID)) == 0) {
      t.bytes.resize(96, 0x77);
      t.max_size = t.bytes.size();
    }
  }
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(HintValue(m), 6u);
  EXPECT_EQ(mParallelCommandTable.CommandAddress2, 0xFFF02AAAu);
}

// GetNextToken as a faulty PCD driver might give it: failing with the number left as it was,
// or cycling through candidates that never identify. Either way the walk ends.
EFI_STATUS EFIAPI FailingNextToken(CONST EFI_GUID *, UINTN *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI CyclingNextToken(CONST EFI_GUID *, UINTN *TokenNumber) {
  *TokenNumber = *TokenNumber == 5 ? 7 : 5;
  return EFI_SUCCESS;
}

TEST(FlashDiscovery, AFailingOrCyclingTokenWalkEnds) {
  const struct {
    const char *name;
    EFI_PCD_PROTOCOL_GET_NEXT_TOKEN next;
    size_t trials;
  } cases[] = {
      {"failing", FailingNextToken, 0},
      {"cycling", CyclingNextToken, FLASH_DEVICE_WALK_LIMIT + 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine m(CandidatesWithHint(0));
    m.Pcd().PiProtocol()->GetNextToken = c.next;
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_EQ(Trials(m).size(), c.trials);
    EXPECT_EQ(HintValue(m), 0u) << "nothing identified";
    EXPECT_EQ(m.State(), sim::Lifecycle::Resident);
  }
}

}  // namespace
