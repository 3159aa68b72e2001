// The panel operations: each handler checks the chip's command set, then sends its vendor
// requests through the control pipe (which serialises them with every other request of the
// station and repeats a cancelled attempt), each bounded by the 2 s time-out.
#include "station/control/panel_ops.h"

#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/panel_property.h"
#include "protocol/vendor_request.h"
#include "station/device/control_request.h"
#include "station/device/station_extension.h"

namespace vorn::station {
namespace {

constexpr ULONG kFirstPanelCmdVersion = 8;  // the first command set that knows the panel
constexpr ULONG kDirectionIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kDirectionOut = USBD_SHORT_TRANSFER_OK;

constexpr ULONG kLanguageBlockBytes = protocol::kVendorChunkSize;
// wIndex carries the block number in its low byte and the language in its high byte.
constexpr ULONG kMaxLanguageBlocks = 256;
constexpr ULONG kMaxLanguageIndex = 0xFF;

constexpr ULONG kSecurityKeyBytes = 16;
constexpr ULONG kLanguageIndexBytes = 8;
constexpr USHORT kThirdPartyVersionItem = protocol::DeviceValueThirdPartyVersion;

constexpr UCHAR kNightLightOn = 1;  // the mode that carries a level
constexpr UCHAR kLastNightLightMode = 3;
constexpr USHORT kNightLightLevelFlag = 0x100;

// The widest value each field of a request carries. A value beyond it is refused before
// anything is sent: cut to the field, it would set another value than the caller asked for
// and still report success.
constexpr ULONG kMaxByteValue = 0xFF;    // camera, touch and brightness: the chip keeps a byte
constexpr ULONG kMaxWordValue = 0xFFFF;  // a whole wValue: language index, 3rd-party mode
constexpr UCHAR kLastView = 1;           // a station drives views 0 and 1

constexpr ULONG kGammaTableBytes = 256;
struct GammaTable {
  USHORT index;
  ULONG offset;  // within the ramp
};
// Sent in this order: the third table first.
constexpr GammaTable kGammaTables[] = {{0x100, 516}, {0x200, 260}, {0x400, 4}};

bool PanelSupported(const StationExtension* station) {
  return station->VendorCmdVersion >= kFirstPanelCmdVersion;
}

NTSTATUS Transfer(StationExtension* station, ULONG direction, UCHAR request, USHORT value,
                  USHORT index, void* buffer, ULONG length, ULONG* transferred, KEVENT* cancel) {
  return CancellableVendorRequest(station, direction, request, value, index, buffer, length,
                                  transferred, cancel);
}

NTSTATUS Out(StationExtension* station, KEVENT* cancel, UCHAR request, USHORT value, USHORT index,
             const void* data = nullptr, ULONG length = 0) {
  ULONG transferred = 0;
  return Transfer(station, kDirectionOut, request, value, index, const_cast<void*>(data), length,
                  &transferred, cancel);
}

// An IN request of |length| bytes into |output|. The answer goes through a local buffer so
// that a failed transfer leaves |output| as it was, and bytes a short answer did not bring
// are zero rather than what the buffer held before. An IN request without data stage has
// |length| 0.
NTSTATUS In(StationExtension* station, KEVENT* cancel, UCHAR request, USHORT value, USHORT index,
            void* output, ULONG length) {
  UCHAR answer[kSecurityKeyBytes] = {};
  ULONG transferred = 0;
  NTSTATUS status = Transfer(station, kDirectionIn, request, value, index,
                             length ? answer : nullptr, length, &transferred, cancel);
  if (NT_SUCCESS(status) && length) std::memcpy(output, answer, length);
  return status;
}

}  // namespace

bool ArmPanelCancel(IRP* irp, PanelCancel* cancel) {
  KeInitializeEvent(&cancel->event, NotificationEvent, FALSE);
  irp->Tail.Overlay.DriverContext[0] = cancel;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(irp, PanelCancelRoutine);
  // Cancelled before the routine was in: nothing is sent.
  const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) &&
                         IoSetCancelRoutine(irp, nullptr) != nullptr;
  IoReleaseCancelSpinLock(irql);
  return !cancelled;
}

void DisarmPanelCancel(IRP* irp) {
  // Under the cancel spin lock: a cancel routine already running holds it until it is done
  // with the call's event, which lives no longer than the handler.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(irp, nullptr);
  irp->Tail.Overlay.DriverContext[0] = nullptr;
  IoReleaseCancelSpinLock(irql);
}

void PanelCancelRoutine(DEVICE_OBJECT*, IRP* irp) {
  // The handler still owns the IRP and completes it once its requests have ended.
  auto* cancel = static_cast<PanelCancel*>(irp->Tail.Overlay.DriverContext[0]);
  if (cancel) KeSetEvent(&cancel->event, 0, FALSE);
  IoReleaseCancelSpinLock(irp->CancelIrql);
}

NTSTATUS GetPanelProperty(StationExtension* station, ULONG id, UCHAR* buffer, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  switch (id) {
    case protocol::PanelPropertyCamera:
      return In(station, cancel, protocol::ReqGetCameraTouch, 0, 0, buffer, 1);
    case protocol::PanelPropertyTouch:
      return In(station, cancel, protocol::ReqGetCameraTouch, 1, 0, buffer, 1);
    case protocol::PanelPropertyBrightness:
      return In(station, cancel, protocol::ReqGetBrightness, 0, 0, buffer, 1);
    case protocol::PanelPropertyDword:
      return In(station, cancel, protocol::ReqGetPanelDword, 0, 0, buffer, 4);
    default:  // rotation has no get
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS SetPanelProperty(StationExtension* station, const UCHAR* request, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  protocol::PanelPropertyRequest r;
  if (!protocol::DecodePanelPropertyRequest(
          protocol::AsBytes(request, protocol::kPanelPropertyRequestSize), &r))
    return STATUS_INVALID_PARAMETER;
  const USHORT low = static_cast<USHORT>(r.Value);
  // Camera, touch and brightness are bytes: a wider value is refused before it is cut.
  const bool byte_property = r.Id == protocol::PanelPropertyCamera ||
                             r.Id == protocol::PanelPropertyTouch ||
                             r.Id == protocol::PanelPropertyBrightness;
  if (byte_property && r.Value > kMaxByteValue) return STATUS_INVALID_PARAMETER;
  switch (r.Id) {
    case protocol::PanelPropertyCamera:
      return In(station, cancel, protocol::ReqSetCameraTouch, 0, low, nullptr, 0);
    case protocol::PanelPropertyTouch:
      return In(station, cancel, protocol::ReqSetCameraTouch, 1, low, nullptr, 0);
    case protocol::PanelPropertyBrightness:
      return In(station, cancel, protocol::ReqSetBrightness, low, 0, nullptr, 0);
    case protocol::PanelPropertyDword:
      return Out(station, cancel, protocol::ReqSetPanelDword, 0, 0, request + 4, 4);
    case protocol::PanelPropertyRotation: {
      const UCHAR rotation = protocol::PanelRotation(r);
      const UCHAR flag = protocol::PanelRotationFlag(r);
      if (rotation > 3 || flag > 1) return STATUS_INVALID_PARAMETER;
      return In(station, cancel, protocol::ReqSetRotation, flag, rotation, nullptr, 0);
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS GetPanelSecurityKey(StationExtension* station, UCHAR* output, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (!output) return STATUS_INVALID_PARAMETER;
  return In(station, cancel, protocol::ReqGetPanelSecurityKey, 0, 0, output, kSecurityKeyBytes);
}

NTSTATUS GetLanguageIndex(StationExtension* station, ULONG selector, UCHAR* output,
                          KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (!output) return STATUS_INVALID_PARAMETER;
  return In(station, cancel, protocol::ReqGetLanguageIndex, selector == 1 ? 1 : 0, 0, output,
            kLanguageIndexBytes);
}

NTSTATUS SetLanguageIndex(StationExtension* station, ULONG index, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (index > kMaxWordValue) return STATUS_INVALID_PARAMETER;
  return Out(station, cancel, protocol::ReqSetLanguageIndex, static_cast<USHORT>(index), 0);
}

NTSTATUS SetLanguageData(StationExtension* station, ULONG index, const UCHAR* data, ULONG length,
                         KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (length == 0) return STATUS_SUCCESS;
  // The block number travels in one byte and the language in the other: more blocks or a
  // larger index would be numbered over earlier ones, so they are refused before anything is
  // sent.
  const ULONG blocks = length / kLanguageBlockBytes + (length % kLanguageBlockBytes != 0);
  if (!data || blocks > kMaxLanguageBlocks || index > kMaxLanguageIndex)
    return STATUS_INVALID_PARAMETER;
  ULONG offset = 0;
  for (ULONG i = 0; i < blocks; ++i) {
    const ULONG n = length - offset < kLanguageBlockBytes ? length - offset : kLanguageBlockBytes;
    NTSTATUS status =
        Out(station, cancel, protocol::ReqSetLanguageData, static_cast<USHORT>(blocks),
            static_cast<USHORT>(index << 8 | i), data + offset, n);
    if (!NT_SUCCESS(status)) return status;
    offset += n;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SaveLanguageData(StationExtension* station, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  // Busy until the chip reports the end of the save on the interrupt pipe. Marked before the
  // request goes out: the chip may report the end before the request's own answer is back, and
  // a mark set after that end would stay for good. A save that fails takes back only its own
  // mark; an earlier save still running keeps it.
  const bool was_busy = KeReadStateEvent(&station->PanelBusyEvent) != 0;
  KeSetEvent(&station->PanelBusyEvent, 0, FALSE);
  NTSTATUS status = Out(station, cancel, protocol::ReqSaveLanguageData, 0, 0);
  if (!NT_SUCCESS(status) && !was_busy) KeClearEvent(&station->PanelBusyEvent);
  return status;
}

NTSTATUS NightLightControl(StationExtension* station, const UCHAR* input, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (!input) return STATUS_INVALID_PARAMETER;
  const UCHAR view = input[0], mode = input[1], level = input[2];
  if (view > kLastView || mode > kLastNightLightMode) return STATUS_INVALID_PARAMETER;
  const USHORT index =
      mode == kNightLightOn ? static_cast<USHORT>(kNightLightLevelFlag | level) : 0;
  return Out(station, cancel, protocol::ReqGammaControl, static_cast<USHORT>(view << 8 | mode),
             index);
}

NTSTATUS SetNightLightTables(StationExtension* station, const UCHAR* ramp, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (!ramp) return STATUS_INVALID_PARAMETER;
  const UCHAR view = ramp[0], mode = ramp[1];
  // Another mode goes as the night-light control does, and is bounded as it is there.
  if (view > kLastView || mode > kLastNightLightMode) return STATUS_INVALID_PARAMETER;
  if (mode != kNightLightOn)
    return Out(station, cancel, protocol::ReqGammaControl, static_cast<USHORT>(view << 8 | mode),
               0);
  for (const GammaTable& table : kGammaTables) {
    NTSTATUS status = Out(station, cancel, protocol::ReqGammaTable, static_cast<USHORT>(view << 8),
                          table.index, ramp + table.offset, kGammaTableBytes);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS GetThirdPartyVersion(StationExtension* station, UCHAR* output, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (!output) return STATUS_INVALID_PARAMETER;
  // Never from the control pipe's cache, which holds items 0-5 only; a transfer that failed
  // before any data reads as 0.
  UCHAR answer[4] = {};
  ULONG transferred = 0;
  NTSTATUS status = Transfer(station, kDirectionIn, protocol::ReqReadDeviceValue, 0,
                             kThirdPartyVersionItem, answer, sizeof answer, &transferred, cancel);
  std::memcpy(output, answer, sizeof answer);
  return status;
}

NTSTATUS ResetChip(StationExtension* station, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  return Out(station, cancel, protocol::ReqResetChip, 0, 0);
}

NTSTATUS SetThirdPartyMode(StationExtension* station, ULONG mode, KEVENT* cancel) {
  if (!PanelSupported(station)) return STATUS_NOT_SUPPORTED;
  if (mode > kMaxWordValue) return STATUS_INVALID_PARAMETER;
  return Out(station, cancel, protocol::ReqSetThirdPartyMode, static_cast<USHORT>(mode), 0);
}

}  // namespace vorn::station
