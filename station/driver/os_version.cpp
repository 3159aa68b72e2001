/*
 * Finds the running OS version word, preferring RtlGetVersion looked up at run time and falling
 * back to WDM-version probes, and caches it in DriverServices.
 */
#include "station/driver/os_version.h"

#include "station/driver/driver_globals.h"

namespace vorn::station {
namespace {

using GetVersionRoutine = NTSTATUS (*)(RTL_OSVERSIONINFOW*);

// What the WDM-version probe answers, newest first, and the word each stands for.
struct WdmLevel {
  UCHAR major;
  UCHAR minor;
  ULONG word;
};
constexpr WdmLevel kWdmLevels[] = {
    {6, 0x00, 0x6000000}, {1, 0x30, 0x5020000}, {1, 0x20, 0x5010000},
    {1, 0x10, 0x5000000}, {1, 0x05, 0x3010000}, {1, 0x00, 0x3000000},
};

ULONG DetermineOsVersion() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"RtlGetVersion");
  if (auto get_version = reinterpret_cast<GetVersionRoutine>(MmGetSystemRoutineAddress(&name))) {
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (NT_SUCCESS(get_version(&info)))
      return MakeOsVersion(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
  }
  // Probed newest first, so the first level the system accepts is the highest it has.
  for (const WdmLevel& level : kWdmLevels)
    if (IoIsWdmVersionAvailable(level.major, level.minor)) return level.word;
  return kOsVersionNone;
}

}  // namespace

ULONG GetOsVersion() {
  // kOsVersionNone is nonzero, so a failed determination is cached as well and never retried.
  if (g_DriverServices->OsVersion == kOsVersionUnknown)
    g_DriverServices->OsVersion = DetermineOsVersion();
  return g_DriverServices->OsVersion;
}

// Skips the cache; e.g. 6.2 build 9200 gives 0x060223F0, returned as 0x06020000.
ULONG QueryOsVersion() { return DetermineOsVersion() & 0xFFFF0000; }

}  // namespace vorn::station
