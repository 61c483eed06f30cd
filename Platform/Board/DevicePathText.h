// UEFI text forms of device paths, both ways: board files write a video output's path as
// "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)", reports print paths the same way.
//
// Nodes: PciRoot(UID), Acpi(HID,UID) (HID as "PNP0A03" or a number), AcpiAdr(ADR[,ADR...]),
// Pci(Device,Function), Ctrl(N), VenHw(GUID[,hexdata]), and the generic Path(Type,SubType[,hexdata])
// for any other node. "/" separates nodes, "," between nodes separates instances, and the
// end-of-entire-path node is implied at the end. Numbers are hex with 0x or decimal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A text form that cannot be read; the message names the position and what was expected.
class DevicePathTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The binary path of a text form, ending in the end-of-entire-path node. "" is the path made of
// the end node alone.
std::vector<uint8_t> ParseDevicePathText(std::string_view text);

// The text form of the binary path at `bytes`, reading at most `size` bytes. Nodes without a
// named form print as Path(Type,SubType,hexdata); a path that does not end properly inside the
// bytes ends in a "<...>" note saying what is wrong.
std::string DevicePathToText(const void *bytes, size_t size);

// Whether the node walk of a path given as raw bytes stays inside them: it has to stop (at the
// end-of-entire-path node, or at a node shorter than a header) before the bytes run out. A path
// that fails here would send any reader past its buffer. Returns a message, or nullopt when fine.
std::optional<std::string> DevicePathWalkProblem(const std::vector<uint8_t> &bytes);
// Bytes of a path in memory up to and including its end-of-entire-path node, as a reader walks
// it: a node shorter than its header ends the walk there; at most limit bytes.
size_t DevicePathWalkedSize(const void *path, size_t limit = 4096);

}  // namespace sim
