#include "sim/road/station_road.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/kernel/violations.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/upper/child_usb_device.h"
#include "platform/usb/bus/usb_bus.h"
#include "station/driver/driver_entry.h"

namespace vorn::sim {

namespace {
// The station's service name: its Parameters key is written under it, and LoadDriver gets it.
constexpr char16_t kService[] = u"hollin";
constexpr char16_t kUpperService[] = u"vornhostupper";
constexpr int kWaitSeconds = 30;

// For example, vendor 0x1234 and product 0xAB give "USB\VID_1234&PID_00AB". Widening char by char
// works because snprintf wrote only ASCII.
WString HardwareId(uint16_t vendor, uint16_t product) {
  char text[32];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendor, product);
  WString out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// The station driver's entry as its own module exports it. A program may also hold the
// display plug-in's objects, whose framework entry has the same name and would take the
// place of the station's in a plain reference; the loader's view of the station's module
// finds the right one.
PDRIVER_INITIALIZE StationEntry() {
  // Finds the file of the module holding StationUnload; when any step fails, the plain reference
  // to DriverEntry is used instead.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&station::StationUnload), &info) || !info.dli_fname)
    return &DriverEntry;
  // RTLD_NOLOAD yields a handle only to a module already loaded, never loading a second copy.
  void* module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!module) return &DriverEntry;
  void* entry = dlsym(module, "DriverEntry");
  dlclose(module);  // still loaded: the program links it
  return entry ? reinterpret_cast<PDRIVER_INITIALIZE>(entry) : &DriverEntry;
}

// Polls every millisecond for at most kWaitSeconds. The condition is checked once more after the
// deadline, so one that became true during the last sleep still counts.
template <class F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// The lock guards child, leaving, problems and leftovers, which the upper driver's callbacks and
// the violation handler write from other threads.
struct StationRoad::Impl {
  chip::Chip* chip = nullptr;
  DRIVER_OBJECT* driver = nullptr;
  std::unique_ptr<usb::ChildUsbDriver> upper;
  std::unique_ptr<usb::UsbBus> bus;
  kernel::pnp::DevNode* node = nullptr;
  bool removed = false;

  mutable std::mutex lock;
  usb::ChildUsbDevice* child = nullptr;
  std::function<void()> leaving;
  std::vector<std::string> problems;
  std::vector<std::string> leftovers;
};

StationRoad::StationRoad() : impl_(std::make_unique<Impl>()) {}

StationRoad::~StationRoad() { Remove(); }

bool StationRoad::Start(chip::Chip& chip, std::string* error) {
  auto fail = [&](std::string what) {
    if (error) *error = std::move(what);
    return false;
  };
  // The chip stays set after a failed Start, so a second Start fails too.
  if (impl_->chip) return fail("the station road was already started");
  impl_->chip = &chip;
  chip.UseStationBulkOut(true);
  chip.functions().SetFunction(0, kDisplayChildVendor, kDisplayChildProduct, u"Display");

  kernel::registry::Reset();
  kernel::SetOsVersion(10, 0, 19045);
  Impl* impl = impl_.get();
  // Every kernel violation is appended, prefixed with "kernel: ", until Remove clears the handler.
  kernel::SetViolationHandler([impl](const std::string& v) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->problems.push_back("kernel: " + v);
  });
  // Child devices on, as an installer sets it before the driver loads.
  const ULONG support = 1;
  kernel::registry::SetValue(WString(kernel::registry::kServicesPath) + u"\\" + kService + u"\\Parameters",
                             u"SupportPDOs", REG_DWORD, &support, sizeof support);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The message shows STATUS_UNSUCCESSFUL unless LoadDriver writes another status.
  impl_->driver = kernel::LoadDriver(kService, StationEntry(), &status);
  if (!impl_->driver) return fail("the station driver did not load (" + Hex(static_cast<uint32_t>(status)) + ")");
  // PnP matches the attached chip to the station driver by this hardware ID.
  kernel::pnp::RegisterDriver(HardwareId(chip.profile().vendor_id, chip.profile().product_id), impl_->driver);

  // The upper driver matches the display child's hardware ID. Its first callback stores the child
  // when it arrives; its second runs when the child leaves.
  impl_->upper = std::make_unique<usb::ChildUsbDriver>(
      kUpperService, HardwareId(kDisplayChildVendor, kDisplayChildProduct),
      [impl](usb::ChildUsbDevice* d) {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->child = d;
      },
      [impl](usb::ChildUsbDevice*) {
        std::function<void()> leaving;
        {
          std::lock_guard<std::mutex> guard(impl->lock);
          leaving = impl->leaving;
        }
        // The host lets go of the device before it is deleted.
        if (leaving) leaving();
        // The child is cleared only after the host's callback returns, so Device still returns it
        // while the host lets go.
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->child = nullptr;
      });
  if (!impl_->upper->driver()) return fail("the host's upper driver did not load");

  impl_->bus = std::make_unique<usb::UsbBus>();
  DEVICE_OBJECT* pdo = impl_->bus->Attach(chip);
  if (!pdo) return fail("the adapter did not attach to the bus");
  // PnP is waited on before the new PDO's node is looked up; Remove later removes that node.
  kernel::pnp::WaitIdle();
  impl_->node = kernel::pnp::FindNode(pdo);
  if (!WaitFor([impl] {
        std::lock_guard<std::mutex> guard(impl->lock);
        return impl->child != nullptr;
      }))
    return fail("the station handed over no display child");
  return true;
}

usb::UsbDevice* StationRoad::Device() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Null before the child arrived, after it left, and after Remove.
  return impl_->child;
}

void StationRoad::OnLeaving(std::function<void()> leaving) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->leaving = std::move(leaving);
}

bool StationRoad::Remove() {
  Impl& r = *impl_;
  // An unstarted road has no leftovers and returns true; a repeated call returns the first call's
  // result.
  if (!r.chip || r.removed) return r.leftovers.empty();
  r.removed = true;
  // With no node (Start failed before the attach), the bus and drivers are still torn down below.
  if (r.node) {
    const NTSTATUS status = kernel::pnp::Remove(r.node);
    if (!NT_SUCCESS(status)) {
      std::lock_guard<std::mutex> guard(r.lock);
      r.problems.push_back("the station's removal failed: " + Hex(static_cast<uint32_t>(status)));
    }
    kernel::pnp::WaitIdle();
  }
  // The bus goes first, and PnP and the work queue are waited on, before the upper driver and
  // station driver are dropped. The leftover scan below therefore runs once none of them has work
  // pending.
  r.bus.reset();
  kernel::pnp::WaitIdle();
  kernel::WaitWorkIdle();
  r.upper.reset();
  if (r.driver) {
    kernel::pnp::UnregisterDriver(r.driver);
    kernel::UnloadDriver(r.driver);
    r.driver = nullptr;
  }
  std::vector<std::string> left;
  // Each IRP still inside a driver gives one entry, and each pool tag with blocks outstanding
  // gives one entry with its block and byte counts.
  for (const kernel::irp::Info& i : kernel::irp::InDriver())
    left.push_back("an IRP (major " + std::to_string(i.major) + ", minor " + std::to_string(i.minor) +
                   ") still in a driver");
  for (const auto& [tag, count] : kernel::pool::AllOutstanding())
    left.push_back("pool tag \"" + kernel::pool::TagName(tag) + "\": " + std::to_string(count.blocks) +
                   " blocks, " + std::to_string(count.bytes) + " bytes");
  // Cleared so later violations no longer write into this road's Impl.
  kernel::SetViolationHandler(nullptr);
  std::lock_guard<std::mutex> guard(r.lock);
  // Cleared here as well, in case the leaving callback never ran.
  r.child = nullptr;
  r.leftovers = std::move(left);
  return r.leftovers.empty();
}

std::vector<std::string> StationRoad::Leftovers() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->leftovers;
}

std::vector<std::string> StationRoad::Problems() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // The kept problems are copied under the lock; the chip's violations are appended after it
    // with an "adapter: " prefix.
    out = impl_->problems;
  }
  if (impl_->chip)
    for (const std::string& v : impl_->chip->violations().Messages()) out.push_back("adapter: " + v);
  return out;
}

}  // namespace vorn::sim
