/*
 * Registers the child-device function modules at load and tears them down at unload. Registration
 * clears the whole table, runs each wanted module's init with a fresh service table, and marks an
 * entry enabled only when init succeeds.
 */
#include "station/bus/function_modules.h"

#include "station/bus/station_services.h"
#include "station/driver/driver_globals.h"

namespace vorn::station {
namespace {

constexpr size_t kDisplayFunction = 0;
constexpr size_t kAudioFunction = 3;
constexpr size_t kMicrophoneFunction = 8;
// Bits of SupportPDOs: SupportPDOs 0x9 sets both bit 0 and bit 3, so display and audio are
// registered.
constexpr ULONG kDisplayMask = 1u << kDisplayFunction;
constexpr ULONG kAudioMask = 1u << kAudioFunction;

void Register(FunctionModuleInit init, const StationServiceTable* services,
              FunctionModuleEntry* entry) {
  // Registered is written by the init routine itself, so it can be set while Enabled stays 0 after
  // a failed init.
  if (NT_SUCCESS(init(kFunctionModuleVersion, &entry->Registered, services, &entry->Ops)))
    entry->Enabled = 1;
}

}  // namespace

FunctionModuleTable g_FunctionModules;

NTSTATUS RegisterFunctionModules() {
  // Each module keeps its own copy of the services.
  StationServiceTable services = MakeStationServiceTable();
  // Clearing first leaves unwanted slots with null ops and Enabled 0.
  for (FunctionModuleEntry& entry : g_FunctionModules) entry = FunctionModuleEntry{};

  ULONG wanted = g_StationGlobals->SupportPDOs;
  if (wanted & kDisplayMask)
    Register(DisplayFunctionInit, &services, &g_FunctionModules[kDisplayFunction]);
  if (wanted & kAudioMask)
    Register(AudioFunctionInit, &services, &g_FunctionModules[kAudioFunction]);
  // The microphone is served by the audio module, enabled exactly when audio is.
  g_FunctionModules[kMicrophoneFunction] = g_FunctionModules[kAudioFunction];
  return STATUS_SUCCESS;
}

void UnloadFunctionModules() {
  for (FunctionModuleEntry& entry : g_FunctionModules) {
    if (!entry.Enabled) continue;
    // Cleared before Unload runs, so a later pass skips this entry.
    entry.Enabled = 0;
    if (entry.Ops.Unload) entry.Ops.Unload(nullptr, nullptr);
  }
}

}  // namespace vorn::station
