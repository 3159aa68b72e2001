// The panel operations of the control interface: each handler turns one control code into one
// or a few vendor requests to the chip (brightness, camera, touch, rotation, the panel value,
// language index and data, the panel key, night light, chip reset, third-party mode and version).
#pragma once

#include "platform/kernel/base.h"
#include "platform/kernel/irp.h"

namespace vorn::station {

struct StationExtension;

// Every handler that sends requests takes an optional |cancel| (a notification event): once it
// is signalled, the request waiting or in flight ends and none follows (STATUS_CANCELLED).

// A panel code's IRP is cancellable while its handler runs on the caller's thread: the cancel
// routine signals the call's event, which ends the handler's requests.
struct PanelCancel {
  KEVENT event;
};
// Installs the cancel routine; false (nothing to run, the IRP to complete as cancelled) when
// the IRP was cancelled before.
bool ArmPanelCancel(IRP* irp, PanelCancel* cancel);
// Takes the cancel routine back; once it returns, the routine no longer touches |cancel|.
void DisarmPanelCancel(IRP* irp);
void PanelCancelRoutine(DEVICE_OBJECT* device, IRP* irp);

// |buffer| carries the u32 property id on entry; the answer (1 or 4 bytes) is written over its
// start.
NTSTATUS GetPanelProperty(StationExtension* station, ULONG id, UCHAR* buffer,
                          KEVENT* cancel = nullptr);
// |request| is the 16-byte property request (id at byte 0, value at byte 4).
NTSTATUS SetPanelProperty(StationExtension* station, const UCHAR* request,
                          KEVENT* cancel = nullptr);
// The panel's 16-byte key into |output|.
NTSTATUS GetPanelSecurityKey(StationExtension* station, UCHAR* output, KEVENT* cancel = nullptr);
// 8 bytes of language index into |output|.
NTSTATUS GetLanguageIndex(StationExtension* station, ULONG selector, UCHAR* output,
                          KEVENT* cancel = nullptr);
NTSTATUS SetLanguageIndex(StationExtension* station, ULONG index, KEVENT* cancel = nullptr);
// Sends |length| bytes of language |index| in 512-byte blocks.
NTSTATUS SetLanguageData(StationExtension* station, ULONG index, const UCHAR* data, ULONG length,
                         KEVENT* cancel = nullptr);
NTSTATUS SaveLanguageData(StationExtension* station, KEVENT* cancel = nullptr);
// |input| is {view, mode, level}.
NTSTATUS NightLightControl(StationExtension* station, const UCHAR* input, KEVENT* cancel = nullptr);
// |ramp| is the 772-byte gamma ramp: {view, mode, 2 spare bytes, three 256-byte tables}.
NTSTATUS SetNightLightTables(StationExtension* station, const UCHAR* ramp,
                             KEVENT* cancel = nullptr);
// The u32 third-party version into |output| (4 bytes).
NTSTATUS GetThirdPartyVersion(StationExtension* station, UCHAR* output, KEVENT* cancel = nullptr);
NTSTATUS ResetChip(StationExtension* station, KEVENT* cancel = nullptr);
NTSTATUS SetThirdPartyMode(StationExtension* station, ULONG mode, KEVENT* cancel = nullptr);

}  // namespace vorn::station
