/*
 * Resolves a driver variable to the address the report reads, in the host build or in the first
 * loaded image.
 */
#include "DriverState.h"

#include <stdexcept>
#include <string>

#include "Image/ImageInstance.h"

namespace sim::dxesim {

uint64_t DriverAddress(const Machine &m, std::string_view name, const void *host) {
  if (m.Images().empty()) return reinterpret_cast<uint64_t>(host);
  // An unknown name throws instead of falling back to the host's copy.
  if (auto at = m.Images().front()->Symbol(name)) return *at;
  throw std::runtime_error("the image's linker map has no symbol " + std::string(name));
}

}  // namespace sim::dxesim
