// Start, Close and PowerEvent as the host calls them, and the stop, restart and clean-up of an
// adapter's threads, reader and views behind them.
#include "display/bringup/device_callbacks.h"

#include "display/bringup/bring_up.h"
#include "display/bringup/device_threads.h"
#include "display/cursor/cursor.h"
#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "display/device/vendor_requests.h"
#include "display/frames/device_memory.h"
#include "display/interrupt/interrupt_reader.h"
#include "display/views/host_display.h"
#include "platform/win32/handle.h"
#include "platform/win32/heap.h"

namespace vorn::display {
namespace {

void CloseIf(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

void DeviceStop(SorvikDevice* device) {
  StopInterruptReader(device);
  StopHotplug(device);
  StopViewThreads(&device->Views[0]);
  StopViewThreads(&device->Views[1]);
  StopSendThread(device);
  // A packet handed off just before the stop is dropped, never sent after the restart.
  SettleViewPacket(&device->Views[0]);
  SettleViewPacket(&device->Views[1]);
}

void DeviceRestart(SorvikDevice* device) {
  for (ViewContext& view : device->Views)
    if (view.Present) ResetCursorCache(view.Hwc, true);  // every shape is uploaded again
  StartInterruptReader(device);
  StartHotplug(device);
  StartSendThread(device);
  StartDisplay(device);
}

NTSTATUS AcquireViewsNotHeld(SorvikDevice* device) {
  for (ViewContext& view : device->Views) {
    if (!view.Present || view.hDisplayContext) continue;
    const NTSTATUS status = AcquireHostDisplay(&view);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

void DeviceCleanup(SorvikDevice* device) {
  StopInterruptReader(device);
  StopHotplug(device);
  StopSendThread(device);
  DestroyViewContext(&device->Views[0]);
  DestroyViewContext(&device->Views[1]);
  CloseIf(&device->SendThread.StopEvent);
  CloseIf(&device->MonitorStatusEvent);
  CloseIf(&device->HotplugThread.StopEvent);
  // The USB target takes its pipes, its reader and every wait lock of the device with it.
  if (device->UsbDevice)
    Wdf<WdfObjectDeleteTableIndex>(device, static_cast<WDFOBJECT>(device->UsbDevice));
  device->UsbDevice = nullptr;
  device->UsbInterface = nullptr;
  device->BulkOutput = device->InterruptPipe = device->IpBulkOutput = nullptr;
  device->DeviceLock = nullptr;
  device->AckRing.Lock = nullptr;
}

void FreeDevice(SorvikDevice* device) {
  HANDLE heap = device->hMyHeap;
  device->~SorvikDevice();
  HeapFree(heap, 0, device);
  HeapDestroy(heap);
}

NTSTATUS Start(SorvikDevice* device) {
  TracePoint(kTraceCallbacks, kTraceInfo, kTraceUnitEntry, kMsgStart);
  if (!device) return STATUS_INVALID_PARAMETER;
  // The reader runs from the open on; a stop before this Start ended it, and without it no
  // acknowledgement or monitor change of the chip would be taken until a restart.
  StartInterruptReader(device);
  // A second Start must not lay out device memory again, nor rebuild the buffers of views the
  // host holds and may be presenting to, nor acquire them again: it only starts what is not
  // running (thread starts are idempotent).
  if (device->IpMode) {
    if (!device->ViewsStarted) AcquireHostDisplay(&device->Views[0]);
    device->ViewsStarted = 1;
    return StartSendThread(device);
  }
  if (!device->ViewsStarted) {
    // A Start that failed after the host took a view had laid out every view already (the
    // views are acquired last); the host holds that view and may be using its block and
    // buffers, so a Start tried again only acquires the present views the host does not hold.
    bool held = false;
    for (const ViewContext& view : device->Views) held = held || view.hDisplayContext != 0;
    NTSTATUS status = held ? AcquireViewsNotHeld(device) : LayoutViews(device, &device->Memory);
    if (!NT_SUCCESS(status)) {
      TracePoint(kTraceCallbacks, kTraceError, kTraceUnitEntry, kMsgStartFailed,
                 {static_cast<uint32_t>(status)});
      return status;
    }
    device->ViewsStarted = 1;
  }
  StartHotplug(device);
  return StartSendThread(device);
}

NTSTATUS Close(SorvikDevice* device) {
  TracePoint(kTraceCallbacks, kTraceInfo, kTraceUnitEntry, kMsgClose);
  if (!device) return STATUS_INVALID_PARAMETER;
  device->Closing = 1;
  DeviceCleanup(device);
  FreeDevice(device);
  return STATUS_SUCCESS;
}

NTSTATUS PowerEvent(SorvikDevice* device, ULONG type) {
  TracePoint(kTraceCallbacks, kTraceInfo, kTraceUnitEntry, kMsgPowerEvent, {type});
  if (!device) return STATUS_SUCCESS;
  if (type == kPowerEventStop)
    DeviceStop(device);
  else if (type == kPowerEventRestart)
    DeviceRestart(device);
  return STATUS_SUCCESS;
}

}  // namespace vorn::display
