/*
 * Loads and unloads the driver. DriverEntry resets the two global blocks and keeps its own copy of
 * the service registry path, with the debug and assert levels. It then publishes DriverContext,
 * the driver version and the USB stack versions as parameters, loads the driver and channel
 * settings, installs the dispatch routines and registers the function modules. A failure unloads
 * the modules, clears DriverContext when it was written and frees the path copy, the same three
 * steps StationUnload takes.
 */
#include "station/driver/driver_entry.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/timer.h"
#include "station/bus/function_modules.h"
#include "station/driver/dispatch.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"
#include "station/driver/os_version.h"
#include "station/driver/pool_tags.h"
#include "station/driver/registry.h"
#include "station/driver/settings.h"
#include "station/driver/usb_stack.h"
#include "station/pipes/channel_settings.h"

namespace vorn::station {

namespace {
StationGlobals g_station_globals_data;
DriverServices g_driver_services_data;

constexpr ULONG kDefaultDebugLevel = 3;
constexpr int kVersionMajor = 1, kVersionMinor = 0, kVersionBuild = 22, kVersionRevision = 921;
constexpr size_t kVersionTextChars = 64;
// The registry path copy gets room for a terminator; a counted string holds 0xFFFF bytes.
constexpr USHORT kMaxRegistryPathBytes = 0xFFFF - 2;

// Resets the path to empty after freeing it, so a second call finds no buffer and frees nothing.
void FreeRegistryPath() {
  UNICODE_STRING& path = g_DriverServices->RegistryPath;
  if (path.Buffer) ExFreePoolWithTag(path.Buffer, kTagServiceKey);
  path = UNICODE_STRING{};
}

// The services block is reset before the path checks. A bad path therefore fails before any
// allocation and leaves RegistryPath empty, so DriverEntry's cleanup has nothing to free.
NTSTATUS InitDriverServices(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path) {
  DriverServices* services = g_DriverServices;
  *services = DriverServices{};
  services->DriverObject = driver;
  GetOsVersion();

  if (!registry_path || !registry_path->Buffer || registry_path->Length == 0 ||
      registry_path->Length > kMaxRegistryPathBytes)
    return STATUS_INVALID_PARAMETER;
  // Drops an odd last byte so the copy holds whole UTF-16 units, with room for one more. A Length
  // of 0x51 gives 0x50 bytes copied into a 0x52-byte buffer; the largest accepted Length, 0xFFFD,
  // gives a MaximumLength of 0xFFFE.
  USHORT length = registry_path->Length & ~1;
  auto* copy = static_cast<char16_t*>(AllocatePool(NonPagedPoolNx, length + 2, kTagServiceKey));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, registry_path->Buffer, length);
  services->RegistryPath.Buffer = copy;
  services->RegistryPath.Length = length;
  services->RegistryPath.MaximumLength = static_cast<USHORT>(length + 2);

  // Only the debug levels get defaults before the reads; the assert levels start from the zero
  // that the reset above left.
  services->DebugLevel = kDefaultDebugLevel;
  services->DebugLevel2 = 0;
  ReadParameter(u"AssertLevel", REG_DWORD, sizeof(ULONG), &services->AssertLevel);
  ReadParameter(u"AssertLevel2", REG_DWORD, sizeof(ULONG), &services->AssertLevel2);
  ReadParameter(u"DebugLevel", REG_DWORD, sizeof(ULONG), &services->DebugLevel);
  ReadParameter(u"DebugLevel2", REG_DWORD, sizeof(ULONG), &services->DebugLevel2);
  return STATUS_SUCCESS;
}

// DriverContext: the address of StationGlobals while loaded, eight zero bytes otherwise.
void WriteDriverContext(const StationGlobals* globals) {
  uint64_t address = reinterpret_cast<uintptr_t>(globals);
  WriteParameter(u"DriverContext", REG_BINARY, sizeof address, &address);
}

void WriteDriverVersion() {
  char narrow[kVersionTextChars];
  int n = std::snprintf(narrow, sizeof narrow, "%d.%d.%d.%d", kVersionMajor, kVersionMinor,
                        kVersionBuild, kVersionRevision);
  char16_t text[kVersionTextChars] = {};
  for (int i = 0; i < n; ++i) text[i] = static_cast<unsigned char>(narrow[i]);
  WriteParameter(u"DriverVersion", REG_SZ, static_cast<ULONG>(n * 2 + 2), text);
}

void WriteUsbStackVersion(StationGlobals* globals) {
  UsbStackVersion version = QueryUsbStackVersion();
  globals->USBDIVersion = version.usbdi;
  globals->USBSVersion = version.supported_usb;
  WriteParameter(u"USBDIVersion", REG_DWORD, sizeof(ULONG), &globals->USBDIVersion);
  WriteParameter(u"USBSVersion", REG_DWORD, sizeof(ULONG), &globals->USBSVersion);
}

}  // namespace

StationGlobals* g_StationGlobals = &g_station_globals_data;
DriverServices* g_DriverServices = &g_driver_services_data;

void StationUnload(DRIVER_OBJECT*) {
  UnloadFunctionModules();
  WriteDriverContext(nullptr);
  FreeRegistryPath();
}

}  // namespace vorn::station

using namespace vorn::station;

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(
    DRIVER_OBJECT* driver, PUNICODE_STRING registry_path) {
  g_StationGlobals = &g_station_globals_data;
  g_DriverServices = &g_driver_services_data;
  StationGlobals* globals = g_StationGlobals;
  *globals = StationGlobals{};

  KeInitializeMutex(&globals->AddDeviceMutex, 0);
  NTSTATUS status = InitDriverServices(driver, registry_path);
  if (NT_SUCCESS(status)) {
    WriteDriverContext(globals);
    ReadParameter(u"Dummy", REG_DWORD, sizeof(ULONG), &globals->Dummy);
    WriteDriverVersion();
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    globals->PerformanceFrequency = frequency.QuadPart;
    WriteUsbStackVersion(globals);
    LoadDriverParameters(globals, GetOsVersion());
    InstallDispatchRoutines(driver);
    LoadChannelSettings(globals);
    // Only the function modules' registration decides whether the load succeeds.
    status = RegisterFunctionModules();
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
  }
  // A failed load leaves nothing allocated and no address of the unloaded driver behind.
  UnloadFunctionModules();
  // DriverContext was written only after InitDriverServices succeeded, which is also the only case
  // that leaves a path copy behind.
  if (g_DriverServices->RegistryPath.Buffer) WriteDriverContext(nullptr);
  FreeRegistryPath();
  return status;
}
