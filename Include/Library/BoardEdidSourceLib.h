// The board EDID source: the link-time seam through which a board supplies one EDID override
// record. The image links this configuration's source; the simulator links its own.
#pragma once
#include "Uefi/UefiBaseType.h"
#include "Protocol/DevicePath.h"

typedef struct {
  UINT32                    Attributes;  // EFI_EDID_OVERRIDE_* bits, handed on unchanged
  UINTN                     EdidSize;    // 0: the record overrides nothing
  UINT8                    *Edid;        // owned by the board source; handed on as is
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the video output it applies to; NULL: every child
} EDID_OVERRIDE_RECORD;

STATIC_ASSERT_LAYOUT(sizeof(EDID_OVERRIDE_RECORD) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EDID_OVERRIDE_RECORD, EdidSize) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EDID_OVERRIDE_RECORD, Edid) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EDID_OVERRIDE_RECORD, DevicePath) == 24);

// Fill Record with the board's override. A status that is not an error means the record holds
// one; an error means there is none.
EFI_STATUS BoardGetEdidOverride(EDID_OVERRIDE_RECORD *Record);
