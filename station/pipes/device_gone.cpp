// The DeviceGone rule shared by the control, interrupt-IN and bulk pipes.
#include "station/pipes/device_gone.h"

#include "platform/kernel/pnp.h"
#include "platform/kernel/workitem.h"
#include "station/device/station_extension.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {

// The device-gone test runs only on a failure by the form's test. DeviceGone is then reread, so a
// flag set earlier or by another pipe counts in the return value and, outside kControl, in asking
// the worker.
bool ApplyDeviceGoneRule(StationExtension* station, DeviceGoneForm form, NTSTATUS irp_status,
                         USBD_STATUS urb_status) {
  const bool bulk = form == DeviceGoneForm::kBulk;
  // Only the codes that say the device left the bus: a stall or a transport error happens to
  // a device that is still plugged in.
  const bool failed = bulk ? !NT_SUCCESS(irp_status) : (!NT_SUCCESS(irp_status) || urb_status < 0);
  if (!failed) return ReadFlag(station->DeviceGone) != 0;

  const bool gone = IsDeviceGoneStatus(irp_status, static_cast<ULONG>(urb_status));
  if (gone) WriteFlag(station->DeviceGone, 1);
  const bool is_gone = ReadFlag(station->DeviceGone) != 0;
  const bool ask_worker = form == DeviceGoneForm::kControl ? gone : is_gone;
  if (ask_worker) {
    WriteFlag(station->InterfaceOffRequest, 1);
    KeSetEvent(&station->WorkerKickEvent, 0, FALSE);
  }
  return is_gone;
}

void CountTransfer(StationExtension* station, ULONG pipe, bool failed) {
  ULONG& run = station->FailedTransfers[pipe];
  if (!failed) {
    // A success stores only when a run is open, so a steady stream of successes costs a load and
    // no write.
    if (__atomic_load_n(&run, __ATOMIC_RELAXED)) __atomic_store_n(&run, 0, __ATOMIC_SEQ_CST);
    return;
  }
  // Only the failure that makes the count exactly kFailedTransfersInARow acts. With 8, failures 1
  // to 7 and 9 onwards return here, so a run reports at most once.
  if (__atomic_add_fetch(&run, 1, __ATOMIC_SEQ_CST) != kFailedTransfersInARow) return;
  // A device already gone or already failed is not reported to Plug and Play again.
  if (ReadFlag(station->DeviceGone) || ReadFlag(station->DeviceFailed)) return;
  WriteFlag(station->DeviceFailed, 1);
  IoInvalidateDeviceState(station->PhysicalDeviceObject);
}

namespace {

struct PipeResetWork {
  PIO_WORKITEM Item;
  StationExtension* Station;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Tag;
  PipeResetDone Done;
  PVOID Context;
};

void PipeResetRoutine(DEVICE_OBJECT*, PVOID context) {
  auto* work = static_cast<PipeResetWork*>(context);
  // A device already gone gets no reset, but done still runs.
  if (!ReadFlag(work->Station->DeviceGone)) {
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = work->PipeHandle;
    SubmitUrbSync(work->Station, &urb);  // a refused reset is not retried: reading goes on
  }
  // Done and Context are copied out because the record is freed before done runs. Done comes last,
  // so it may let its caller free the pipe.
  const PipeResetDone done = work->Done;
  const PVOID done_context = work->Context;
  IoFreeWorkItem(work->Item);
  ExFreePoolWithTag(work, work->Tag);
  done(done_context);
}

}  // namespace

bool QueuePipeReset(StationExtension* station, USBD_PIPE_HANDLE pipe_handle, ULONG tag,
                    PipeResetDone done, PVOID context) {
  auto* work =
      static_cast<PipeResetWork*>(AllocatePool(NonPagedPoolNx, sizeof(PipeResetWork), tag));
  if (!work) return false;
  // The work item is bound to the station's device object, which the I/O manager keeps referenced
  // until the queued routine has run.
  work->Item = IoAllocateWorkItem(station->DeviceObject);
  if (!work->Item) {
    ExFreePoolWithTag(work, tag);
    return false;
  }
  work->Station = station;
  work->PipeHandle = pipe_handle;
  work->Tag = tag;
  work->Done = done;
  work->Context = context;
  IoQueueWorkItem(work->Item, PipeResetRoutine, DelayedWorkQueue, work);
  return true;
}

}  // namespace vorn::station
