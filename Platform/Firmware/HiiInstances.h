// The five HII protocols as the board fits them: each present or absent, each installed on a
// handle of its own before the driver loads. The driver only looks them up, so their members are
// the firmware's published entry points that this platform does not provide: each answers
// EFI_UNSUPPORTED, records a "hii" record and a diagnostic.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Firmware/BootServices.h"
#include "Trace/Context.h"

namespace sim {

enum class HiiProtocolKind { String, Database, ConfigRouting, Font, Image };
constexpr size_t kHiiProtocolCount = 5;
const char *HiiProtocolName(HiiProtocolKind kind);  // "EFI_HII_STRING_PROTOCOL", ...
const EFI_GUID &HiiProtocolGuid(HiiProtocolKind kind);
// The members of each protocol, in table order.
const std::vector<const char *> &HiiProtocolMembers(HiiProtocolKind kind);

struct HiiConfig {
  bool string = true;
  bool database = true;
  bool config_routing = true;
  bool font = true;
  bool image = true;
  bool Has(HiiProtocolKind kind) const;
};

class HiiInstances {
 public:
  HiiInstances(Context &ctx, BootServicesModel &boot, const HiiConfig &config);
  ~HiiInstances();
  HiiInstances(const HiiInstances &) = delete;
  HiiInstances &operator=(const HiiInstances &) = delete;

  // Installs each fitted protocol on a new handle (a platform action).
  void Install();
  // The interface of a fitted protocol, NULL for one the board leaves out.
  void *Interface(HiiProtocolKind kind) const;
  EFI_HANDLE Handle(HiiProtocolKind kind) const;

  // Used by the member thunks.
  EFI_STATUS MemberCalled(HiiProtocolKind kind, size_t member);

 private:
  Context &ctx_;
  BootServicesModel &boot_;
  HiiConfig config_;
  std::array<void **, kHiiProtocolCount> tables_{};
  std::array<EFI_HANDLE, kHiiProtocolCount> handles_{};
};

}  // namespace sim
