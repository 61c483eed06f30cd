#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "Board/BoardFile.h"
#include "FuzzHarness.h"

namespace fuzz {

int FuzzBoardText(const uint8_t *data, size_t size) {
  // The text in a heap block of exactly its size, so a read past its end is seen.
  std::unique_ptr<char[]> text(new char[size]);
  if (size != 0) std::memcpy(text.get(), data, size);
  try {
    const sim::BoardConfig board = sim::ReadBoardText(std::string_view(text.get(), size), "fuzz.toml");
    (void)board;
  } catch (const sim::BoardError &) {
  } catch (const std::runtime_error &) {
  } catch (...) {
    return 1;  // anything else escaped the reader's error handling
  }
  return 0;
}

}  // namespace fuzz
