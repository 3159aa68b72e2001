#include "sim/machine/station_machine.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/kernel/violations.h"
#include "platform/kernel/wdm.h"
#include "platform/nt/clock.h"
#include "platform/usb/bus/usb_bus.h"
#include "protocol/guids.h"
#include "sim/machine/wait.h"
#include "station/driver/driver_entry.h"

namespace vorn::sim {

namespace pnp = kernel::pnp;

namespace {

// Only ASCII letters change case; every other character passes through as it is.
std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

// The station driver's entry as its own module exports it. A program may also hold the
// display plug-in's objects, whose framework entry has the same name and would take the
// place of the station's in a plain reference; the loader's view of the station's module
// finds the right one.
PDRIVER_INITIALIZE OwnEntry() {
  Dl_info info{};
  // dladdr on a function of the station finds the file of the module it lives in; if that fails,
  // the plain reference is used.
  if (!dladdr(reinterpret_cast<void*>(&station::StationUnload), &info) || !info.dli_fname)
    return &DriverEntry;
  // RTLD_NOLOAD opens only a module that is already loaded, so this finds a handle and loads
  // nothing.
  void* module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!module) return &DriverEntry;
  void* entry = dlsym(module, "DriverEntry");
  dlclose(module);  // still loaded: the program links it
  return entry ? reinterpret_cast<PDRIVER_INITIALIZE>(entry) : &DriverEntry;
}

}  // namespace

WString StationParametersPath() {
  // The services path, then hollin, then Parameters, joined by backslashes.
  return WString(kernel::registry::kServicesPath) + u"\\" + kStationService + u"\\Parameters";
}

WString HardwareIdOf(uint16_t vendor, uint16_t product) {
  char text[32];
  // %04X pads to four upper-case hex digits: vendor 0x3A5C and product 0x0101 give
  // USB\VID_3A5C&PID_0101.
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendor, product);
  WString out;
  // The text is ASCII, so widening each char gives the UTF-16 id.
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

struct StationMachine::Impl {
  struct Device {
    usb::UsbDevice* device = nullptr;
    chip::Chip* chip = nullptr;  // when the device is a chip model
    DEVICE_OBJECT* pdo = nullptr;
    // pdo is kept after the device leaves; attached says whether it is still on the bus.
    bool attached = false;
  };

  MachineOptions o;
  // Holds a clock speed only when the options ask for one.
  std::optional<clock::ScopedSpeed> speed;
  DRIVER_OBJECT* driver = nullptr;
  std::unique_ptr<usb::UsbBus> bus;
  std::vector<Device> devices;
  // shared_ptr<void> built from a unique_ptr<T> keeps T's deleter, so each upper driver is
  // destroyed as its own type.
  std::vector<std::shared_ptr<void>> uppers;
  bool shut_down = false;

  // Guards problems and leftovers, which the violation handler and the accessors share.
  mutable std::mutex lock;
  std::vector<std::string> problems;
  std::vector<std::string> leftovers;
};

StationMachine::StationMachine(MachineOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.o = std::move(options);
  if (m.o.speed > 0) m.speed.emplace(m.o.speed);
  if (m.o.fresh_registry) {
    kernel::registry::Reset();
    // The registry is emptied before the parameters callback runs, so the values it writes
    // survive.
    kernel::SetOsVersion(10, 0, 19045);
  }
  if (m.o.collect_violations) {
    Impl* impl = impl_.get();
    // The handler captures Impl rather than the machine; the destructor clears the handler after
    // Shutdown.
    kernel::SetViolationHandler([impl](const std::string& v) {
      std::lock_guard<std::mutex> guard(impl->lock);
      impl->problems.push_back("kernel: " + v);
    });
  }
  if (m.o.parameters) m.o.parameters();
}

StationMachine::~StationMachine() {
  Shutdown();
  if (impl_->o.collect_violations) kernel::SetViolationHandler(nullptr);
}

NTSTATUS StationMachine::Load(StationEntry entry) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // A null entry loads the station's own entry as OwnEntry finds it.
  impl_->driver = kernel::LoadDriver(kStationService, entry ? entry : OwnEntry(), &status);
  // A null driver with a success status becomes STATUS_UNSUCCESSFUL, so the status alone tells
  // whether the load failed.
  if (!impl_->driver && NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
  return status;
}

DRIVER_OBJECT* StationMachine::driver() const { return impl_->driver; }

void StationMachine::Bind(WStringView hardware_id) {
  // Without a loaded driver there is nothing to bind, and the call does nothing.
  if (!impl_->driver) return;
  pnp::RegisterDriver(hardware_id, impl_->driver);
}

void StationMachine::Unload() {
  Impl& m = *impl_;
  if (!m.driver) return;
  // Every id it is registered for, the machine's or one its caller added.
  pnp::UnregisterDriver(m.driver);
  kernel::UnloadDriver(m.driver);
  m.driver = nullptr;
}

void StationMachine::KeepUpper(std::shared_ptr<void> upper) {
  impl_->uppers.push_back(std::move(upper));
}

usb::UsbBus& StationMachine::bus() {
  if (!impl_->bus) impl_->bus = std::make_unique<usb::UsbBus>(impl_->o.bus);
  return *impl_->bus;
}

std::unique_ptr<usb::UsbBus>& StationMachine::bus_slot() { return impl_->bus; }

int StationMachine::Attach(usb::UsbDevice& device, WString instance) {
  Impl::Device d;
  d.device = &device;
  // Null for a device that is not a chip model; Pull and Problems then skip it.
  d.chip = dynamic_cast<chip::Chip*>(&device);
  usb::AttachOptions options;
  options.instance_id = std::move(instance);
  d.pdo = bus().Attach(device, options);
  d.attached = d.pdo != nullptr;
  pnp::WaitIdle();
  // The device is recorded even when the bus made no PDO, so numbers follow the order of calls:
  // the second Attach returns 1.
  impl_->devices.push_back(d);
  return static_cast<int>(impl_->devices.size() - 1);
}

int StationMachine::Attach(chip::Chip& chip, WString instance) {
  return Attach(static_cast<usb::UsbDevice&>(chip), std::move(instance));
}

DEVICE_OBJECT* StationMachine::Pdo(int n) const {
  if (n < 0 || static_cast<size_t>(n) >= impl_->devices.size()) return nullptr;
  return impl_->devices[n].pdo;
}

kernel::pnp::DevNode* StationMachine::Node(int n) const {
  if (n < 0 || static_cast<size_t>(n) >= impl_->devices.size()) return nullptr;
  const Impl::Device& d = impl_->devices[n];
  // Null after Detach, Pull or RemoveBus.
  return d.attached && impl_->bus ? pnp::FindNode(d.pdo) : nullptr;
}

void StationMachine::Detach(int n) {
  if (n < 0 || static_cast<size_t>(n) >= impl_->devices.size()) return;
  Impl::Device& d = impl_->devices[n];
  if (!d.attached || !impl_->bus) return;
  impl_->bus->Detach(*d.device);
  d.attached = false;
  pnp::WaitIdle();
}

void StationMachine::Pull(int n) {
  if (n < 0 || static_cast<size_t>(n) >= impl_->devices.size()) return;
  Impl::Device& d = impl_->devices[n];
  if (d.chip) d.chip->Unplug();
  Detach(n);
}

NTSTATUS StationMachine::Remove(int n) {
  pnp::DevNode* node = Node(n);
  // STATUS_NO_SUCH_DEVICE for a bad number or a device no longer on the bus.
  if (!node) return STATUS_NO_SUCH_DEVICE;
  const NTSTATUS status = pnp::Remove(node);
  pnp::WaitIdle();
  return status;
}

void StationMachine::RemoveBus() {
  // Destroying the bus takes every device off it; the flags are cleared so that Node and Detach
  // treat them as gone, and Settle waits for what the removal queued.
  impl_->bus.reset();
  for (Impl::Device& d : impl_->devices) d.attached = false;
  Settle();
}

bool StationMachine::Wait(const std::function<bool()>& done) const {
  return WaitReal(done, impl_->o.wait_seconds);
}

void StationMachine::Settle() {
  pnp::WaitIdle();
  kernel::WaitWorkIdle();
}

std::u16string StationMachine::InterfacePath(int n) const {
  // The link names the device by its id and instance: match it by the PDO's own.
  pnp::DevNode* node = Node(n);
  if (!node) return {};
  const pnp::NodeInfo info = pnp::Info(node);
  // Device id USB\VID_3A5C&PID_0101 with instance 1 becomes USB#VID_3A5C&PID_0101#1; the trailing
  // # added below keeps instance 1 from matching 12.
  std::u16string device = Upper(info.device_id + u"\\" + info.instance_id);
  for (char16_t& c : device)
    if (c == u'\\') c = u'#';
  for (const WString& link : kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid)) {
    std::u16string path = link;
    // "\??\" as the kernel names it, "\\?\" as an application does.
    if (path.size() > 4 && path.compare(0, 4, u"\\??\\") == 0) path[1] = u'\\';
    if (Upper(path).find(device + u"#") != std::u16string::npos) return path;
  }
  return {};
}

void StationMachine::Shutdown() {
  Impl& m = *impl_;
  // The flag is set first, so a later call, such as the destructor's after an explicit Shutdown,
  // returns at once.
  if (m.shut_down) return;
  m.shut_down = true;
  RemoveBus();
  // The station's children went with the bus: the drivers bound to them may go now.
  while (!m.uppers.empty()) m.uppers.pop_back();
  Unload();
  std::vector<std::string> left = LeftBehind();
  std::lock_guard<std::mutex> guard(m.lock);
  m.leftovers = std::move(left);
}

std::vector<std::string> StationMachine::Leftovers() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->leftovers;
}

std::vector<std::string> StationMachine::LeftBehind() {
  std::vector<std::string> left;
  // Each IRP still in a driver and each outstanding pool tag becomes one line of the report.
  for (const kernel::irp::Info& i : kernel::irp::InDriver())
    left.push_back("an IRP (major " + std::to_string(i.major) + ", minor " +
                   std::to_string(i.minor) + ") still in a driver");
  for (const auto& [tag, count] : kernel::pool::AllOutstanding())
    left.push_back("pool tag \"" + kernel::pool::TagName(tag) +
                   "\": " + std::to_string(count.blocks) + " blocks, " +
                   std::to_string(count.bytes) + " bytes");
  return left;
}

std::vector<std::string> StationMachine::KernelProblems() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->problems;
}

std::vector<std::string> StationMachine::Problems() const {
  std::vector<std::string> out = KernelProblems();
  const std::vector<Impl::Device>& devices = impl_->devices;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].chip) continue;
    // The label carries no number when only one device is attached, whether or not it is a chip.
    const std::string who =
        devices.size() == 1 ? "adapter: " : "adapter " + std::to_string(i) + ": ";
    for (const std::string& v : devices[i].chip->violations().Messages()) out.push_back(who + v);
  }
  return out;
}

void StationMachine::AddProblem(std::string problem) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->problems.push_back(std::move(problem));
}

}  // namespace vorn::sim
