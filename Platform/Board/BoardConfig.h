// A board description: everything a board file says, parsed and checked. Each model owns its
// own section type; this aggregate only gathers them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"

namespace sim {

// A video output child handle of the graphics controller, with its device path in text form.
struct VideoChildConfig {
  std::string name;
  std::string device_path;  // UEFI text form; empty: the handle has no device path
};

// The board EDID source's record.
struct EdidRecordConfig {
  uint32_t attributes = 0;
  std::vector<uint8_t> edid;           // the EDID bytes (file or inline)
  std::optional<std::string> device_path;  // text form; absent: NULL path (applies to every child)
  std::optional<uint64_t> edid_size;   // overrides edid.size() in the record when given
  uint64_t status = 0;                 // what the source answers (0, a warning, or an error)
};

// One step after load.
struct ScenarioStep {
  std::string action;                           // "get-edid", "install-protocol", ...
  std::map<std::string, std::string> args;      // the step's keys as written, values as text
  int line = 0;                                 // board file line, for messages
};

struct Expectations {
  std::map<std::string, std::string> values;    // key -> expected value as text
};

struct BoardConfig {
  std::string name = "default";
  std::string source;                           // file name, or "<built-in default>"
  LoadedImageConfig image;
  std::vector<VideoChildConfig> children;
  std::optional<EdidRecordConfig> edid;
  std::vector<ScenarioStep> scenario;
  Expectations expect;
  std::vector<FaultRule> faults;
};

}  // namespace sim
