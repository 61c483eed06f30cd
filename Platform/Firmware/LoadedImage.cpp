// The system table, the boot services table and the loaded image of the driver: built in the
// arena at start, as the DXE core would have them when it calls the image's entry point.
#include <fmt/format.h>

#include "Firmware/BootServicesImpl.h"
#include "Guids.h"
#include "DriverLink/GuestCall.h"

namespace sim {

namespace {

const char16_t kFirmwareVendor[] = u"EDID platform simulator";
constexpr uint32_t kFirmwareRevision = 0x00010000;
constexpr size_t kInitialConfigCapacity = 16;

}  // namespace

void BootServicesModel::Impl::UpdateCrc(EFI_TABLE_HEADER *hdr) {
  hdr->CRC32 = 0;
  hdr->CRC32 = Crc32(hdr, hdr->HeaderSize);
}

void BootServicesModel::Impl::BuildTables() {
  firmware_vendor = static_cast<CHAR16 *>(PlatformPages(sizeof(kFirmwareVendor), EfiRuntimeServicesData));
  std::memcpy(firmware_vendor, kFirmwareVendor, sizeof(kFirmwareVendor));

  boot_services = static_cast<EFI_BOOT_SERVICES *>(PlatformPages(sizeof(EFI_BOOT_SERVICES), EfiBootServicesData));
  boot_services->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services->Hdr.Revision = image_config.system_table_revision;
  boot_services->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  FillBootServicesTable(boot_services);
  UpdateCrc(&boot_services->Hdr);

  config_capacity = kInitialConfigCapacity;
  config_array = static_cast<EFI_CONFIGURATION_TABLE *>(
      PlatformPages(config_capacity * sizeof(EFI_CONFIGURATION_TABLE), EfiRuntimeServicesData));

  system_table = static_cast<EFI_SYSTEM_TABLE *>(PlatformPages(sizeof(EFI_SYSTEM_TABLE), EfiRuntimeServicesData));
  system_table->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table->Hdr.Revision = image_config.system_table_revision;
  system_table->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table->FirmwareVendor = firmware_vendor;
  system_table->FirmwareRevision = kFirmwareRevision;
  system_table->BootServices = boot_services;
  system_table->NumberOfTableEntries = 0;
  system_table->ConfigurationTable = config_array;
  UpdateCrc(&system_table->Hdr);

  image_handle = NewImageHandle(image_config.has_loaded_image ? &loaded_image : nullptr);
}

EFI_HANDLE BootServicesModel::Impl::NewImageHandle(EFI_LOADED_IMAGE_PROTOCOL **out) {
  HandleRec *h = NewHandle();
  h->pinned = true;  // valid even when the board gives it no loaded image
  if (out != nullptr) {
    auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
        PlatformPages(sizeof(EFI_LOADED_IMAGE_PROTOCOL), image_config.data_type));
    li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    li->SystemTable = system_table;
    li->ImageCodeType = image_config.code_type;
    li->ImageDataType = image_config.data_type;
    TplSection section(*this, TPL_NOTIFY);
    AddInterface(h, gEfiLoadedImageProtocolGuid, li);
    *out = li;
  }
  return h;
}

EFI_HANDLE BootServicesModel::PlatformNewImageHandle(EFI_LOADED_IMAGE_PROTOCOL **loaded_image) {
  return impl_->NewImageHandle(loaded_image);
}

// The image's own Unload member decides; without one the image cannot be unloaded.
EFI_STATUS BootServicesModel::Impl::UnloadImage(EFI_HANDLE handle) {
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *li = h->Find(KeyOf(gEfiLoadedImageProtocolGuid));
  if (li == nullptr) return EFI_INVALID_PARAMETER;
  auto *image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li->iface);
  if (image->Unload == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS s;
  {
    SpanScope span(ctx.trace, "unload", "boot");
    guest::Call(reinterpret_cast<const void *>(image->Unload), [&] { s = image->Unload(handle); });
  }
  if (EFI_ERROR(s)) return s;
  // The image is gone: its handle loses the loaded image and, with nothing left, disappears.
  h->pinned = false;
  if (InterfaceRec *still = h->Find(KeyOf(gEfiLoadedImageProtocolGuid)))
    RemoveInterface(still);
  else if (h->interfaces.empty())
    h->alive = false;
  return s;
}

}  // namespace sim
