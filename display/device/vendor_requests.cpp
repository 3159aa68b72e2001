/*
 * Sends the chip's USB vendor control requests and, in IpMode, its bulk command packets. Both
 * transfer primitives send synchronously with a timeout and take no lock themselves, so the public
 * wrappers pass them through Locked, which holds the device wait lock around one request or a
 * whole multi-request sequence. ReadExactly turns a short but successful IN transfer into
 * STATUS_DEVICE_DATA_ERROR for reads whose every byte matters. EDID, timing-table and cursor-shape
 * transfers are split into pieces whose byte offset travels in a 16-bit setup field, so each of
 * these checks its total size against that field before sending anything.
 */
#include "display/device/vendor_requests.h"

#include <algorithm>
#include <cstring>

#include "display/device/bulk_write.h"
#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "protocol/timing.h"
#include "protocol/vendor_request.h"

namespace vorn::display {
namespace {

// Both primitives use this, so a device that never answers ends a request after kVendorTimeoutMs
// instead of blocking the caller and the lock it holds.
void InitOptions(WDF_REQUEST_SEND_OPTIONS* options) {
  WDF_REQUEST_SEND_OPTIONS_INIT(options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(options, WDF_REL_TIMEOUT_IN_MS(kVendorTimeoutMs));
}

void TraceFailure(uint8_t code, uint16_t value, uint16_t index, NTSTATUS status) {
  TracePoint(kTraceVendor, kTraceError, kTraceUnitTransfers, kMsgVendorFailed,
             {code, value, index, static_cast<uint32_t>(status)});
}

// Runs one request under the device lock; a lock not had within 5 s sends nothing.
template <class Send>
NTSTATUS Locked(SorvikDevice* device, uint8_t code, uint16_t value, uint16_t index, Send send) {
  // Compared with STATUS_SUCCESS rather than NT_SUCCESS because a timed-out wait-lock acquire
  // returns STATUS_TIMEOUT, which NT_SUCCESS counts as success although the lock is not held. Any
  // failure to acquire becomes STATUS_UNSUCCESSFUL.
  if (AcquireDeviceLock(device) != STATUS_SUCCESS) {
    TracePoint(kTraceVendor, kTraceError, kTraceUnitTransfers, kMsgLockTimeout, {code});
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = send();
  // The lock is released before tracing, so the trace call never lengthens the time other requests
  // wait.
  ReleaseDeviceLock(device);
  if (!NT_SUCCESS(status)) TraceFailure(code, value, index, status);
  return status;
}

}  // namespace

// Callers must already hold the device lock. |transferred| may be null; when given, it receives
// the byte count even on failure, 0 if nothing moved.
NTSTATUS VendorRequestIn(SorvikDevice* device, WDFUSBDEVICE target, uint8_t code, uint16_t value,
                         uint16_t index, void* buffer, uint32_t length, ULONG* transferred) {
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, code,
                                           value, index);
  WDF_MEMORY_DESCRIPTOR memory;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, length);
  WDF_REQUEST_SEND_OPTIONS options;
  InitOptions(&options);
  ULONG moved = 0;
  NTSTATUS status = Wdf<WdfUsbTargetDeviceSendControlTransferSynchronouslyTableIndex>(
      device, target, WDFREQUEST{nullptr}, &options, &setup, &memory, &moved);
  if (transferred) *transferred = moved;
  return status;
}

NTSTATUS VendorRequestOut(SorvikDevice* device, WDFUSBDEVICE target, uint8_t code, uint16_t value,
                          uint16_t index, const void* buffer, uint32_t length) {
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestHostToDevice, BmRequestToDevice, code,
                                           value, index);
  WDF_MEMORY_DESCRIPTOR memory;
  PWDF_MEMORY_DESCRIPTOR data = nullptr;
  // A null buffer or zero length sends the request with no data stage at all, as ResetBulkStream
  // and the other parameterless requests need.
  if (buffer && length > 0) {
    // The descriptor type takes a non-const pointer, hence the cast.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, const_cast<void*>(buffer), length);
    data = &memory;
  }
  WDF_REQUEST_SEND_OPTIONS options;
  InitOptions(&options);
  ULONG moved = 0;
  return Wdf<WdfUsbTargetDeviceSendControlTransferSynchronouslyTableIndex>(
      device, target, WDFREQUEST{nullptr}, &options, &setup, data, &moved);
}

// A device without a lock object fails with STATUS_INVALID_DEVICE_STATE before any wait. Otherwise
// this returns the wait-lock status, STATUS_TIMEOUT after kDeviceLockTimeoutMs.
NTSTATUS AcquireDeviceLock(SorvikDevice* device) {
  if (!device->DeviceLock) return STATUS_INVALID_DEVICE_STATE;
  LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(kDeviceLockTimeoutMs);
  return Wdf<WdfWaitLockAcquireTableIndex>(device, device->DeviceLock, &timeout);
}

void ReleaseDeviceLock(SorvikDevice* device) {
  Wdf<WdfWaitLockReleaseTableIndex>(device, device->DeviceLock);
}

namespace {

// The fixed eight-byte EDID header, compared against the start of block 0.
constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// wIndex and the IpCommandPacket length are 16-bit fields.
constexpr uint32_t kWireFieldLimit = 0x10000;
// The first piece of a shape record too long for one IpCommandPacket.
constexpr uint32_t kIpShapePiece = 0x8000;

// An IN request under the held lock that must move exactly |length| bytes.
NTSTATUS ReadExactly(SorvikDevice* device, uint8_t code, uint16_t value, uint16_t index,
                     void* buffer, uint32_t length) {
  ULONG moved = 0;
  NTSTATUS status =
      VendorRequestIn(device, device->UsbDevice, code, value, index, buffer, length, &moved);
  // A failed transfer keeps its own status. Only a successful one that moved a different count is
  // turned into a data error.
  if (NT_SUCCESS(status) && moved != length) status = STATUS_DEVICE_DATA_ERROR;
  return status;
}

NTSTATUS ReadEdidLocked(SorvikDevice* device, uint16_t view, void* buffer, uint32_t* size) {
  // Room for all eight blocks, zeroed; block n lands at byte n × 128.
  uint8_t area[kEdidAreaSize] = {};
  ULONG moved = 0;
  // For EDID the byte offset goes in wValue and the view in wIndex. Block 0 is read without
  // ReadExactly, so a short answer fails below with STATUS_UNSUCCESSFUL, the same as a bad
  // checksum.
  NTSTATUS status = VendorRequestIn(device, device->UsbDevice, protocol::ReqReadEdid, 0, view, area,
                                    kEdidBlockSize, &moved);
  if (!NT_SUCCESS(status)) return status;
  uint8_t sum = 0;
  // The checksum wraps at 8 bits: block bytes summing to 0x300 pass, 0x301 does not.
  for (uint32_t i = 0; i < kEdidBlockSize; ++i) sum = static_cast<uint8_t>(sum + area[i]);
  if (moved < kEdidBlockSize || sum != 0) return STATUS_UNSUCCESSFUL;

  uint32_t total = kEdidBlockSize;
  const uint32_t extensions = area[kEdidExtensionCountOffset];
  // Byte 126 counts the extensions. A count of 3 reads blocks 1 to 3 (wValue 128, 256, 384), and
  // any count above 7 stops at block 7, 1024 bytes in all.
  for (uint32_t block = 1; block <= extensions && block < kEdidMaxBlocks; ++block) {
    // A block that comes short would hand the caller zeros as EDID bytes.
    status =
        ReadExactly(device, protocol::ReqReadEdid, static_cast<uint16_t>(block * kEdidBlockSize),
                    view, area + block * kEdidBlockSize, kEdidBlockSize);
    if (!NT_SUCCESS(status)) return status;
    total += kEdidBlockSize;
  }
  // Without the header, the call still returns the last read's success status while neither
  // |buffer| nor |*size| changes.
  if (std::memcmp(area, kEdidHeader, sizeof kEdidHeader) == 0) {
    // A null buffer only reports the size. A smaller *size truncates the copy but still learns the
    // full total.
    if (buffer) std::memcpy(buffer, area, std::min(*size, total));
    *size = total;
  }
  return status;
}

// Any view other than 0 picks code1. The cursor wrappers reject views at or above kViewCountMax
// before calling this.
uint8_t CursorCode(uint16_t view, uint8_t code0, uint8_t code1) {
  return view == 0 ? code0 : code1;
}

// One IpCommandPacket on bulk OUT endpoint 0x04, |n| data bytes behind it in the same transfer.
NTSTATUS SendIpCommand(SorvikDevice* device, uint8_t code, uint16_t value, uint16_t index,
                       const void* data, uint32_t n) {
  // Runs without the device lock. The data length must fit the packet's 16-bit Length field, so at
  // most 65535 bytes.
  if (!device->IpBulkOutput) return STATUS_INVALID_DEVICE_STATE;
  if (n >= kWireFieldLimit) return STATUS_INVALID_PARAMETER;
  protocol::IpCommandPacket packet;
  packet.Request = code;
  packet.Value = value;
  packet.Index = index;
  packet.Length = static_cast<uint16_t>(n);
  const uint32_t total = static_cast<uint32_t>(protocol::kIpCommandPacketSize) + n;
  uint8_t head[protocol::kIpCommandPacketSize];
  // Without data, the header alone is encoded on the stack. With data, one heap buffer carries
  // header and data, so both go in a single bulk write.
  uint8_t* bytes = head;
  if (n) {
    bytes = static_cast<uint8_t*>(HeapZalloc(device, total));
    if (!bytes) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(bytes + protocol::kIpCommandPacketSize, data, n);
  }
  protocol::EncodeIpCommandPacket(packet, protocol::MutableByteSpan(bytes, total));
  NTSTATUS status = BulkWrite(device, device->IpBulkOutput, bytes, total);
  // Only the heap buffer is freed. The stack header needs nothing.
  if (bytes != head) HeapRelease(device, bytes);
  if (!NT_SUCCESS(status)) TraceFailure(code, value, index, status);
  return status;
}

// A shape record in IpCommandPackets. One that fits the packet's 16-bit length goes as one
// packet at index 0. A longer one (a 128-pixel image is 65,544 bytes with its header) goes as
// two: the first kIpShapePiece bytes at index 0, the rest at index kIpShapePiece, the index
// being the byte offset of the piece, as the wIndex of the control request the packet replaces
// carries it. A record the two pieces cannot carry is refused.
NTSTATUS SendIpShape(SorvikDevice* device, uint8_t code, uint16_t slot, const void* record,
                     uint32_t size) {
  if (size < kWireFieldLimit) return SendIpCommand(device, code, slot, 0, record, size);
  // Two pieces carry at most 0x8000 + 0xFFFF bytes. A 65,544-byte record passes, as 32,768 bytes
  // and then 32,776.
  if (size - kIpShapePiece >= kWireFieldLimit) return STATUS_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(record);
  NTSTATUS status = SendIpCommand(device, code, slot, 0, bytes, kIpShapePiece);
  if (!NT_SUCCESS(status)) return status;
  // The second piece goes only after the first succeeded.
  return SendIpCommand(device, code, slot, static_cast<uint16_t>(kIpShapePiece),
                       bytes + kIpShapePiece, size - kIpShapePiece);
}

}  // namespace

NTSTATUS ReadDeviceValue(SorvikDevice* device, uint16_t item, void* buffer, uint16_t length) {
  // The item goes in wIndex. Short answers are not checked and the byte count is dropped.
  return Locked(device, protocol::ReqReadDeviceValue, 0, item, [&] {
    return VendorRequestIn(device, device->UsbDevice, protocol::ReqReadDeviceValue, 0, item, buffer,
                           length, nullptr);
  });
}

NTSTATUS ReadCapabilityBlock(SorvikDevice* device, void* buffer, uint16_t index, uint16_t length) {
  // The null check comes before the lock, so a bad call costs no wait.
  if (!buffer) return STATUS_UNSUCCESSFUL;
  // A block that comes short would leave the views and flags behind its end read as zeros.
  return Locked(device, protocol::ReqReadCapabilities, 0, index, [&] {
    return ReadExactly(device, protocol::ReqReadCapabilities, 0, index, buffer, length);
  });
}

NTSTATUS QueryMemorySize(SorvikDevice* device, uint8_t* mib) {
  if (!mib) return STATUS_UNSUCCESSFUL;
  return Locked(device, protocol::ReqMemorySize, 0, 0,
                [&] { return ReadExactly(device, protocol::ReqMemorySize, 0, 0, mib, 1); });
}

NTSTATUS QueryMonitorStatus(SorvikDevice* device, uint16_t view, uint8_t* connected) {
  if (!connected) return STATUS_UNSUCCESSFUL;
  // No request is sent: IpMode always reports a monitor.
  if (device->IpMode) {
    *connected = 1;
    return STATUS_SUCCESS;
  }
  return Locked(device, protocol::ReqMonitorStatus, view, 0, [&] {
    // Read into a local, so |*connected| changes only when the full byte arrived.
    uint8_t answer = 0;
    NTSTATUS status = ReadExactly(device, protocol::ReqMonitorStatus, view, 0, &answer, 1);
    if (NT_SUCCESS(status)) *connected = answer;
    return status;
  });
}

NTSTATUS ResetBulkStream(SorvikDevice* device) {
  // Traced before the lock, so the attempt is logged even when the lock times out.
  TracePoint(kTraceVendor, kTraceInfo, kTraceUnitTransfers, kMsgResetBulkStream);
  return Locked(device, protocol::ReqResetBulkStream, 0, 0, [&] {
    return VendorRequestOut(device, device->UsbDevice, protocol::ReqResetBulkStream, 0, 0, nullptr,
                            0);
  });
}

NTSTATUS StartDisplay(SorvikDevice* device) {
  return Locked(device, protocol::ReqStartDisplay, 0, 0, [&] {
    return VendorRequestOut(device, device->UsbDevice, protocol::ReqStartDisplay, 0, 0, nullptr, 0);
  });
}

NTSTATUS ReadTimingTable(SorvikDevice* device, uint16_t view, uint32_t count, void* buffer,
                         uint32_t record_size) {
  if (!buffer) return STATUS_UNSUCCESSFUL;
  // A record larger than a chunk would make every request empty and the loop endless.
  if (record_size == 0 || record_size > kTimingChunkBytes) return STATUS_INVALID_PARAMETER;
  // A 64-bit product, so a large count cannot wrap below the limit.
  const uint64_t total = uint64_t{count} * record_size;
  // 65536 bytes is allowed: the last request's offset is at most total minus one record, e.g.
  // 65024 for 512-byte records, which fits wIndex.
  if (total > kWireFieldLimit) return STATUS_INVALID_PARAMETER;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Zeroed before any request, so records after a failed chunk read as zeros.
  std::memset(bytes, 0, static_cast<size_t>(total));
  if (total == 0) return STATUS_SUCCESS;
  return Locked(device, protocol::ReqReadTimings, view, 0, [&] {
    if (total <= kTimingChunkBytes)
      return ReadExactly(device, protocol::ReqReadTimings, view, 0, bytes,
                         static_cast<uint32_t>(total));
    // Only whole records per request. With 60-byte records and count 20, requests of 8, 8 and 4
    // records (480, 480 and 240 bytes) go at wIndex 0, 480 and 960.
    const uint32_t per_request = kTimingChunkBytes / record_size;
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t done = 0; done < count;) {
      const uint32_t records = std::min(per_request, count - done);
      const uint32_t offset = done * record_size;
      status = ReadExactly(device, protocol::ReqReadTimings, view, static_cast<uint16_t>(offset),
                           bytes + offset, records * record_size);
      if (!NT_SUCCESS(status)) break;
      done += records;
    }
    return status;
  });
}

NTSTATUS ReadEdidBlocks(SorvikDevice* device, uint16_t view, void* buffer, uint32_t* size) {
  // |buffer| may be null to query the size, but |size| may not.
  if (!size) return STATUS_UNSUCCESSFUL;
  return Locked(device, protocol::ReqReadEdid, 0, view,
                [&] { return ReadEdidLocked(device, view, buffer, size); });
}

NTSTATUS SetTiming(SorvikDevice* device, uint16_t view, const void* record, uint32_t length) {
  // In IpMode this succeeds before the record is even checked.
  if (device->IpMode) return STATUS_SUCCESS;
  if (!record || length != protocol::kTimingRecordSize) return STATUS_UNSUCCESSFUL;
  return Locked(device, protocol::ReqSetTiming, view, 0, [&] {
    return VendorRequestOut(device, device->UsbDevice, protocol::ReqSetTiming, view, 0, record,
                            length);
  });
}

NTSTATUS SetOutputEnable(SorvikDevice* device, uint16_t view, bool on) {
  const uint16_t value = on ? 1 : 0;
  TracePoint(kTraceOutputEnable, kTraceInfo, kTraceUnitTransfers, kMsgOutputEnable, {view, value});
  // kOutputEnableLocal is 1, which NT_SUCCESS counts as success. The trace above runs in both
  // modes.
  if (device->IpMode) return kOutputEnableLocal;
  // The view goes in wValue and on/off in wIndex.
  return Locked(device, protocol::ReqSetOutput, view, value, [&] {
    return VendorRequestOut(device, device->UsbDevice, protocol::ReqSetOutput, view, value, nullptr,
                            0);
  });
}

NTSTATUS SendGammaControl(SorvikDevice* device, uint16_t view, uint8_t mode) {
  // The view in the high byte, the mode in the low: view 1, mode 2 gives 0x0102.
  const uint16_t value = static_cast<uint16_t>((view << 8) + mode);
  return Locked(device, protocol::ReqGammaControl, value, 0, [&] {
    return VendorRequestOut(device, device->UsbDevice, protocol::ReqGammaControl, value, 0, nullptr,
                            0);
  });
}

NTSTATUS SendGammaTable(SorvikDevice* device, uint16_t view, uint16_t table, const void* bytes) {
  if (!bytes) return STATUS_UNSUCCESSFUL;
  const uint16_t value = static_cast<uint16_t>(view << 8);
  // Always sends kGammaTableSize bytes from |bytes|, with |table| in wIndex.
  return Locked(device, protocol::ReqGammaTable, value, table, [&] {
    return VendorRequestOut(device, device->UsbDevice, protocol::ReqGammaTable, value, table, bytes,
                            kGammaTableSize);
  });
}

NTSTATUS SendCursorPosition(SorvikDevice* device, uint16_t view, int32_t x, int32_t y) {
  if (view >= kViewCountMax) return STATUS_INVALID_PARAMETER;
  const uint8_t code = CursorCode(view, protocol::ReqCursorPosition0, protocol::ReqCursorPosition1);
  const uint16_t wx = protocol::CursorCoordinateToWire(x);
  const uint16_t wy = protocol::CursorCoordinateToWire(y);
  // x travels in the packet's Value and y in its Index, without the device lock.
  if (device->IpMode) return SendIpCommand(device, code, wx, wy, nullptr, 0);
  return Locked(device, code, wx, wy, [&] {
    return VendorRequestOut(device, device->UsbDevice, code, wx, wy, nullptr, 0);
  });
}

NTSTATUS SendCursorShow(SorvikDevice* device, uint16_t view, uint16_t slot, uint16_t show) {
  if (view >= kViewCountMax) return STATUS_INVALID_PARAMETER;
  const uint8_t code = CursorCode(view, protocol::ReqCursorShow0, protocol::ReqCursorShow1);
  if (device->IpMode) return SendIpCommand(device, code, slot, show, nullptr, 0);
  return Locked(device, code, slot, show, [&] {
    return VendorRequestOut(device, device->UsbDevice, code, slot, show, nullptr, 0);
  });
}

NTSTATUS SendCursorShape(SorvikDevice* device, uint16_t view, uint16_t slot, const void* record,
                         uint32_t size) {
  if (view >= kViewCountMax || !record || size == 0) return STATUS_INVALID_PARAMETER;
  const uint8_t code = CursorCode(view, protocol::ReqCursorShape0, protocol::ReqCursorShape1);
  if (device->IpMode) return SendIpShape(device, code, slot, record, size);
  uint32_t chunk = device->ControlChunkSize;
  // A device chunk size of 0 or above 512 falls back to 512.
  if (chunk == 0 || chunk > kTimingChunkBytes) chunk = kTimingChunkBytes;
  // A chunk's offset travels in wIndex. A last chunk past 16 bits (the 8 bytes beyond 64 KiB of
  // a 128-pixel image) would land on offset 0 and overwrite the header: a full chunk ending at
  // the end of the record goes instead, at an offset that fits, rewriting the bytes it overlaps
  // with their own values. A record longer than that cannot be addressed.
  if (size >= kWireFieldLimit + chunk) return STATUS_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(record);
  return Locked(device, code, slot, 0, [&] {
    NTSTATUS status = STATUS_SUCCESS;
    // The lock spans all chunks, and the loop stops at the first failure.
    for (uint32_t offset = 0; offset < size && NT_SUCCESS(status); offset += chunk) {
      uint32_t at = offset;
      uint32_t n = std::min(chunk, size - offset);
      // Only one offset can pass 16 bits, because size is below 65536 + chunk. For 65,544 bytes
      // with chunk 256, offset 65536 becomes 65288, a full 256-byte chunk, and the next offset
      // ends the loop.
      if (at >= kWireFieldLimit) {
        at = size - chunk;
        n = chunk;
      }
      status = VendorRequestOut(device, device->UsbDevice, code, slot, static_cast<uint16_t>(at),
                                bytes + at, n);
    }
    return status;
  });
}

NTSTATUS ReadIpDeviceInfo(SorvikDevice* device, void* buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  return Locked(device, protocol::ReqIpDeviceInfo, 0, 0, [&] {
    // Always asks for kIpDeviceInfoSize bytes. A shorter answer is not detected here.
    return VendorRequestIn(device, device->UsbDevice, protocol::ReqIpDeviceInfo, 0, 0, buffer,
                           kIpDeviceInfoSize, nullptr);
  });
}

NTSTATUS ReadIpDisplayInfoBytes(SorvikDevice* device, void* buffer, uint32_t length,
                                ULONG* transferred) {
  if (!buffer) return STATUS_UNSUCCESSFUL;
  // wLength is 16 bits, so lengths from 65536 up are refused before the lock.
  if (length >= kWireFieldLimit) return STATUS_INVALID_PARAMETER;
  return Locked(device, protocol::ReqIpDisplayInfo, 0, 0, [&] {
    return VendorRequestIn(device, device->UsbDevice, protocol::ReqIpDisplayInfo, 0, 0, buffer,
                           length, transferred);
  });
}

}  // namespace vorn::display
