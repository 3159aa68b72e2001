// The station's vendor requests on its control pipe (see control_request.h).
#include "station/device/control_request.h"

#include "platform/kernel/thread.h"
#include "platform/kernel/usb.h"
#include "station/device/station_extension.h"
#include "station/pipes/pipe_ops.h"

namespace vorn::station {

// The default overload: it bounds the request by kVendorRequestTimeout and passes it to the
// overload below, so a caller without a time-out of its own still gets one.
NTSTATUS StationVendorRequest(StationExtension* station, ULONG direction, UCHAR request,
                              USHORT value, USHORT index, PVOID buffer, ULONG length,
                              ULONG* transferred) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = kVendorRequestTimeout;
  return StationVendorRequest(station, direction, request, value, index, buffer, length,
                              transferred, &timeout);
}

NTSTATUS StationVendorRequest(StationExtension* station, ULONG direction, UCHAR request,
                              USHORT value, USHORT index, PVOID buffer, ULONG length,
                              ULONG* transferred, const LARGE_INTEGER* timeout) {
  ULONG done = 0;
  // With no |transferred| from the caller, the local |done| takes the count, so the count can be
  // set without a null check and reads 0 on every early return.
  ULONG* moved = transferred ? transferred : &done;
  *moved = 0;
  const PipeOps& pipe = station->Pipes[kControlPipe];
  // A missing pipe object or operation fails before anything is sent.
  if (!pipe.Object || !pipe.ControlTransfer) return STATUS_DEVICE_NOT_READY;
  // The pipe's operation takes a writable time-out.
  LARGE_INTEGER bound{};
  // A null |timeout| passes no bound at all to the pipe operation.
  if (timeout) bound = *timeout;
  ULONG usbd_status = 0;
  // The worker's own requests end with its stop: a stop or sleep waits for the worker, and
  // must not wait for a request the chip holds.
  if (__atomic_load_n(&station->WorkerSelf, __ATOMIC_SEQ_CST) == KeGetCurrentThread())
    return CancellableControlTransfer(
        pipe.Object, direction, URB_FUNCTION_VENDOR_DEVICE, request, value, index, length, buffer,
        moved, timeout ? &bound : nullptr, &usbd_status, &station->WorkerStopEvent);
  // Any other thread uses the pipe's own ControlTransfer, which gets no event to end it early.
  return pipe.ControlTransfer(pipe.Object, direction, URB_FUNCTION_VENDOR_DEVICE, request, value,
                              index, length, buffer, moved, timeout ? &bound : nullptr,
                              &usbd_status);
}

NTSTATUS CancellableVendorRequest(StationExtension* station, ULONG direction, UCHAR request,
                                  USHORT value, USHORT index, PVOID buffer, ULONG length,
                                  ULONG* transferred, KEVENT* cancel) {
  // Without |cancel| this is the plain request with the default bound, including the worker-thread
  // path that ends on WorkerStopEvent.
  if (!cancel)
    return StationVendorRequest(station, direction, request, value, index, buffer, length,
                                transferred);
  ULONG done = 0;
  ULONG* moved = transferred ? transferred : &done;
  *moved = 0;
  const PipeOps& pipe = station->Pipes[kControlPipe];
  if (!pipe.Object || !pipe.ControlTransfer) return STATUS_DEVICE_NOT_READY;
  LARGE_INTEGER bound;
  bound.QuadPart = kVendorRequestTimeout;
  ULONG usbd_status = 0;
  // Even on the worker thread, only the caller's |cancel| is passed here, not WorkerStopEvent, and
  // the bound is always the default one.
  return CancellableControlTransfer(pipe.Object, direction, URB_FUNCTION_VENDOR_DEVICE, request,
                                    value, index, length, buffer, moved, &bound, &usbd_status,
                                    cancel);
}

}  // namespace vorn::station
