// The driver's variables as the report reads them: the host build's own, or in image mode the
// same variable of the image that ran, found by name in its linker map.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Board/Machine.h"

namespace sim::dxesim {

// Where the driver variable `name` lives (host: `host`, the variable itself).
uint64_t DriverAddress(const Machine &m, std::string_view name, const void *host);

template <class T>
T DriverValue(const Machine &m, std::string_view name, const T &host) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void *>(DriverAddress(m, name, &host)), sizeof(T));
  return value;
}

}  // namespace sim::dxesim

// The variable of the driver that ran, by its own name: DRIVER_VALUE(m, mSpiBar).
#define DRIVER_VALUE(m, variable) ::sim::dxesim::DriverValue(m, #variable, variable)
#define DRIVER_ADDRESS(m, variable) ::sim::dxesim::DriverAddress(m, #variable, &variable)
