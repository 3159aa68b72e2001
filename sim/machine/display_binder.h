// The display host's upper driver on a station: the PnP manager binds it to the station's
// display child by the child's hardware id, and it hands the host the child's USB device (the
// host opens its plug-in on that device). When the child goes (stopped for good, removed,
// pulled) the host is told first and must let go of the device before the call returns.
// Kept apart from the kernel's declarations, like the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/usb/usb_device.h"

namespace vorn::sim {

// The display child's hardware id (the function the chip reports for it).
inline constexpr uint16_t kDisplayChildVendor = 0x1D5C;
inline constexpr uint16_t kDisplayChildProduct = 0x2000;

class DisplayBinder {
 public:
  // Loads the upper driver and registers it for the display child's id.
  DisplayBinder();
  // Unregisters and unloads it (the child must be gone).
  ~DisplayBinder();
  DisplayBinder(const DisplayBinder&) = delete;
  DisplayBinder& operator=(const DisplayBinder&) = delete;

  bool loaded() const;
  // Called on the PnP manager's thread when the child is about to go: the host must be done
  // with the device (its adapter closed and dropped) when this returns.
  void OnLeaving(std::function<void()> leaving);
  // The child's USB device, null before it was handed over and after it went.
  usb::UsbDevice* Device() const;
  // How often a device was handed over, and how often one went.
  int Arrivals() const;
  int Leavings() const;
  // Waits up to |seconds| of real time until a device is held that was the |arrival|-th
  // handed over (0: any); true once it is.
  bool WaitHanded(int arrival = 0, int seconds = 30) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::sim
