// Board settings of the SMM side (SMM Base2, SMST, SMRAM, SMM protocols, communication and the
// lock box handler), of the runtime address registry and the virtual address map, and of the
// boot script state a module loaded earlier may have left.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace sim {

struct SmmConfig {
  bool base2 = true;               // EFI_SMM_BASE2_PROTOCOL in the DXE protocol database
  bool in_smm = false;             // what InSmm answers: the image is loaded into SMRAM
  bool communication = true;       // EFI_SMM_COMMUNICATION_PROTOCOL installed
  bool lock_box_handler = true;    // the SMM lock box handler behind it answers lock box messages
  uint64_t smram_size = 0x100000;  // bytes of SMRAM taken from low memory
  // SMM protocols installed in the SMM protocol database before load (by GUID).
  std::vector<EFI_GUID> protocols;
};

enum class RegistryPresence { Present, Absent, Late };
const char *RegistryPresenceName(RegistryPresence presence);  // "present", "absent", "late"

// A range the virtual address map covers (besides the ones the firmware knows: runtime memory,
// the registry itself, the image of a runtime driver).
struct RuntimeRangeConfig {
  std::string name;
  uint64_t base = 0;                     // physical
  uint64_t size = 0;                     // bytes, nonzero
  std::optional<uint64_t> virtual_base;  // default: base + virtual_offset
};

struct RuntimeConfig {
  RegistryPresence registry = RegistryPresence::Present;
  // Where the virtual map puts a physical address unless a range says otherwise.
  uint64_t virtual_offset = 0xFFFF800000000000ULL;
  std::vector<RuntimeRangeConfig> ranges;
};

// A boot script state block as an earlier module left it. The table (when given) lives in low
// memory with table_space bytes reserved for it.
struct BootScriptBlockConfig {
  std::optional<std::vector<uint8_t>> table;  // absent: TableAddress 0
  uint64_t table_space = 0;                   // bytes reserved for the table (checked by the parser)
  std::optional<uint32_t> script_length;      // default: the table's size
  uint8_t sealed = 0;
  uint8_t smm_owned = 0;
};

struct BootScriptConfig {
  bool pcds = true;                            // declare the two state address PCDs (unless the board's [[pcd]] does)
  std::optional<BootScriptBlockConfig> state;  // preset boot-time block
  std::optional<BootScriptBlockConfig> smm_state;  // preset SMRAM copy
};

// What a board says about all of the above.
struct SmmBoardConfig {
  SmmConfig smm;                 // [smm]
  RuntimeConfig runtime;         // [runtime], [[runtime.range]]
  BootScriptConfig boot_script;  // [boot_script], [boot_script.state], [boot_script.smm_state]
};

}  // namespace sim
