// The board's video outputs and its EDID override record, as simulator objects: the child
// handles a graphics driver would have made (each with its device path in low memory), the
// record that the board EDID source hands the driver, and a stand-in for the graphics driver
// that calls the driver's GetEdid.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Board/BoardConfig.h"
#include "Firmware/BootServices.h"
#include "Library/BoardEdidSourceLib.h"
#include "Trace/Context.h"

namespace sim {

class Machine;

// What a graphics driver saw when it called GetEdid for one child.
struct GetEdidResult {
  bool protocol_found = false;        // EFI_EDID_OVERRIDE_PROTOCOL was installed somewhere
  EFI_STATUS status = EFI_NOT_FOUND;  // GetEdid's answer (EFI_NOT_FOUND when not found)
  bool outputs_written = false;       // any of the three outputs changed
  uint32_t attributes = 0;
  uint64_t edid_size = 0;
  const uint8_t *edid = nullptr;
  int64_t pool_delta = 0;             // pool bytes in use after the call minus before
};

class EdidBoard {
 public:
  struct Child {
    std::string name;
    EFI_HANDLE handle = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *device_path = nullptr;  // NULL: the handle has no device path
    size_t device_path_size = 0;
  };

  // The record as the board source hands it out. Memory lives in the boot-services model's low
  // arena and stays valid for the machine's life.
  struct Record {
    uint32_t attributes = 0;
    uint8_t *edid = nullptr;            // NULL when the board gives no EDID bytes
    size_t edid_bytes = 0;              // bytes actually behind `edid`
    uint64_t edid_size = 0;             // what the record says
    EFI_DEVICE_PATH_PROTOCOL *device_path = nullptr;
    std::vector<uint8_t> device_path_bytes;  // the path as built, to check it is left intact
    EFI_STATUS status = EFI_SUCCESS;
  };

  // Creates the child handles. Throws std::invalid_argument for a device path the board parser
  // should have refused (bad text, or raw bytes whose node walk leaves them).
  EdidBoard(Context &ctx, BootServicesModel &boot, const std::vector<VideoChildConfig> &children,
            const std::optional<EdidRecordConfig> &record);
  EdidBoard(const EdidBoard &) = delete;
  EdidBoard &operator=(const EdidBoard &) = delete;

  const std::vector<Child> &Children() const { return children_; }
  const Child *FindChild(std::string_view name) const;
  const Child *FindChild(EFI_HANDLE handle) const;
  const std::optional<Record> &GetRecord() const { return record_; }

  // The board EDID source, as the driver calls it: fills the record when the board has one and
  // its status is not an error, leaves it untouched otherwise.
  EFI_STATUS AnswerGetEdidOverride(EDID_OVERRIDE_RECORD *record);
  uint64_t SourceCalls() const { return source_calls_; }
  // A loaded image's own board source, watched at its entry and its return: the entry counts
  // the call and says whether the fault walk fails it (the image's source then does not run
  // and answers EFI_NOT_FOUND); the return records what it answered, as the host build's seam
  // records it.
  bool SourceCallEntered();
  void NoteSourceAnswer(EFI_STATUS status, const EDID_OVERRIDE_RECORD *filled, bool injected);
  // The EDID pointer the source last handed out (the board record's bytes, or a loaded image's
  // own copy); NULL before any answer with a record.
  const uint8_t *AnsweredEdid() const { return answered_edid_; }
  // True when the record's device path bytes are as the board built them.
  bool RecordPathIntact() const;

  // GetEdid calls made through PlatformGetEdid, in order, for the report.
  struct Call {
    std::string child;
    GetEdidResult result;
  };
  void NoteCall(std::string child, const GetEdidResult &result) { calls_.push_back({std::move(child), result}); }
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  Context &ctx_;
  std::vector<Child> children_;
  std::optional<Record> record_;
  uint64_t source_calls_ = 0;
  std::vector<Call> calls_;
  const uint8_t *answered_edid_ = nullptr;
};

// Play the graphics driver: locate EFI_EDID_OVERRIDE_PROTOCOL and call its GetEdid for the child
// handle. Records a "platform" trace entry; pool the call leaves allocated is noted as GetEdid's
// leak (reported by FinalChecks), and a call that changes the record's device path is a
// diagnostic. The name form throws std::invalid_argument for an
// unknown child.
GetEdidResult PlatformGetEdid(Machine &machine, EFI_HANDLE child);
GetEdidResult PlatformGetEdid(Machine &machine, std::string_view child);

// Scenario action "get-edid" (child = name, repeat = count, default 1).
void RegisterEdidScenarioActions();

}  // namespace sim
