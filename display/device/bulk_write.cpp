/*
 * Writes a buffer to a USB bulk OUT pipe as synchronous framework requests, one per chunk, and
 * resets a pipe on demand. BulkWrite splits the buffer and stops at the first chunk that fails.
 * When that failure is a timeout, it also calls ResetBulkStream. WriteChunk builds, sends and
 * deletes the request for each piece, tracing any failure with the chunk's number, length and
 * status. In IpMode the whole buffer goes as one request, even when it is empty.
 */
#include "display/device/bulk_write.h"

#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "display/device/vendor_requests.h"

namespace vorn::display {
namespace {

void TraceFailed(uint32_t chunk, uint32_t length, NTSTATUS status) {
  TracePoint(kTraceUsb, kTraceError, kTraceUnitTransfers, kMsgBulkFailed,
             {chunk, length, static_cast<uint32_t>(status)});
}

// One chunk as one request; returns the request's final status.
NTSTATUS WriteChunk(SorvikDevice* device, WDFUSBPIPE pipe, const uint8_t* data, uint32_t length,
                    uint32_t chunk) {
  WDF_OBJECT_ATTRIBUTES request_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&request_attributes);
  request_attributes.ParentObject = device->UsbDevice;
  WDFREQUEST request = nullptr;
  NTSTATUS status = Wdf<WdfRequestCreateTableIndex>(device, &request_attributes,
                                                    WdfUsbTargetPipeAsIoTarget(pipe), &request);
  // A success with no request handle is reported as insufficient resources, so a success status
  // always comes with a request.
  if (!NT_SUCCESS(status) || !request) {
    if (NT_SUCCESS(status)) status = STATUS_INSUFFICIENT_RESOURCES;
    TraceFailed(chunk, length, status);
    return status;
  }

  WDF_OBJECT_ATTRIBUTES memory_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&memory_attributes);
  // Parenting the memory to the request ties its lifetime to the request, though it is still
  // deleted explicitly before the request below.
  memory_attributes.ParentObject = request;
  WDFMEMORY memory = nullptr;
  status = Wdf<WdfMemoryCreatePreallocatedTableIndex>(
      device, &memory_attributes, static_cast<PVOID>(const_cast<uint8_t*>(data)), size_t{length},
      &memory);
  if (NT_SUCCESS(status) && !memory) status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status))
    status = Wdf<WdfUsbTargetPipeFormatRequestForWriteTableIndex>(device, pipe, request, memory,
                                                                  PWDFMEMORY_OFFSET{nullptr});
  if (NT_SUCCESS(status)) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // The synchronous send returns once the write completes or kBulkTimeoutMs passes.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(kBulkTimeoutMs));
    Wdf<WdfRequestSendTableIndex>(device, request, WdfUsbTargetPipeAsIoTarget(pipe), &options);
    // Sent or not, the request's status says how it ended.
    status = Wdf<WdfRequestGetStatusTableIndex>(device, request);
  }
  if (!NT_SUCCESS(status)) TraceFailed(chunk, length, status);
  if (memory) Wdf<WdfObjectDeleteTableIndex>(device, static_cast<WDFOBJECT>(memory));
  // Every path that created the request deletes it here, whatever the status.
  Wdf<WdfObjectDeleteTableIndex>(device, static_cast<WDFOBJECT>(request));
  return status;
}

}  // namespace

NTSTATUS BulkWrite(SorvikDevice* device, WDFUSBPIPE pipe, const void* buffer, uint32_t length) {
  // An empty write is a no-op except in IpMode, where one zero-length request still goes out.
  if (length == 0 && !device->IpMode) return STATUS_SUCCESS;
  if (!pipe || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  const uint32_t chunk_size = device->IpMode ? length : kBulkChunkSize;
  // This is ceiling division: a length of 2 * kBulkChunkSize + 100 gives 3 chunks.
  const uint32_t chunks = device->IpMode ? 1 : (length + kBulkChunkSize - 1) / kBulkChunkSize;
  const auto* data = static_cast<const uint8_t*>(buffer);
  NTSTATUS status = STATUS_SUCCESS;
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint32_t offset = i * chunk_size;
    // The last chunk takes the remainder; in the example above its length is 100.
    const uint32_t n = length - offset < chunk_size ? length - offset : chunk_size;
    status = WriteChunk(device, pipe, data + offset, n, i);
    if (!NT_SUCCESS(status)) {
      // Only a timeout resets the bulk stream; any other failure is returned as it is.
      if (status == STATUS_IO_TIMEOUT) ResetBulkStream(device);
      return status;
    }
  }
  return status;
}

NTSTATUS ResetPipe(SorvikDevice* device, WDFUSBPIPE pipe) {
  // A device without the pipe has nothing to reset; a missing handle must never reach the
  // framework.
  if (!pipe) return STATUS_INVALID_PARAMETER;
  // The reset is synchronous and uses no request and default send options; its status is traced
  // whether it succeeded or not.
  NTSTATUS status = Wdf<WdfUsbTargetPipeResetSynchronouslyTableIndex>(
      device, pipe, WDFREQUEST{nullptr}, PWDF_REQUEST_SEND_OPTIONS{nullptr});
  TracePoint(kTraceEntry, kTraceInfo, kTraceUnitTransfers, kMsgPipeReset,
             {static_cast<uint32_t>(status)});
  return status;
}

}  // namespace vorn::display
