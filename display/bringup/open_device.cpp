// OpenDevice: the USB target, its pipes by endpoint, the product string and the interrupt reader.
#include "display/bringup/bring_up.h"
#include "display/bringup/ip_mode.h"
#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "display/interrupt/interrupt_reader.h"

namespace vorn::display {
namespace {

constexpr uint8_t kEndpointBulkOut = 0x02;
// The ordinary bring-up sends on bulk OUT endpoint 0x02, while endpoint 0x04 marks an IpMode
// adapter; ClassifyPipes keys on these exact addresses, so an endpoint under any other address is
// never used.
constexpr uint8_t kEndpointIpBulkOut = 0x04;
constexpr USHORT kLanguageEnglishUs = 0x0409;
constexpr USHORT kProductChars = 64;

void Trace(uint8_t level, uint16_t number, std::initializer_list<uint32_t> args = {}) {
  TracePoint(kTraceBringUp, level, kTraceUnitBringUp, number, args);
}

// Walks every configured pipe of the interface. When an adapter has several interrupt pipes, or
// several pipes at one address, the later pipe overwrites the earlier, so the last one wins.
void ClassifyPipes(SorvikDevice* device) {
  BYTE count = Wdf<WdfUsbInterfaceGetNumConfiguredPipesTableIndex>(device, device->UsbInterface);
  for (BYTE i = 0; i < count; ++i) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe =
        Wdf<WdfUsbInterfaceGetConfiguredPipeTableIndex>(device, device->UsbInterface, i, &info);
    if (!pipe) continue;
    // With this off, the framework does not refuse a transfer whose length is not a multiple of
    // the endpoint's packet size.
    Wdf<WdfUsbTargetPipeSetNoMaximumPacketSizeCheckTableIndex>(device, pipe);
    Trace(kTraceInfo, kMsgPipe, {i, static_cast<uint32_t>(info.PipeType), info.EndpointAddress});
    if (info.PipeType == WdfUsbPipeTypeInterrupt) {
      device->InterruptPipe = pipe;
    } else if (info.PipeType == WdfUsbPipeTypeBulk &&
               Wdf<WdfUsbTargetPipeIsOutEndpointTableIndex>(device, pipe)) {
      if (info.EndpointAddress == kEndpointBulkOut) {
        device->BulkOutput = pipe;
      } else if (info.EndpointAddress == kEndpointIpBulkOut) {
        device->IpBulkOutput = pipe;
        // IpMode is set by endpoint 0x04 alone, even if 0x02 is also present, so both pipes are
        // kept but OpenDevice takes the IpMode bring-up.
        device->IpMode = 1;
      }
    }
  }
}

}  // namespace

// Sets the product string descriptor as the device's friendly name and description. An index of 0
// means the device has no product string, so nothing is asked.
void PublishProductString(SorvikDevice* device) {
  if (device->IProduct == 0) return;
  // One character more than asked for, so a string that fills the count still ends in zero.
  WCHAR text[kProductChars + 1] = {};
  // The count goes in as the characters the buffer takes and comes back as the characters written.
  USHORT count = kProductChars;
  NTSTATUS status = Wdf<WdfUsbTargetDeviceQueryStringTableIndex>(
      device, device->UsbDevice, WDFREQUEST{nullptr}, PWDF_REQUEST_SEND_OPTIONS{nullptr}, text,
      &count, device->IProduct, kLanguageEnglishUs);
  // A count above 64 cannot be a string the buffer holds, so it is refused like an empty one.
  if (!NT_SUCCESS(status) || count == 0 || count > kProductChars) return;
  // The string property needs its ending zero counted. A 10-character answer without one becomes
  // 11, using text[10], which the initializer left zero; a full 64 becomes 65, using the extra
  // slot.
  if (text[count - 1] != 0) ++count;
  Trace(kTraceInfo, kMsgProductString, {count});
  const ULONG bytes = count * sizeof(WCHAR);
  for (const DEVPROPKEY* key : {&DEVPKEY_Device_FriendlyName, &DEVPKEY_Device_DeviceDesc}) {
    WDF_DEVICE_PROPERTY_DATA property;
    WDF_DEVICE_PROPERTY_DATA_INIT(&property, key);
    Wdf<WdfDeviceAssignPropertyTableIndex>(device, device->WdfDevice, &property,
                                           DEVPROP_TYPE_STRING, bytes, static_cast<PVOID>(text));
  }
}

NTSTATUS OpenDevice(SorvikDevice* device) {
  WDF_USB_DEVICE_CREATE_CONFIG config;
  WDF_USB_DEVICE_CREATE_CONFIG_INIT(&config, USBD_CLIENT_CONTRACT_VERSION_602);
  NTSTATUS status = Wdf<WdfUsbTargetDeviceCreateWithParametersTableIndex>(
      device, device->WdfDevice, &config, PWDF_OBJECT_ATTRIBUTES{nullptr}, &device->UsbDevice);
  // A call that succeeds but gives no handle is treated as a failure with STATUS_UNSUCCESSFUL, and
  // the handle is cleared so nothing later uses it.
  if (!NT_SUCCESS(status) || !device->UsbDevice) {
    device->UsbDevice = nullptr;
    if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
    Trace(kTraceError, kMsgUsbTargetFailed, {static_cast<uint32_t>(status)});
    return status;
  }

  WDF_USB_DEVICE_INFORMATION info;
  WDF_USB_DEVICE_INFORMATION_INIT(&info);
  status = Wdf<WdfUsbTargetDeviceRetrieveInformationTableIndex>(device, device->UsbDevice, &info);
  // Failing to read the traits is only traced, and UsbTraits keeps whatever it held.
  if (NT_SUCCESS(status)) {
    device->UsbTraits = info.Traits;
    Trace(kTraceInfo, kMsgUsbInfo,
          {info.Traits, (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) ? 1u : 0u,
           (info.Traits & WDF_USB_DEVICE_TRAIT_SELF_POWERED) ? 1u : 0u});
  } else {
    Trace(kTraceError, kMsgUsbInfoFailed, {static_cast<uint32_t>(status)});
  }

  USB_DEVICE_DESCRIPTOR descriptor = {};
  Wdf<WdfUsbTargetDeviceGetDeviceDescriptorTableIndex>(device, device->UsbDevice, &descriptor);
  // ReadCapabilities later passes BcdUsb to CapabilityFormatMode, and PublishProductString below
  // needs IProduct, so both must be stored before either runs.
  device->BcdUsb = descriptor.bcdUSB;
  device->IProduct = descriptor.iProduct;
  Trace(kTraceInfo, kMsgDescriptor, {descriptor.bcdUSB, descriptor.iProduct});

  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  status = Wdf<WdfUsbTargetDeviceSelectConfigTableIndex>(device, device->UsbDevice,
                                                         PWDF_OBJECT_ATTRIBUTES{nullptr}, &params);
  if (!NT_SUCCESS(status)) {
    Trace(kTraceError, kMsgSelectConfigFailed, {static_cast<uint32_t>(status)});
    return status;
  }

  device->UsbInterface =
      Wdf<WdfUsbTargetDeviceGetInterfaceTableIndex>(device, device->UsbDevice, UCHAR{0});
  // Without an interface no pipe is classified and IpMode is not set here, yet the bring-up
  // continues.
  if (device->UsbInterface)
    ClassifyPipes(device);
  else
    Trace(kTraceError, kMsgNoInterface);

  PublishProductString(device);

  // The IpMode bring-up replaces InitDevice entirely and is chosen only by the pipe found at
  // endpoint 0x04.
  status = device->IpMode ? InitDeviceIpMode(device) : InitDevice(device);
  if (!NT_SUCCESS(status)) {
    Trace(kTraceError, kMsgInitFailed, {static_cast<uint32_t>(status)});
    return status;
  }
  // The interrupt reader is configured only after a bring-up succeeds, and its status becomes
  // OpenDevice's result.
  return ConfigInterruptReader(device);
}

}  // namespace vorn::display
