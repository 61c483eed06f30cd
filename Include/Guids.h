// Every GUID the driver and the simulator name, declared once; the one definition of each is in
// Library/FirmwareServices/Guids.cpp.
#pragma once
#include "Uefi/UefiBaseType.h"

extern CONST EFI_GUID gEfiLoadedImageProtocolGuid;  // EFI_LOADED_IMAGE_PROTOCOL
extern CONST EFI_GUID gEfiDevicePathProtocolGuid;  // EFI_DEVICE_PATH_PROTOCOL
extern CONST EFI_GUID gEfiEdidOverrideProtocolGuid;  // EFI_EDID_OVERRIDE_PROTOCOL
extern CONST EFI_GUID gEfiEdidDiscoveredProtocolGuid;  // EFI_EDID_DISCOVERED_PROTOCOL
extern CONST EFI_GUID gEfiEdidActiveProtocolGuid;  // EFI_EDID_ACTIVE_PROTOCOL
extern CONST EFI_GUID gEfiDxeServicesTableGuid;  // DXE services table
extern CONST EFI_GUID gEfiHobListGuid;  // HOB list
extern CONST EFI_GUID gEfiPcdProtocolGuid;  // EFI_PCD_PROTOCOL
extern CONST EFI_GUID gPcdProtocolGuid;  // PCD_PROTOCOL
extern CONST EFI_GUID gEfiSmmBase2ProtocolGuid;  // EFI_SMM_BASE2_PROTOCOL
extern CONST EFI_GUID gEfiSmmCommunicationProtocolGuid;  // EFI_SMM_COMMUNICATION_PROTOCOL
extern CONST EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid;  // EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL
extern CONST EFI_GUID gEfiSmmReadyToLockProtocolGuid;  // EFI_SMM_READY_TO_LOCK_PROTOCOL
extern CONST EFI_GUID gEfiEventExitBootServicesGuid;  // EFI_EVENT_GROUP_EXIT_BOOT_SERVICES
extern CONST EFI_GUID gEfiEventVirtualAddressChangeGuid;  // EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE
extern CONST EFI_GUID gEfiHiiStringProtocolGuid;  // EFI_HII_STRING_PROTOCOL
extern CONST EFI_GUID gEfiHiiDatabaseProtocolGuid;  // EFI_HII_DATABASE_PROTOCOL
extern CONST EFI_GUID gEfiHiiConfigRoutingProtocolGuid;  // EFI_HII_CONFIG_ROUTING_PROTOCOL
extern CONST EFI_GUID gEfiHiiFontProtocolGuid;  // EFI_HII_FONT_PROTOCOL
extern CONST EFI_GUID gEfiHiiImageProtocolGuid;  // EFI_HII_IMAGE_PROTOCOL
extern CONST EFI_GUID gRuntimeAddressRegistryProtocolGuid;  // RUNTIME_ADDRESS_REGISTRY_PROTOCOL
extern CONST EFI_GUID gSpiSmmProtocolGuid;  // SPI_SMM_PROTOCOL
extern CONST EFI_GUID gTscFrequencyTableGuid;  // TSC frequency table
extern CONST EFI_GUID gBootScriptPcdTokenSpaceGuid;  // boot script PCD token space
extern CONST EFI_GUID gBootScriptTableLockBoxGuid;  // boot script table lock box
extern CONST EFI_GUID gBootScriptTableCopyLockBoxGuid;  // boot script table copy lock box
extern CONST EFI_GUID gBootScriptTableAddressLockBoxGuid;  // boot script table address lock box
extern CONST EFI_GUID gLockBoxMessageGuid;  // lock box message
extern CONST EFI_GUID gFlashDeviceTokenSpaceGuid;  // flash device token space
extern CONST EFI_GUID gFlashCommandTokenSpaceGuid;  // flash command token space
