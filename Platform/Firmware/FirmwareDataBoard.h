// The firmware data a board describes: the PCD database, the DXE services table with its GCD
// memory space map, the HOB list and the HII protocols.
//
// Board keys:
//   [pcd_protocols]  pcd = true, efi_pcd = true         which PCD interfaces are installed
//   [[pcd]]          one token value:
//     space    = "gFlashDeviceTokenSpaceGuid"           a GUID name or its text form; absent:
//                                                       the default token space
//     token    = 40                                     nonzero token number
//     type     = "u8" | "u16" | "u32" | "u64" | "bool" | "ptr"
//     value    = 0x1234 (typed; a bool takes true/false or 0/1)
//     bytes    = "A1B2..." or [0xA1, 0xB2]              ptr: the value inline
//     file     = "entry.bin"                            ptr: the value from a file (board folder)
//     max_size = 64                                     ptr: room for SetPtr (default: the value size)
//     sku      = 0                                      a SKU's own value (SKU 0 defines the token)
//   [dxe_services]   present = true, address_bits = 39
//   [[gcd]]          base, length, type ("SystemMemory", "MemoryMappedIo", "Reserved",
//                    "Persistent", "MoreReliable"), capabilities, attributes (an integer or an
//                    array of names: "UC", "WC", "WT", "WB", "UCE", "WP", "RP", "XP", "RUNTIME").
//                    Any [[gcd]] entry replaces the built-in map (DefaultGcdMemory).
//   [hob_list]       present = true, boot_mode = 0
//   [hii]            string, database, config_routing, font, image (bools, default true)
#pragma once
#include <optional>
#include <string>

#include "Firmware/DxeServices.h"
#include "Firmware/HiiInstances.h"
#include "Firmware/HobList.h"
#include "Firmware/PcdDatabase.h"

namespace sim {

class TomlSection;

struct FirmwareDataConfig {
  PcdConfig pcd;
  DxeServicesConfig dxe_services;
  HobListConfig hob_list;
  HiiConfig hii;
};

// Reads the sections above from the board's root table into `fw`. Throws BoardError
// (file, line, key) for anything it cannot use.
void ParseFirmwareData(TomlSection &root, FirmwareDataConfig &fw);

// Memory attribute bits by their short names ("UC", "RUNTIME", ...); text like "UC|RUNTIME" for
// reports.
std::optional<uint64_t> MemoryAttributeFromName(const std::string &name);
std::string MemoryAttributesText(uint64_t attributes);
// The same text written into the caller's buffer (every name, separators, the unnamed bits).
struct MemoryAttributesTextBuffer {
  char text[64];
};
std::string_view MemoryAttributesText(uint64_t attributes, MemoryAttributesTextBuffer &buffer);

}  // namespace sim
