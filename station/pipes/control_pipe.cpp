// The default control pipe: vendor and class requests sent as URBs, serialised by the pipe's
// mutex, bounded by the caller's time-out and by the station's AbortEvent, retried while they
// end cancelled, with the six identity items of the device value request cached.
#include <cstring>

#include "protocol/vendor_request.h"
#include "station/device/station_extension.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"
#include "station/pipes/device_gone.h"

namespace vorn::station {
namespace {

constexpr ULONG kTagControlPipe = PoolTag("epc_");
constexpr ULONG kTagControlUrb = PoolTag("ctrl");
constexpr ULONG kControlUrbBytes = 152;
constexpr ULONG kCachedItems = 6;

// State behind one PipeOps table. Mutex lets one request at a time use the pipe and the identity
// cache, and CacheValid[n] marks item n of the device value request as held in the station.
struct ControlPipe {
  StationExtension* Station;
  USBD_PIPE_INFORMATION PipeInfo;
  KMUTEX Mutex;
  UCHAR Enabled;
  UCHAR CacheValid[kCachedItems];
};

// Where item n of the device value request lives in the station, and its size.
void* CachedItem(StationExtension* s, ULONG item, ULONG* size) {
  *size = protocol::DeviceValueSize(item);
  // An item outside the six gives nullptr, and callers test for it before indexing CacheValid, so
  // an unknown index always goes to the device.
  switch (item) {
    case protocol::DeviceValueHwPlatform:
      return &s->HwPlatform;
    case protocol::DeviceValueBootCodeVersion:
      return &s->BootCodeVersion;
    case protocol::DeviceValueImageCodeVersion:
      return &s->ImageCodeVersion;
    case protocol::DeviceValuePrjCode:
      return s->PrjCode;
    case protocol::DeviceValueVendorCmdVersion:
      return &s->VendorCmdVersion;
    case protocol::DeviceValueDeviceId:
      return s->DeviceId;
    default:
      return nullptr;
  }
}

// Only wakes the waiter. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP alive, so
// ControlTransferOnce can read its status and URB before ending it with IoCompleteRequest.
NTSTATUS ControlTransferCompletion(DEVICE_OBJECT*, IRP*, PVOID event) {
  KeSetEvent(static_cast<KEVENT*>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool Signalled(KEVENT* event) { return event && KeReadStateEvent(event) != 0; }

// Sends one URB down and waits for it. The URB comes from pool and is freed only after the
// completion has run, whatever ended the wait.
NTSTATUS ControlTransferOnce(ControlPipe* pipe, ULONG direction_flags, USHORT urb_function,
                             UCHAR request, USHORT value, USHORT index, ULONG length, PVOID buffer,
                             ULONG* transferred, LARGE_INTEGER* timeout, ULONG* usbd_status,
                             KEVENT* cancel) {
  if (!pipe) {
    *usbd_status = static_cast<ULONG>(USBD_STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  StationExtension* station = pipe->Station;
  if (ReadFlag(station->DeviceGone)) {
    *usbd_status = static_cast<ULONG>(USBD_STATUS_DEVICE_GONE);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  *transferred = 0;
  auto* urb = static_cast<URB*>(AllocatePool(NonPagedPoolNx, kControlUrbBytes, kTagControlUrb));
  if (!urb) {
    *usbd_status = static_cast<ULONG>(USBD_STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  r.Hdr.Function = urb_function;
  r.TransferFlags = direction_flags;
  r.TransferBufferLength = length;
  r.TransferBuffer = buffer;
  r.Request = request;
  r.Value = value;
  r.Index = index;

  IO_STATUS_BLOCK iosb{};
  // TRUE builds an internal device control request, which is the kind
  // IOCTL_INTERNAL_USB_SUBMIT_URB travels in; iosb receives the final status when
  // IoCompleteRequest ends it.
  IRP* irp =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, station->LowerDeviceObject,
                                    nullptr, 0, nullptr, 0, TRUE, nullptr, &iosb);
  if (!irp) {
    ExFreePoolWithTag(urb, kTagControlUrb);
    *usbd_status = static_cast<ULONG>(USBD_STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = urb;
  next->Parameters.Others.Argument2 = nullptr;
  IoSetCompletionRoutine(irp, ControlTransferCompletion, &done, TRUE, TRUE, TRUE);

  // Any other return means the completion has already run, so the results can be read at once.
  if (IoCallDriver(station->LowerDeviceObject, irp) == STATUS_PENDING) {
    // The caller's cancel ends the attempt as the station's abort does.
    PVOID events[] = {&station->AbortEvent, &done, cancel};
    // Index 0 is AbortEvent, 1 is the completion and 2 is the caller's cancel when one is given; a
    // null |timeout| waits without limit.
    NTSTATUS wait = KeWaitForMultipleObjects(cancel ? 3 : 2, events, WaitAny, Executive, KernelMode,
                                             FALSE, timeout, nullptr);
    // On abort, cancel or time-out the IRP is cancelled and then awaited with no time-out, because
    // the URB and IRP may not be freed while the lower driver holds them.
    if (wait == STATUS_WAIT_0 || wait == STATUS_WAIT_0 + 2 || wait == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
  }
  NTSTATUS status = irp->IoStatus.Status;
  *usbd_status = static_cast<ULONG>(r.Hdr.Status);
  *transferred = r.TransferBufferLength;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  ApplyDeviceGoneRule(station, DeviceGoneForm::kControl, status, r.Hdr.Status);
  ExFreePoolWithTag(urb, kTagControlUrb);
  return status;
}

NTSTATUS ControlTransfer(PVOID object, ULONG direction_flags, USHORT urb_function, UCHAR request,
                         USHORT value, USHORT index, ULONG length, PVOID buffer, ULONG* transferred,
                         LARGE_INTEGER* timeout, ULONG* usbd_status) {
  // Without a cancel event the mutex wait cannot be abandoned, and only AbortEvent or the time-out
  // can cut a transfer short.
  return CancellableControlTransfer(object, direction_flags, urb_function, request, value, index,
                                    length, buffer, transferred, timeout, usbd_status, nullptr);
}

void EnableControlPipe(PVOID object, UCHAR on) { static_cast<ControlPipe*>(object)->Enabled = on; }

// Frees the pipe without taking Mutex, so no transfer may still be running on it when Destroy is
// called.
void DestroyControlPipe(PVOID object) {
  auto* pipe = static_cast<ControlPipe*>(object);
  pipe->Enabled = 0;
  ExFreePoolWithTag(pipe, kTagControlPipe);
}

}  // namespace

// Holds the mutex for the whole request. A gone device fails at once. A device value read
// (ReqReadDeviceValue, value 0, direction IN) is answered from, or stored into, the station's
// identity fields. Anything else is sent, and sent again while it ends STATUS_CANCELLED.
NTSTATUS CancellableControlTransfer(PVOID object, ULONG direction_flags, USHORT urb_function,
                                    UCHAR request, USHORT value, USHORT index, ULONG length,
                                    PVOID buffer, ULONG* transferred, LARGE_INTEGER* timeout,
                                    ULONG* usbd_status, KEVENT* cancel) {
  auto* pipe = static_cast<ControlPipe*>(object);
  if (!pipe) {
    *usbd_status = static_cast<ULONG>(USBD_STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  StationExtension* station = pipe->Station;
  if (cancel) {
    // A cancelled caller stops waiting behind another request.
    PVOID objects[] = {&pipe->Mutex, cancel};
    // WaitAny reports the lowest signalled index, so STATUS_WAIT_0 means the mutex is owned even
    // if cancel fired too. Any other result means cancel alone fired, and there is nothing to
    // release.
    if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                 nullptr) != STATUS_WAIT_0)
      return STATUS_CANCELLED;
    if (Signalled(cancel)) {
      KeReleaseMutex(&pipe->Mutex, FALSE);
      return STATUS_CANCELLED;
    }
  } else {
    KeWaitForSingleObject(&pipe->Mutex, Executive, KernelMode, FALSE, nullptr);
  }
  NTSTATUS status;
  if (ReadFlag(station->DeviceGone)) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else if (request == protocol::ReqReadDeviceValue && value == 0 &&
             (direction_flags & USBD_TRANSFER_DIRECTION_IN)) {
    ULONG size = 0;
    void* field = CachedItem(station, index, &size);
    // DeviceIdStale sends the DeviceId read to the device even when it is cached. Any other item,
    // once cached, is answered from the station for the rest of the pipe's life.
    bool cached = field && pipe->CacheValid[index] &&
                  !(index == protocol::DeviceValueDeviceId && station->DeviceIdStale);
    if (cached) {
      if (length < size) {
        *usbd_status = static_cast<ULONG>(USBD_STATUS_BUFFER_TOO_SMALL);
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        // The caller may pass the station's own field as the buffer; the copy is skipped then,
        // since it would overlap itself.
        if (buffer != field) std::memcpy(buffer, field, size);
        *transferred = size;
        *usbd_status = 0;
        status = STATUS_SUCCESS;
      }
    } else {
      status = ControlTransferOnce(pipe, direction_flags, urb_function, request, value, index,
                                   length, buffer, transferred, timeout, usbd_status, cancel);
      // Only an answer that carried the whole item is cached.
      if (field && NT_SUCCESS(status) && *transferred >= size && length >= size) {
        if (buffer != field) std::memcpy(field, buffer, size);
        pipe->CacheValid[index] = 1;
        // A fresh DeviceId clears the stale mark, so the next such read comes from the cache.
        if (index == protocol::DeviceValueDeviceId) station->DeviceIdStale = 0;
      }
    }
  } else {
    // CEPM_RetryCount counts all attempts. With 3, a request that ends cancelled three times
    // returns STATUS_CANCELLED after the third; 0 or 1 both mean a single attempt. Retrying also
    // stops once the device is gone or the caller's cancel has fired.
    int attempts = g_StationGlobals->CEPM_RetryCount;
    do {
      status = ControlTransferOnce(pipe, direction_flags, urb_function, request, value, index,
                                   length, buffer, transferred, timeout, usbd_status, cancel);
    } while (status == STATUS_CANCELLED && !ReadFlag(station->DeviceGone) && !Signalled(cancel) &&
             --attempts > 0);
  }
  KeReleaseMutex(&pipe->Mutex, FALSE);
  return status;
}

// The control pipe keeps no per-channel state, so flushing a channel has nothing to do.
void NoOpFlush(PVOID, ULONG) {}
void NoOpNotify(PVOID) {}

NTSTATUS CreateControlPipe(StationExtension* station, PipeOps* table, ULONG table_size,
                           const USBD_PIPE_INFORMATION* info) {
  // *table is zeroed before the allocation, so a failed allocation leaves no stale operations, and
  // the operations the control pipe lacks, such as Kick, stay null.
  if (!station || !table || !info || table_size < sizeof(PipeOps)) return STATUS_INVALID_PARAMETER;
  *table = PipeOps{};
  auto* pipe =
      static_cast<ControlPipe*>(AllocatePool(NonPagedPoolNx, sizeof(ControlPipe), kTagControlPipe));
  if (!pipe) return STATUS_INSUFFICIENT_RESOURCES;
  pipe->Station = station;
  pipe->PipeInfo = *info;
  KeInitializeMutex(&pipe->Mutex, 0);
  table->Object = pipe;
  table->Destroy = DestroyControlPipe;
  table->Enable = EnableControlPipe;
  table->ControlTransfer = ControlTransfer;
  table->FlushChannel = NoOpFlush;
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
