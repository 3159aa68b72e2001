/*
 * Asks the USB stack for its USBDI version and highest supported USB version, returning both.
 */
#include "station/driver/usb_stack.h"

#include "platform/kernel/usb.h"

namespace vorn::station {

UsbStackVersion QueryUsbStackVersion() {
  // Zeroed first, so any field the call leaves unset reads as 0.
  USBD_VERSION_INFORMATION info{};
  USBD_GetUSBDIVersion(&info);
  return {info.USBDI_Version, info.Supported_USB_Version};
}

}  // namespace vorn::station
