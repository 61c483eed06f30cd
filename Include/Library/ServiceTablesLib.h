// The service-table globals through which every library reaches the firmware.
#pragma once
#include "Uefi/UefiSystemTable.h"

extern EFI_HANDLE            gDriverImageHandle;
extern EFI_SYSTEM_TABLE     *gSystemTable;
extern EFI_BOOT_SERVICES    *gBootServices;
extern EFI_RUNTIME_SERVICES *gRuntimeServices;

EFI_STATUS BootServicesTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RuntimeServicesTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
