#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "Firmware/SmmBoard.h"
#include "FuzzHarness.h"
#include "Library/LockBoxLib.h"

namespace fuzz {

namespace {

constexpr uint64_t kHeader = sim::SmmCommunicationModel::kHeaderSize;
constexpr size_t kBufferField = kHeader + OFFSET_OF(LOCK_BOX_SAVE_REQUEST, Buffer);
constexpr size_t kLengthField = kHeader + OFFSET_OF(LOCK_BOX_SAVE_REQUEST, Length);

const sim::BoardConfig &FuzzBoard() {
  // No SPI part: nothing lock boxes need, and no flash image to build for every input.
  static const sim::BoardConfig board = sim::ReadBoardText("[spi_flash]\nfitted = false\n", "fuzz.toml");
  return board;
}

}  // namespace

int FuzzLockBox(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t param = data[1];
  data += 2;
  size -= 2;

  // A fresh machine per input: no lock box from an earlier input changes the answer.
  sim::Machine m(FuzzBoard());

  const size_t length = (mode & 3) == 3 ? sim::SmmCommunicationModel::kMaxCommBufferSize + 1 + param : size;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]());
  std::memcpy(buffer.get(), data, size < length ? size : length);
  if ((mode & 4) != 0 && length >= kBufferField + 8) {
    const uint64_t address = reinterpret_cast<uint64_t>(m.BootServices().PlatformAllocate(16));
    std::memcpy(buffer.get() + kBufferField, &address, 8);
  }
  if ((mode & 8) != 0 && length >= kLengthField + 8) {
    const uint64_t field = param & 0x1F;
    std::memcpy(buffer.get() + kLengthField, &field, 8);
  }

  UINTN comm_size = length;
  UINTN *comm_size_arg = &comm_size;
  if ((mode & 3) == 1 && length >= kHeader) {
    uint64_t message_length;
    std::memcpy(&message_length, buffer.get() + 16, 8);
    if (message_length <= length - kHeader) comm_size_arg = nullptr;
  } else if ((mode & 3) == 2) {
    comm_size = param > length ? 0 : length - param;
  }
  const UINTN said = comm_size;
  // Bytes the caller did not offer (past CommSize) stay as they were.
  const std::vector<uint8_t> beyond(buffer.get() + said, buffer.get() + length);

  EFI_SMM_COMMUNICATION_PROTOCOL *comm = m.Smm().Communication().Protocol();
  const EFI_STATUS status = comm->Communicate(comm, buffer.get(), comm_size_arg);

  if (comm_size_arg != nullptr && comm_size > said) return 1;  // an answer larger than the buffer offered
  if (!std::equal(beyond.begin(), beyond.end(), buffer.get() + said)) return 1;
  const sim::LockBoxHandler *boxes = m.Smm().LockBoxes();
  if (status != EFI_SUCCESS && boxes != nullptr && !boxes->Boxes().empty()) return 1;  // refused, yet stored
  return 0;
}

}  // namespace fuzz
