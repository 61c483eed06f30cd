// Device path node header and the node types the driver and the boards use.
#pragma once
#include "Uefi/UefiBaseType.h"

// Node header; a node may start at any byte address, so Length is read byte-wise.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

#define HARDWARE_DEVICE_PATH       0x01
#define HW_PCI_DP                  0x01
#define HW_VENDOR_DP               0x04
#define HW_CONTROLLER_DP           0x05
#define ACPI_DEVICE_PATH           0x02
#define ACPI_DP                    0x01
#define ACPI_ADR_DP                0x03
#define END_DEVICE_PATH_TYPE       0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE   0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH     4

STATIC_ASSERT_LAYOUT(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
STATIC_ASSERT_LAYOUT(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
