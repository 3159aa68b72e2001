// The rule by which every pipe marks the device as gone from its own finished transfers, and
// asks the worker to take the device interface away.
#pragma once

#include "platform/kernel/usb.h"

namespace vorn::station {

struct StationExtension;

// Which pipe finished the transfer. The forms differ in what counts as a failed transfer and
// when the worker is asked to act; the device is gone, on every pipe, only when the IRP status
// is STATUS_DEVICE_NOT_CONNECTED or STATUS_NO_SUCH_DEVICE or the URB status
// USBD_STATUS_DEVICE_GONE. Any other failure (a stall, a transport error) costs the transfer
// it ended, and the pipe resets the device's endpoint and goes on (QueuePipeReset).
//
//   form        looked at when                 worker asked when
//   kControl    IRP or URB status negative     this transfer set DeviceGone
//   kInterrupt  IRP or URB status negative     DeviceGone is set (now or by an earlier one)
//   kBulk       IRP status negative            as kInterrupt
//
// Asking the worker means setting InterfaceOffRequest and signalling WorkerKickEvent. A
// transfer that did not fail (by its form's test) changes nothing.
enum class DeviceGoneForm : UCHAR { kControl, kInterrupt, kBulk };

// The statuses that say the device left the bus (STATUS_DEVICE_NOT_CONNECTED,
// STATUS_NO_SUCH_DEVICE, or the URB status USBD_STATUS_DEVICE_GONE). Any other failure
// happens to a device still attached and costs only the request it ended.
inline bool IsDeviceGoneStatus(NTSTATUS irp_status, ULONG usbd_status) {
  return irp_status == STATUS_DEVICE_NOT_CONNECTED || irp_status == STATUS_NO_SUCH_DEVICE ||
         usbd_status == static_cast<ULONG>(USBD_STATUS_DEVICE_GONE);
}

// Applies the rule of |form| to one finished transfer of |station| that ended with the IRP
// status |irp_status| and the URB header status |urb_status|. Callable at DISPATCH_LEVEL
// (from completion routines); touches only the station's atomic flags and its kick event.
// Returns true when DeviceGone is set after the check (by this transfer or an earlier one).
bool ApplyDeviceGoneRule(StationExtension* station, DeviceGoneForm form, NTSTATUS irp_status,
                         USBD_STATUS urb_status);

// Transfers of one pipe that may fail in a row, with no success between, on a device still
// attached (stalls, transport errors, streams the pipe cannot follow) before the device is
// taken for one that no longer works: each failure resets the endpoint, so a run this long
// means the resets do not help.
inline constexpr ULONG kFailedTransfersInARow = 8;

// Counts one finished transfer of pipe |pipe| (a PipeIndex) of |station|: |failed| for a
// failure of a device still attached (not a cancel, not a device-gone code), false for a
// success, which ends the run. The kFailedTransfersInARowth failure in a row sets DeviceFailed
// and asks Plug and Play (IoInvalidateDeviceState) to query the device's state, which then
// reads failed: the system removes the station. Callable at DISPATCH_LEVEL.
void CountTransfer(StationExtension* station, ULONG pipe, bool failed);

// Runs once the reset QueuePipeReset queued has been sent (or could not be).
using PipeResetDone = void (*)(PVOID context);

// Resets the device's endpoint |pipe_handle| (SYNC_RESET_PIPE_AND_CLEAR_STALL) after a transfer
// on it failed while the device is still there, so that a stalled or broken endpoint takes
// transfers again. Sent from a work item at PASSIVE_LEVEL, since the failure is seen in a
// completion routine; |done| runs on that work item afterwards. Its record is pool of |tag|.
// False when no work item could be had: nothing is queued and |done| does not run.
bool QueuePipeReset(StationExtension* station, USBD_PIPE_HANDLE pipe_handle, ULONG tag,
                    PipeResetDone done, PVOID context);

}  // namespace vorn::station
