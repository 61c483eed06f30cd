// Where the driver lives in this process, for naming its addresses the same way in both modes.
// The host build's driver is part of the executable: its variables are the module state
// section and its functions are named by the executable's symbol table (the names the driver
// archive defines). A PE image loaded by the simulator registers its own range and names, read
// from the linker map beside it. Either way an address inside the driver reads "mSpiBar+0x0".
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim::driver_image {

// "symbol+0x<offset>" for an address inside the driver (host code or data, or a loaded image);
// nullopt anywhere else.
std::optional<std::string> Symbolize(uint64_t address);
// The address a "symbol+0x<offset>" text names (the inverse, for tests and reports).
std::optional<uint64_t> Resolve(std::string_view text);

// True when [address, address + length) lies inside driver variables: the host build's module
// state, or the writable sections of a loaded image.
bool ContainsData(uint64_t address, uint64_t length = 1);

// A loaded PE image: its range, its writable-data ranges and its names.
struct LoadedImage {
  uint64_t base = 0;
  uint64_t size = 0;
  std::function<bool(uint64_t address, uint64_t length)> contains_data;
  std::function<std::optional<std::string>(uint64_t address)> symbolize;
  std::function<std::optional<uint64_t>(std::string_view symbol)> resolve;  // symbol name -> address
};
void AddImage(LoadedImage image);
void RemoveImage(uint64_t base);
// The loaded image holding address, or nullptr.
const LoadedImage *FindImage(uint64_t address);

// "Name+0x1C" text from a symbol name and an offset.
std::string SymbolText(std::string_view name, uint64_t offset);

}  // namespace sim::driver_image
