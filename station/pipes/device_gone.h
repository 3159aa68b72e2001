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

// Applies the rule of |form| to one finished transfer of |station| that ended with the IRP
// status |irp_status| and the URB header status |urb_status|. Callable at DISPATCH_LEVEL
// (from completion routines); touches only the station's atomic flags and its kick event.
// Returns true when DeviceGone is set after the check (by this transfer or an earlier one).
bool ApplyDeviceGoneRule(StationExtension* station, DeviceGoneForm form, NTSTATUS irp_status,
                         USBD_STATUS urb_status);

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
