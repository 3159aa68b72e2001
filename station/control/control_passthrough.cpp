// The requests the control interface passes through to the chip: NS vendor reads and writes,
// a user's vendor control transfer, and a user's bus message on the bulk-OUT pipe.
#include <cstring>

#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/frame_descriptor.h"
#include "protocol/vendor_request.h"
#include "station/control/control_interface.h"
#include "station/device/control_request.h"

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

}  // namespace

NTSTATUS NsVendorRead(StationExtension* station, USHORT value, USHORT index, ULONG length,
                      PVOID buffer) {
  if (ReadFlag(station->DeviceGone)) return STATUS_DEVICE_NOT_CONNECTED;
  // A longer read would go out with a truncated wLength and fill less than the caller asked.
  if (length > kMaxSetupLength) return STATUS_INVALID_PARAMETER;
  if (length) std::memset(buffer, 0, length);
  return VendorTransfer(station, kDirectionIn, protocol::ReqNsRead, value, index, buffer, length);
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
  IoSetCancelRoutine(irp, UserMessageCancel);
  IoReleaseCancelSpinLock(irql);
  IoMarkIrpPending(irp);
  ULONG request_id = 0;
  NTSTATUS status =
      pipe.WriteAsync(pipe.Object, &header, sizeof header, bytes + protocol::kBusMessageHeaderSize,
                      total, &request_id, UserMessageComplete, nullptr, irp);
  if (status == STATUS_PENDING) return STATUS_PENDING;
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  IoGetCurrentIrpStackLocation(irp)->Control &= static_cast<UCHAR>(~SL_PENDING_RETURNED);
  return status;
}

void UserMessageCancel(DEVICE_OBJECT*, IRP* irp) {
  // The pipe still reads the caller's buffer: the IRP completes when the pipe is done with it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
}

void UserMessageComplete(PVOID, IRP* irp, ULONG, ULONG, ULONG, NTSTATUS status, ULONG) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) || !routine) status = STATUS_CANCELLED;
  IoReleaseCancelSpinLock(irql);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace vorn::station
