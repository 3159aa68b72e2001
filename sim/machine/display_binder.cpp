/*
 * Registers a child USB driver under the upper service name for the display child's hardware id
 * and keeps, under one mutex, the child it was last handed plus counts of arrivals and departures.
 * On departure the host's leaving hook runs before the child is cleared, and waiters poll those
 * fields in real time.
 */
#include "sim/machine/display_binder.h"

#include <mutex>

#include "platform/usb/upper/child_usb_device.h"
#include "sim/machine/station_machine.h"
#include "sim/machine/wait.h"

namespace vorn::sim {

namespace {
constexpr char16_t kUpperService[] = u"vornhostupper";
}

struct DisplayBinder::Impl {
  std::unique_ptr<usb::ChildUsbDriver> driver;
  mutable std::mutex lock;
  usb::ChildUsbDevice* child = nullptr;
  int arrivals = 0, leavings = 0;
  std::function<void()> leaving;
};

DisplayBinder::DisplayBinder() : impl_(std::make_unique<Impl>()) {
  // The callbacks capture the heap-held Impl rather than the binder, so the pointer they hold does
  // not depend on where the binder object lives.
  Impl* impl = impl_.get();
  impl_->driver = std::make_unique<usb::ChildUsbDriver>(
      kUpperService, HardwareIdOf(kDisplayChildVendor, kDisplayChildProduct),
      [impl](usb::ChildUsbDevice* d) {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->child = d;
        ++impl->arrivals;
      },
      [impl](usb::ChildUsbDevice*) {
        // The hook is copied under the lock and called outside it, so a hook that calls Device,
        // OnLeaving or the counters does not deadlock on the non-recursive mutex.
        std::function<void()> leaving;
        {
          std::lock_guard<std::mutex> guard(impl->lock);
          leaving = impl->leaving;
        }
        // The host lets go of the device before it is deleted.
        if (leaving) leaving();
        // The child is cleared only after the hook returns, so Device() still yields the device
        // while the host is letting go of it.
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->child = nullptr;
        ++impl->leavings;
      });
}

DisplayBinder::~DisplayBinder() = default;

bool DisplayBinder::loaded() const { return impl_->driver->driver() != nullptr; }

void DisplayBinder::OnLeaving(std::function<void()> leaving) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->leaving = std::move(leaving);
}

usb::UsbDevice* DisplayBinder::Device() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->child;
}

int DisplayBinder::Arrivals() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->arrivals;
}

int DisplayBinder::Leavings() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->leavings;
}

bool DisplayBinder::WaitHanded(int arrival, int seconds) const {
  return WaitReal(
      [&] {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // With arrival 0 any held child satisfies the wait; otherwise the count must match
        // exactly, so WaitHanded(2) after a replug stays false if a third arrival already
        // happened.
        return impl_->child != nullptr && (arrival == 0 || impl_->arrivals == arrival);
      },
      seconds);
}

}  // namespace vorn::sim
