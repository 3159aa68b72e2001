// The requests the control interface passes through to the chip: NS vendor reads and writes,
// a user's vendor control transfer, and a user's bus message on the bulk-OUT pipe.
#include <cstring>

#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/frame_descriptor.h"
#include "protocol/vendor_request.h"
#include "station/control/control_interface.h"
#include "station/device/control_request.h"
#include "station/driver/driver_globals.h"
#include "station/pipes/bulk_out_pipe.h"

namespace vorn::station {
namespace {

constexpr ULONG kDirectionIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kDirectionOut = USBD_SHORT_TRANSFER_OK;
constexpr ULONG kMaxSetupLength = 0xFFFF;  // wLength is 16 bits

NTSTATUS VendorTransfer(StationExtension* station, ULONG direction, UCHAR request, USHORT value,
                        USHORT index, PVOID buffer, ULONG length) {
  return StationVendorRequest(station, direction, request, value, index, length ? buffer : nullptr,
                              length);
}

// View 0 keeps its request; another view's cursor requests go to that view's cursor.
bool RemapForView(UCHAR view, UCHAR* request) {
  if (view == 0) return true;
  switch (*request) {
    case protocol::ReqCursorPosition0:
      *request = protocol::ReqCursorPosition1;
      return true;
    case protocol::ReqCursorShow0:
      *request = protocol::ReqCursorShow1;
      return true;
    case protocol::ReqCursorShape0:
      *request = protocol::ReqCursorShape1;
      return true;
    default:
      return false;
  }
}

// Copies |length| bytes out of pages the caller's other threads may rewrite meanwhile. The fence
// keeps the compiler from reading the caller's bytes again where the code uses the copy.
void CaptureFromCaller(void* to, const void* from, size_t length) {
  std::memcpy(to, from, length);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// The requests that have their own control codes, each behind a gate this path would pass by:
// the device id write, the ROM read (under RomMutex), the language save (with the panel's busy
// mark) and the chip reset (behind its version check).
bool HasOwnControlCode(UCHAR request) {
  switch (request) {
    case protocol::ReqWriteDeviceId:
    case protocol::ReqReadRom:
    case protocol::ReqSaveLanguageData:
    case protocol::ReqResetChip:
      return true;
    default:
      return false;
  }
}

// A user message's state while its IRP pends, kept in the IRP's driver context under the cancel
// spin lock: whether the pipe's request id is known yet (the dispatch routine learns it only
// when WriteAsync returns), whether a cancel came before that, and whether the pipe reported the
// request before that. The second word holds the request id, or the status of a request that
// ended early; the third the request's channel.
constexpr ULONG_PTR kMessageIdKnown = 1;
constexpr ULONG_PTR kMessageCancelAsked = 2;
constexpr ULONG_PTR kMessageEnded = 4;

ULONG_PTR MessageState(IRP* irp) {
  return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]);
}
ULONG_PTR MessageStatus(IRP* irp) {
  return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
}
ULONG MessageChannel(IRP* irp) {
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[2]));
}
void SetMessageState(IRP* irp, ULONG_PTR state, ULONG_PTR word, ULONG channel = 0) {
  irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(state);
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(word);
  irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(channel));
}

// A pending message holds no count of the station: the withdrawal enters the pipes' gate, so
// a stop destroys the pipe only once it has left. With the gate closed the stop's flush of the
// pipe ends the message instead.
void WithdrawUserMessage(StationExtension* station, ULONG channel, ULONG request_id) {
  if (!EnterPipeCall(station)) return;
  PipeOps& pipe = station->Pipes[kBulkOutPipe];
  // Only the station's own bulk-OUT pipe knows its requests by id.
  if (pipe.Object && pipe.FlushChannel == bulk_out::FlushChannel)
    bulk_out::WithdrawRequest(pipe.Object, channel, request_id);
  LeavePipeCall(station);
}

void CompleteUserMessage(IRP* irp, NTSTATUS status) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) || !routine) status = STATUS_CANCELLED;
  IoReleaseCancelSpinLock(irql);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS NsVendorRead(IRP* irp, StationExtension* station, USHORT value, USHORT index,
                      ULONG length) {
  if (ReadFlag(station->DeviceGone)) return STATUS_DEVICE_NOT_CONNECTED;
  // A longer read would go out with a truncated wLength and fill less than the caller asked.
  if (length > kMaxSetupLength) return STATUS_INVALID_PARAMETER;
  if (!length)
    return VendorTransfer(station, kDirectionIn, protocol::ReqNsRead, value, index, nullptr, 0);
  // The code's transfer type has the system lock the caller's output for reading only, and the
  // caller may have handed in a page it cannot write: the answer goes through a mapping of our
  // own, made after the pages were probed and locked for writing. A page that cannot be
  // written refuses the read before anything reaches the chip.
  MDL* mdl = IoAllocateMdl(irp->UserBuffer, length, FALSE, FALSE, nullptr);
  if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
  if (!NT_SUCCESS(status)) {
    IoFreeMdl(mdl);
    return status;
  }
  PVOID buffer =
      MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | g_StationGlobals->MmAddressMask);
  if (buffer) {
    std::memset(buffer, 0, length);
    status =
        VendorTransfer(station, kDirectionIn, protocol::ReqNsRead, value, index, buffer, length);
  } else {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  MmUnlockPages(mdl);  // drops the mapping too
  IoFreeMdl(mdl);
  return status;
}

NTSTATUS NsVendorWrite(StationExtension* station, USHORT value, USHORT index, ULONG length,
                       const void* buffer) {
  if (ReadFlag(station->DeviceGone)) return STATUS_DEVICE_NOT_CONNECTED;
  if (length > kMaxSetupLength) return STATUS_INVALID_PARAMETER;
  return VendorTransfer(station, kDirectionOut, protocol::ReqNsWrite, value, index,
                        const_cast<void*>(buffer), length);
}

NTSTATUS UserControlTransfer(IRP*, StationExtension* station, const UCHAR* record,
                             const void* buffer) {
  if (ReadFlag(station->DeviceGone)) return STATUS_DEVICE_NOT_CONNECTED;
  const UCHAR view = record[0];
  UCHAR request = record[1];
  const USHORT value = protocol::LoadLe16(record + 2);
  const USHORT index = protocol::LoadLe16(record + 4);
  const USHORT length = protocol::LoadLe16(record + 6);
  if (!RemapForView(view, &request)) return STATUS_UNSUCCESSFUL;
  if (HasOwnControlCode(request)) return STATUS_INVALID_PARAMETER;
  return VendorTransfer(station, kDirectionOut, request, value, index, const_cast<void*>(buffer),
                        length);
}

NTSTATUS SendUserMessage(IRP* irp, StationExtension* station, const void* buffer, ULONG length) {
  using protocol::BusMessageType;
  if (ReadFlag(station->DeviceGone)) return STATUS_DEVICE_NOT_CONNECTED;
  const auto* bytes = static_cast<const UCHAR*>(buffer);
  if (!bytes || length < protocol::kBusMessageHeaderSize) return STATUS_INVALID_PARAMETER;
  // The caller's pages stay writable by its other threads: the header is copied once, and only
  // that copy is checked and sent.
  protocol::BusMessageHeader header;
  CaptureFromCaller(&header, bytes, sizeof header);
  const ULONG type = header.Type;
  const ULONG total = header.TotalLength;
  if (length - protocol::kBusMessageHeaderSize < total) return STATUS_INVALID_PARAMETER;
  if (type == protocol::ToWire(BusMessageType::Audio)) return STATUS_SUCCESS;
  if (type != protocol::ToWire(BusMessageType::Display)) return STATUS_UNSUCCESSFUL;
  if (total < protocol::kFrameDescriptorSize) return STATUS_INVALID_PARAMETER;
  // The caller hands over a whole message: the slice fields are the station's to write (one
  // slice at offset 0, no more to follow), else the chip would wait for slices that never come
  // or read the payload as the next header.
  header.Slice = protocol::BusSliceFields{};
  header.Slice.SliceLength = total;

  PipeOps& pipe = station->Pipes[kBulkOutPipe];
  if (!pipe.Object || !pipe.WriteAsync) return STATUS_DEVICE_NOT_READY;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  SetMessageState(irp, 0, 0);
  IoSetCancelRoutine(irp, UserMessageCancel);
  // Cancelled before the routine was in (the caller's cancel found none to call): nothing is
  // sent, else the cancel would be lost and the IRP wait for as long as the chip holds it.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_CANCELLED;
  }
  IoReleaseCancelSpinLock(irql);
  IoMarkIrpPending(irp);
  ULONG request_id = 0;
  NTSTATUS status =
      pipe.WriteAsync(pipe.Object, &header, sizeof header, bytes + protocol::kBusMessageHeaderSize,
                      total, &request_id, UserMessageComplete, nullptr, irp);
  if (status == STATUS_PENDING) {
    // The request's id is known only now: a completion that came first left the IRP to be
    // completed here, a cancel that came first left the withdrawal to be done here.
    IoAcquireCancelSpinLock(&irql);
    const ULONG_PTR state = MessageState(irp);
    if (state & kMessageEnded) {
      const auto ended = static_cast<NTSTATUS>(MessageStatus(irp));
      IoReleaseCancelSpinLock(irql);
      CompleteUserMessage(irp, ended);
      return STATUS_PENDING;
    }
    SetMessageState(irp, kMessageIdKnown, request_id, type);
    IoReleaseCancelSpinLock(irql);
    // From here on the IRP may complete on another thread; only the id's values are used.
    if (state & kMessageCancelAsked) WithdrawUserMessage(station, type, request_id);
    return STATUS_PENDING;
  }
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  IoGetCurrentIrpStackLocation(irp)->Control &= static_cast<UCHAR>(~SL_PENDING_RETURNED);
  return status;
}

void UserMessageCancel(DEVICE_OBJECT* device, IRP* irp) {
  // The message is withdrawn from the bulk-OUT pipe: a queued one is reported at once, one on
  // the wire once its transfer has ended (the pipe no longer reads the caller's buffer then),
  // and the IRP completes in UserMessageComplete. Before its id is known the withdrawal is left
  // to the dispatch routine.
  const ULONG_PTR state = MessageState(irp);
  if (!(state & kMessageIdKnown)) {
    SetMessageState(irp, state | kMessageCancelAsked, MessageStatus(irp), MessageChannel(irp));
    IoReleaseCancelSpinLock(irp->CancelIrql);
    return;
  }
  const auto id = static_cast<ULONG>(MessageStatus(irp));
  const ULONG channel = MessageChannel(irp);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  WithdrawUserMessage(Station(device), channel, id);
}

void UserMessageComplete(PVOID, IRP* irp, ULONG, ULONG, ULONG, NTSTATUS status, ULONG) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (!(MessageState(irp) & kMessageIdKnown)) {
    // The dispatch routine has not seen the request's id yet: it completes the IRP.
    SetMessageState(irp, MessageState(irp) | kMessageEnded, static_cast<ULONG_PTR>(status),
                    MessageChannel(irp));
    IoReleaseCancelSpinLock(irql);
    return;
  }
  IoReleaseCancelSpinLock(irql);
  CompleteUserMessage(irp, status);
}

}  // namespace vorn::station
