#include <cstring>
#include <vector>

#include "Board/BoardFile.h"
#include "Board/DevicePathText.h"
#include "Board/EdidBoard.h"
#include "Board/Machine.h"
#include "EdidOverrideDxe/EdidOverrideDxe.h"
#include "FuzzHarness.h"
#include "FuzzReader.h"
#include "Guids.h"

namespace fuzz {


int FuzzGetEdid(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.Byte();
  std::vector<uint8_t> child_path = in.Piece(in.Byte());
  std::vector<uint8_t> record_path = in.Piece(in.Byte());
  const uint16_t said_size = static_cast<uint16_t>(in.Byte() | in.Byte() << 8);
  const uint32_t attributes = in.Byte();
  std::vector<uint8_t> edid = in.Piece(in.size);
  // The platform hands the driver paths that can be walked; the record source checks its own.
  if (sim::DevicePathWalkProblem(child_path) || sim::DevicePathWalkProblem(record_path)) return 0;

  sim::BoardConfig board;
  board.flash.spi_flash.reset();
  board.children.push_back({"panel", "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010400)"});
  sim::EdidRecordConfig record;
  record.attributes = attributes;
  record.edid = edid;
  if (flags & 1) record.device_path_bytes = record_path;
  if (flags & 2) record.edid_size = said_size;
  if (flags & 4) record.status = (flags & 8) ? EFI_WARN_STALE_DATA : EFI_NOT_FOUND;
  board.edid = record;

  sim::Machine m(board);
  m.Load(_ModuleEntryPoint);
  EFI_HANDLE child = m.Edid().Children().front().handle;
  if (flags & 16) {
    // The child's own path replaced by the fuzzed bytes.
    void *old = nullptr;
    EFI_BOOT_SERVICES *bs = m.BootServices().Table();
    bs->HandleProtocol(child, const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid), &old);
    void *bytes = m.BootServices().PlatformAllocate(child_path.size() + 1);
    std::memcpy(bytes, child_path.data(), child_path.size());
    bs->ReinstallProtocolInterface(child, const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid), old, bytes);
  }
  const sim::GetEdidResult r = sim::PlatformGetEdid(m, child);
  const sim::GetEdidResult again = sim::PlatformGetEdid(m, child);
  if (r.status != again.status) return 1;                        // the answer depends on nothing else
  if (r.pool_delta != 0 || again.pool_delta != 0) return 1;     // no pool left per call
  if (r.status == EFI_SUCCESS) {
    if (!r.outputs_written || r.attributes != attributes) return 1;
    if (r.edid_size == 0) return 1;                             // a zero-size record never matches
  } else if (r.outputs_written) {
    return 1;                                                   // a refusal writes nothing
  }
  if (!m.Ctx().diags.All().empty()) return 1;
  return 0;
}

}  // namespace fuzz
