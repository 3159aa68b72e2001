// The station's worker thread. Its first run updates the ROM when the firmware asks for it,
// discovers the chip's functions and creates their children; every run then enables one
// control interface and serves what other code posts to it (an enumeration, the user events,
// taking the interface away), and the first run follows the audio jacks. A restart after a
// power transition repeats none of the first-run work and follows no jack; a start after a
// Plug and Play STOP makes the children again, which the stop took away.
#include "station/device/worker.h"

#include "platform/kernel/interfaces.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/thread.h"
#include "station/bus/child_pdos.h"
#include "station/device/station_start.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"
#include "station/driver/registry.h"

namespace vorn::station {
namespace {

constexpr LONGLONG kHundredNsPerMs = 10000;

NTSTATUS WaitFor(StationExtension* station, KEVENT* event, ULONG milliseconds) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * kHundredNsPerMs;
  LARGE_INTEGER* limit = milliseconds ? &timeout : nullptr;
  if (!event)
    return KeWaitForSingleObject(&station->WorkerStopEvent, Executive, KernelMode, FALSE, limit);
  PVOID events[] = {&station->WorkerStopEvent, event};
  return KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, limit, nullptr);
}

// Discovery and child creation, as the first run and an enumeration request do them. The
// child module may refuse (it is not part of every build); the worker goes on either way.
void DiscoverAndCreate(StationExtension* station, UCHAR* remembered_jack) {
  SetThdState(station, kThdDiscovering);
  if (!NT_SUCCESS(DiscoverChildFunctions(station))) SetThdError(station, kThdDiscovering);
  SetThdState(station, kThdCreatingChildren);
  *remembered_jack = ReadFlag(station->JackState);
  CreateChildPdos(station, g_StationGlobals->SupportPDOs);
}

bool TestFunctionsSet() {
  UCHAR test_functions = 0;
  ReadParameter(u"TestFunctions", REG_BINARY, sizeof test_functions, &test_functions);
  return test_functions != 0;
}

// Whether the first run's children come from discovery (which also decides NS mode).
bool DiscoversAtFirstRun(StationExtension* station) {
  return station->DriverModel == 1 && g_StationGlobals->SupportPDOs;
}

// The children as the first run makes them; the loop's time-out follows.
void MakeChildren(StationExtension* station, ULONG* timeout, UCHAR* remembered_jack) {
  if (TestFunctionsSet()) {
    *timeout = kTestFunctionsMilliseconds;
    return;
  }
  if (DiscoversAtFirstRun(station)) DiscoverAndCreate(station, remembered_jack);
  *timeout = kJackFollowMilliseconds;
}

// The first run's own steps; false when the worker must end without an interface. A run that
// a stop or sleep cuts short leaves the next run a first run, so the functions are discovered
// and NS mode decided even so; the ROM update is not repeated.
bool FirstRun(StationExtension* station, ULONG* timeout, UCHAR* remembered_jack) {
  WriteFlag(station->RecreateChildren, 0);  // this run makes them
  if (!station->RomUpdateStarted) {
    station->RomUpdateStarted = 1;
    FormatFirmwareKeyPath(station->PrjCode, station->FirmwareKeyPath);
    station->DeviceRomAutoUpdateFlags = g_StationGlobals->RomAutoUpdateFlags;
    if (station->FirmwareKeyPath[0]) {
      UCHAR flags = 0;
      if (NT_SUCCESS(ReadFirmwareValue(station->FirmwareKeyPath, u"RomAutoUpdateFlags", REG_BINARY,
                                       sizeof flags, &flags)))
        station->DeviceRomAutoUpdateFlags = flags;
    }
    if (station->DeviceRomAutoUpdateFlags) {
      SetThdState(station, kThdRomUpdate);
      if (RomAutoUpdate(station)) return false;
    }
  }
  SetThdState(station, kThdRomPause);
  if (WaitStop(station, kRomPauseMilliseconds) != STATUS_TIMEOUT ||
      !ReadFlag(station->WorkerRunning))
    return false;

  MakeChildren(station, timeout, remembered_jack);
  // A stop that came during discovery may have cut it short: the next run discovers again
  // (a child that exists already is not made twice).
  if (ReadFlag(station->WorkerRunning)) station->WorkerInitialised = 1;
  return true;
}

// One jack whose state changed: its function's child goes when nothing is plugged in and
// comes when something is. A child still leaving from an earlier unplug (the system holds
// its removal while an application has it open) cannot come back once the system was told
// it is gone: the function is remembered in |wanted| and its child made once the old one is
// deleted (MakeWantedChildren). One marked missing that the system has not heard of yet is
// simply reported again.
void FollowJack(StationExtension* station, ULONG function, ULONG mask, UCHAR state, ULONG* wanted) {
  if (state == 0) {
    *wanted &= ~mask;
    if (ChildExists(station, function)) MarkChildrenMissingByMask(station, mask);
    return;
  }
  if (!ChildExists(station, function) || ChildLeaving(station, function))
    CreateChildPdos(station, mask);
  // Asked leaving first: a leaving child may be deleted between the two questions, and one
  // that went after CreateChildPdos saw it is wanted as much as one still going.
  if (ChildLeaving(station, function) || !ChildExists(station, function)) *wanted |= mask;
}

void FollowJacks(StationExtension* station, UCHAR* remembered_jack, ULONG* wanted) {
  UCHAR now = ReadFlag(station->JackState);
  if (now == *remembered_jack) return;
  *remembered_jack = now;
  // Stored as flags: other threads read what the worker last followed.
  WriteFlag(station->Jacks[1].State[1], static_cast<UCHAR>((now >> 6) & 1));
  WriteFlag(station->Jacks[0].State[1], static_cast<UCHAR>(now & 0x07));
  if (station->Jacks[0].DetectionOn)
    FollowJack(station, kAudioFunctionIndex, kAudioFunctionMask, station->Jacks[0].State[1],
               wanted);
  // Jack 1 drives the microphone function, or the audio function when there is no jack 0
  // (MicOnly). Beside a jack 0 without a stand-alone microphone it drives nothing: the audio
  // child follows jack 0 alone, as CreateChildPdos makes it.
  if (station->Jacks[1].DetectionOn && (g_StationGlobals->StandaloneMic || station->MicOnly)) {
    bool mic = g_StationGlobals->StandaloneMic && !station->MicOnly;
    FollowJack(station, mic ? kMicrophoneFunctionIndex : kAudioFunctionIndex,
               mic ? kMicrophoneFunctionMask : kAudioFunctionMask, station->Jacks[1].State[1],
               wanted);
  }
}

// The children of plugged jacks whose old child was still leaving: each is made once the
// old one is deleted (its removal kicks the worker).
void MakeWantedChildren(StationExtension* station, ULONG* wanted) {
  for (ULONG function : {kAudioFunctionIndex, kMicrophoneFunctionIndex}) {
    const ULONG mask = 1u << function;
    if (!(*wanted & mask)) continue;
    // Still leaving: its removal kicks the worker again. Asked before whether a child exists,
    // as a leaving child may be deleted between the two questions.
    if (ChildLeaving(station, function)) continue;
    *wanted &= ~mask;
    // Made again meanwhile (a restart's discovery): nothing is left to wait for.
    if (ChildExists(station, function)) continue;
    CreateChildPdos(station, mask);
  }
}

}  // namespace

NTSTATUS WaitStop(StationExtension* station, ULONG milliseconds) {
  return WaitFor(station, nullptr, milliseconds);
}

NTSTATUS WaitStopOrEvent(StationExtension* station, KEVENT* event, ULONG milliseconds) {
  return WaitFor(station, event, milliseconds);
}

void StationWorkerThread(PVOID context) {
  auto* station = static_cast<StationExtension*>(context);
  __atomic_store_n(&station->WorkerSelf, KeGetCurrentThread(), __ATOMIC_SEQ_CST);
  SetThdState(station, kThdRunning);
  for (ULONG slot : {kBulkInPipe, kInterruptPipe}) {
    PipeOps& ops = station->Pipes[slot];
    if (ops.Object && ops.Enable) ops.Enable(ops.Object, 1);
  }
  // The last run's end disabled the interrupt pipe, which ended the burn-result wait.
  ResumeRomReplies(station);

  ULONG timeout = 0;  // a restart waits without time-out
  UCHAR remembered_jack = ReadFlag(station->JackState);
  bool go_on = station->WorkerInitialised || FirstRun(station, &timeout, &remembered_jack);
  // A start after a Plug and Play STOP, whose cleanup forgot NS mode: the first run decided it
  // before choosing the interface, and so does this run, or an NS station would come back on
  // the main interface. The children's discovery later finds the mode decided.
  if (go_on && station->WorkerInitialised && ReadFlag(station->RecreateChildren) &&
      !TestFunctionsSet() && DiscoversAtFirstRun(station))
    ReadNsComputerInfo(station);

  // A worker already asked to stop (a stop or sleep that came during the first run's
  // discovery) offers no interface: it would be gone again at once, after user mode saw the
  // station arrive and perhaps opened it.
  if (go_on && !ReadFlag(station->WorkerRunning)) go_on = false;

  UNICODE_STRING* link = nullptr;
  if (go_on) {
    SetThdState(station, kThdInterface);
    UNICODE_STRING* wanted =
        ReadFlag(station->NsMode) ? &station->InterfaceLink2 : &station->InterfaceLink1;
    if (wanted->Buffer && NT_SUCCESS(IoSetDeviceInterfaceState(wanted, TRUE))) {
      link = wanted;
    } else {
      SetThdError(station, kThdInterface);
      go_on = false;
    }
  }

  if (go_on) {
    SetThdState(station, kThdServing);
    bool enumerated = false;  // this run has served its one enumeration request
    ULONG wanted = 0;         // functions whose child is made once the old one has left
    while (ReadFlag(station->WorkerRunning)) {
      // A start after a Plug and Play STOP, which took the children away: they are made
      // again, and followed as at the first run, once the system has removed the old ones
      // (each removal kicks the worker). Made earlier, a child would take its old self's
      // place under the same name and keep the old device's state.
      if (ReadFlag(station->RecreateChildren) && !ChildrenLeaving(station)) {
        MakeChildren(station, &timeout, &remembered_jack);
        WriteFlag(station->RecreateChildren, 0);
        SetThdState(station, kThdServing);
      }
      if (wanted) MakeWantedChildren(station, &wanted);
      NTSTATUS wait = WaitStopOrEvent(station, &station->WorkerKickEvent, timeout);
      if (wait == STATUS_TIMEOUT) {
        FollowJacks(station, &remembered_jack, &wanted);
        continue;
      }
      if (wait != STATUS_WAIT_0 + 1) break;
      if (ReadFlag(station->EnumerateRequest)) {
        WriteFlag(station->EnumerateRequest, 0);
        if (!enumerated) {
          enumerated = true;
          if (g_StationGlobals->SupportPDOs) DiscoverAndCreate(station, &remembered_jack);
        }
      }
      for (ULONG slot = 0; slot < kUserEventSlotCount; ++slot) {
        if (ReadFlag(station->UserEvents[slot].Pending)) {
          WriteFlag(station->UserEvents[slot].Pending, 0);
          SignalUserEvent(station, slot);
        }
      }
      // Cleared whether or not the interface is still on: every pipe that finds the device
      // gone asks again.
      if (ReadFlag(station->InterfaceOffRequest)) {
        WriteFlag(station->InterfaceOffRequest, 0);
        if (link) IoSetDeviceInterfaceState(link, FALSE);
        link = nullptr;
      }
    }
  }

  if (link) IoSetDeviceInterfaceState(link, FALSE);
  for (ULONG slot : {kBulkInPipe, kInterruptPipe}) {
    PipeOps& ops = station->Pipes[slot];
    if (ops.Object && ops.Enable) ops.Enable(ops.Object, 0);
  }
  SetThdState(station, kThdEnding);
  __atomic_store_n(&station->WorkerSelf, nullptr, __ATOMIC_SEQ_CST);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace vorn::station
