// Every file of the checked-in corpus through its harness: the inputs the coverage-guided
// fuzzers start from (and any they found), replayed on every test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzHarness.h"

namespace {

// Ties each gtest case to one corpus subdirectory and one harness function, so saved inputs run
// without a fuzzing engine. The harness's return value is the verdict: 0 passes, anything else
// fails under that file's name.
void Replay(const char *harness, int (*fn)(const uint8_t *, size_t)) {
  const std::filesystem::path dir = std::filesystem::path(EDID_FUZZ_CORPUS_DIR) / harness;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  // Directory iteration order is unspecified; sorting keeps runs and failure output repeatable.
  std::sort(files.begin(), files.end());
  // Without this, an empty directory would pass with nothing replayed.
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const auto &f : files) {
    std::ifstream in(f, std::ios::binary);
    // The extra parentheses stop this from parsing as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fn(bytes.data(), bytes.size()), 0) << f.filename();
  }
}

TEST(FuzzCorpus, BoardText) { Replay("board_text", fuzz::FuzzBoardText); }
TEST(FuzzCorpus, LockBox) { Replay("lock_box", fuzz::FuzzLockBox); }
TEST(FuzzCorpus, PeImage) { Replay("pe_image", fuzz::FuzzPeImage); }
TEST(FuzzCorpus, GetEdid) { Replay("get_edid", fuzz::FuzzGetEdid); }
// A first byte of 0x47 asks for up to eight candidates, the first lacking its command table.
TEST(FuzzCorpus, FlashCandidates) { Replay("flash_candidates", fuzz::FuzzFlashCandidates); }
TEST(FuzzCorpus, Descriptor) { Replay("descriptor", fuzz::FuzzDescriptor); }
// Text the board reader rejects also returns 0, so a pass doesn't prove a boot ran.
TEST(FuzzCorpus, BoardBoot) { Replay("board_boot", fuzz::FuzzBoardBoot); }
TEST(FuzzCorpus, TscEntry) { Replay("tsc_entry", fuzz::FuzzTscEntry); }
TEST(FuzzCorpus, BootScriptState) { Replay("boot_script_state", fuzz::FuzzBootScriptState); }

}  // namespace
