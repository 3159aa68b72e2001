// InitDevice: settings, device values, capability block, events, views and device memory.
#include "display/bringup/bring_up.h"
#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "display/device/vendor_requests.h"
#include "display/frames/device_memory.h"
#include "display/views/gamma.h"
#include "jpeg/primitives/frame/cpu.h"
#include "platform/win32/synch.h"
#include "protocol/vendor_request.h"

namespace vorn::display {
namespace {

// A fixed pause before the capability block is read; it blocks the opening thread for two seconds
// on every open.
constexpr uint32_t kCapabilityPauseMs = 2000;
// Only the trace below sees the image code version; 85 is what it shows unless ReadDeviceValue
// fills it.
constexpr uint32_t kDefaultImageCodeVersion = 85;
constexpr uint32_t kCursorSlotBaseView1 = 5;

void TraceCreateFailed(uint32_t what, NTSTATUS status) {
  TracePoint(kTraceHost, kTraceError, kTraceUnitBringUp, kMsgCreateFailed,
             {what, static_cast<uint32_t>(status)});
}

HANDLE AutoResetEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

}  // namespace

// Each early return leaves what was already built to DeviceCleanup, which is safe on a partly
// opened device.
NTSTATUS InitDevice(SorvikDevice* device) {
  // The processor build of every converter and JPEG primitive, chosen again at each open; a
  // second adapter opening while the first one encodes stores the same slot.
  jpeg::prim::InitPrimitives();
  // Registry settings come first, so the cursor slot split below uses CursorSlotTotal as the
  // registry and defaults left it, before the capability block can change it.
  ReadRegistrySettings(device);

  NTSTATUS status = CreateWaitLock(device, &device->DeviceLock);
  if (!NT_SUCCESS(status)) {
    TraceCreateFailed(kCreateDeviceLock, status);
    return status;
  }

  uint32_t image_code = kDefaultImageCodeVersion;
  ReadDeviceValue(device, protocol::DeviceValueImageCodeVersion, &image_code, sizeof image_code);
  ReadDeviceValue(device, protocol::DeviceValueHwPlatform, &device->HwPlatform,
                  sizeof device->HwPlatform);
  ReadDeviceValue(device, protocol::DeviceValueVendorCmdVersion, &device->VendorCmdVersion,
                  sizeof device->VendorCmdVersion);
  TracePoint(kTraceBringUp, kTraceInfo, kTraceUnitBringUp, kMsgDeviceValues,
             {image_code, device->HwPlatform, device->VendorCmdVersion});

  // The slots are split evenly between the two views, with at least one each: a total of 10 gives
  // 5 per view, and a total of 1 gives 0, raised to 1. View 1's slots start at index 5.
  uint32_t slots = device->CursorSlotTotal / 2;
  if (slots < 1) slots = 1;
  for (uint16_t i = 0; i < kViewCountMax; ++i) {
    status =
        CreateViewContext(device, &device->Views[i], i, slots, i == 0 ? 0 : kCursorSlotBaseView1);
    if (!NT_SUCCESS(status)) {
      TraceCreateFailed(kCreateViewContext, status);
      return status;
    }
  }

  Sleep(kCapabilityPauseMs);

  status = ReadCapabilities(device);
  if (!NT_SUCCESS(status)) {
    TracePoint(kTraceHost, kTraceError, kTraceUnitBringUp, kMsgCapabilityFailed,
               {static_cast<uint32_t>(status)});
    // Any failure of ReadCapabilities becomes STATUS_UNSUCCESSFUL; its own status survives only in
    // the trace.
    return STATUS_UNSUCCESSFUL;
  }
  TracePoint(kTraceBringUp, kTraceInfo, kTraceUnitBringUp, kMsgSettings,
             {device->JpegQuality, device->FlipMode, device->FormatMode, device->DetectMonitor});

  if (!NT_SUCCESS(LayoutDeviceMemory(device))) return STATUS_UNSUCCESSFUL;

  // All three are auto-reset events. If one fails, those already created stay set, and CloseIf in
  // DeviceCleanup closes them.
  device->SendThread.StopEvent = AutoResetEvent();
  device->MonitorStatusEvent = AutoResetEvent();
  device->HotplugThread.StopEvent = AutoResetEvent();
  if (!device->SendThread.StopEvent || !device->MonitorStatusEvent ||
      !device->HotplugThread.StopEvent) {
    TraceCreateFailed(kCreateEvent, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }

  ResetGamma(&device->Views[0]);
  ResetGamma(&device->Views[1]);
  // The display is started only after the layout, the events and the gamma tables are in place.
  StartDisplay(device);
  return STATUS_SUCCESS;
}

}  // namespace vorn::display
