// A board description: everything a board file says, parsed and checked. Each model owns its
// own section type; this aggregate only gathers them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board/DevicePathText.h"
#include "Firmware/BootServices.h"
#include "Firmware/FirmwareDataBoard.h"
#include "Firmware/SmmConfig.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/HardwareConfig.h"

namespace sim {

// A device path in the UEFI text form and the bytes it stands for, parsed as the text is given:
// a machine built from the board copies the bytes instead of parsing the text at every boot, and
// the bytes cannot fall behind the text, which changes only by assigning a new one.
class DevicePathConfig {
 public:
  DevicePathConfig() = default;
  DevicePathConfig(std::string text) : text_(std::move(text)) {
    if (text_.empty()) return;
    try {
      bytes_ = ParseDevicePathText(text_);
    } catch (const DevicePathTextError &e) {
      problem_ = e.what();
    }
  }
  DevicePathConfig(const char *text) : DevicePathConfig(std::string(text)) {}

  const std::string &Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  // The path's bytes; none when the text is empty or is no device path (Problem says why).
  const std::vector<uint8_t> &Bytes() const { return bytes_; }
  const std::string &Problem() const { return problem_; }

 private:
  std::string text_;
  std::vector<uint8_t> bytes_;
  std::string problem_;
};

// A video output child handle of the graphics controller, with its device path.
struct VideoChildConfig {
  std::string name;
  DevicePathConfig device_path;  // empty: the handle has no device path
};

// The board EDID source's record.
struct EdidRecordConfig {
  uint32_t attributes = 0;
  std::vector<uint8_t> edid;           // the EDID bytes (file or inline)
  std::optional<DevicePathConfig> device_path;  // absent: NULL path (applies to every child)
  std::optional<std::vector<uint8_t>> device_path_bytes;  // raw bytes instead of the text form (malformed paths)
  std::optional<uint64_t> edid_size;   // overrides edid.size() in the record when given
  uint64_t status = 0;                 // what the source answers (0, a warning, or an error)
};

// One step after load.
struct ScenarioStep {
  std::string action;                           // "get-edid", "install-protocol", ...
  std::map<std::string, std::string> args;      // the step's keys as written, values as text
  int line = 0;                                 // board file line, for messages
  std::map<std::string, int> arg_lines;         // line of each argument key
  std::string path;                             // "scenario[2]", for messages
};

// A timer of another firmware module, armed when the platform starts (Board/PlatformTimers.h).
struct PlatformTimerConfig {
  std::string name;
  uint64_t due_ps = 0;                // virtual time it comes due
  EFI_TPL tpl = TPL_CALLBACK;         // its notify TPL
  std::optional<ScenarioStep> step;   // what its notify does (a scenario action), if anything
  int line = 0;
};

struct Expectations {
  std::map<std::string, std::string> values;    // key -> expected value as text
  std::map<std::string, int> lines;             // key -> its line in the board file
};

struct BoardConfig {
  std::string name = "default";
  std::string source;                           // file name, or "<built-in default>"
  std::string description;
  LoadedImageConfig image;
  HardwareConfig hardware;                      // [cpu] [timing] [pci] [lpc] [pm_timer] [tsc]
  FlashConfig flash;                            // [spi] [spi_flash] [parallel_flash] [flash_window]
  FirmwareDataConfig firmware_data;             // [pcd_protocols] [[pcd]] [dxe_services] [[gcd]] [hob_list] [hii]
  SmmBoardConfig smm;                           // [smm] [runtime] [[runtime.range]] [boot_script]
  std::vector<VideoChildConfig> children;
  std::optional<EdidRecordConfig> edid;
  std::vector<ScenarioStep> scenario;
  std::vector<PlatformTimerConfig> timers;     // [[timer]]
  Expectations expect;
  std::vector<FaultRule> faults;
};

// The board's video output child names, comma separated ("none" when it has no child), for
// messages naming what a key could have meant; true when `name` is among them.
inline bool HasChildNamed(const BoardConfig &board, std::string_view name, std::string &names) {
  bool found = false;
  names.clear();
  for (const auto &c : board.children) {
    found = found || c.name == name;
    names += (names.empty() ? "" : ", ") + c.name;
  }
  if (names.empty()) names = "none";
  return found;
}

}  // namespace sim
