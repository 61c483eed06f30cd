/*
 * Registers a fixed table of driver functions, by code address, with a display name and a
 * category, so that the function tracing can label their calls. A single function holds the table
 * and hands its rows one after another to the span registry. The first call does the work and
 * later ones return at once, so callers need not track whether the names are already in place.
 */
#include "DriverSpans.h"

#include "EdidOverrideDxe.h"
#include "Library/BootScriptLib.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/FlashDeviceLib.h"
#include "Library/PchSpiLib.h"
#include "Library/RuntimeAddressLib.h"
#include "Library/ServiceTablesLib.h"
#include "Library/TscFrequencyLib.h"
#include "Trace/FunctionSpans.h"

namespace sim::dxesim {

void NameDriverFunctions() {
  // The flag lasts as long as the process, so several boots run in one process share a single
  // registration.
  static bool named = false;
  if (named) return;
  named = true;
  struct Entry {
    // The functions differ in signature, so the table holds their bare code addresses, cast to one
    // common pointer type.
    const void *fn;
    const char *name;
    // Groups the row by its part in the driver's life: constructor, module entry, protocol call,
    // unload or destructor.
    const char *category;
  };
  // The shown name is free text and need not equal the symbol: EdidOverrideGetEdid appears as
  // GetEdid.
  const Entry entries[] = {
      {reinterpret_cast<const void *>(&BootServicesTableInit), "BootServicesTableInit", "constructor"},
      {reinterpret_cast<const void *>(&RuntimeServicesTableInit), "RuntimeServicesTableInit", "constructor"},
      {reinterpret_cast<const void *>(&EmptyLibraryConstructor), "EmptyLibraryConstructor", "constructor"},
      {reinterpret_cast<const void *>(&RuntimeAddressClientConstructor), "RuntimeAddressClientConstructor", "constructor"},
      {reinterpret_cast<const void *>(&DxeServicesTableInit), "DxeServicesTableInit", "constructor"},
      {reinterpret_cast<const void *>(&HobListInit), "HobListInit", "constructor"},
      {reinterpret_cast<const void *>(&FixedMmioAddressConstructor), "FixedMmioAddressConstructor", "constructor"},
      {reinterpret_cast<const void *>(&TscFrequencyInit), "TscFrequencyInit", "constructor"},
      {reinterpret_cast<const void *>(&CurrentFlashDeviceConstructor), "CurrentFlashDeviceConstructor", "constructor"},
      {reinterpret_cast<const void *>(&BootScriptInit), "BootScriptInit", "constructor"},
      {reinterpret_cast<const void *>(&SpiControllerConstructor), "SpiControllerConstructor", "constructor"},
      {reinterpret_cast<const void *>(&FlashDeviceDiscoveryConstructor), "FlashDeviceDiscoveryConstructor", "constructor"},
      {reinterpret_cast<const void *>(&HiiProtocolCacheInit), "HiiProtocolCacheInit", "constructor"},
      {reinterpret_cast<const void *>(&SpiControllerDestructor), "SpiControllerDestructor", "destructor"},
      {reinterpret_cast<const void *>(&CurrentFlashDeviceDestructor), "CurrentFlashDeviceDestructor", "destructor"},
      {reinterpret_cast<const void *>(&RuntimeAddressClientDestructor), "RuntimeAddressClientDestructor", "destructor"},
      {reinterpret_cast<const void *>(&EdidOverrideDriverEntry), "EdidOverrideDriverEntry", "module entry"},
      {reinterpret_cast<const void *>(&EdidOverrideGetEdid), "GetEdid", "protocol"},
      {reinterpret_cast<const void *>(&DriverImageUnload), "DriverImageUnload", "unload"},
  };
  // The array goes away on return, but the strings are literals and stay valid for the whole run.
  for (const Entry &e : entries) function_spans::Name(e.fn, e.name, e.category);
}

}  // namespace sim::dxesim
