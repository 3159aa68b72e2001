// The assembled machine of the station driver: the driver loaded on the kernel stand-in and
// bound to adapters by their hardware ids, one or more devices (chip models, or any USB
// device in front of one) on a USB bus, the upper drivers the PnP manager binds to the
// station's children, and the way it all comes apart again: devices pulled or removed in
// order, the bus gone, the PnP manager and the work queue idle, the upper drivers and the
// station driver unloaded, and a report of what the station left behind (pool blocks of any
// tag, IRPs still in a driver) and of the kernel rules it broke.
//
// Kept apart from the kernel's declarations, so that the user-mode side of a program (the
// panel library's tests, a display host) can hold a machine: the kernel's types appear here
// by name only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/types.h"
#include "platform/usb/bus/usb_bus.h"
#include "sim/chip/chip.h"

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;

namespace vorn::usb {
class UsbBus;
class UsbDevice;
}  // namespace vorn::usb
namespace vorn::kernel::pnp {
struct DevNode;
}

namespace vorn::sim {

// The station driver's service name, and its Parameters key (values an installer leaves).
inline constexpr char16_t kStationService[] = u"hollin";
WString StationParametersPath();
// "USB\VID_vvvv&PID_pppp".
WString HardwareIdOf(uint16_t vendor, uint16_t product);
// The chip model's own product (its default profile).
inline constexpr uint16_t kChipVendor = 0x3A5C;
inline constexpr uint16_t kChipProduct = 0x0101;

// The driver entry the machine loads; null: the station driver's own.
using StationEntry = NTSTATUS (*)(DRIVER_OBJECT* driver, PUNICODE_STRING registry_path);

struct MachineOptions {
  // The clock's speed against real time while the machine exists; 0 leaves it as it is.
  double speed = 0;
  // The registry emptied and the system's version set (10.0.19045) before anything else, as on
  // a freshly installed system.
  bool fresh_registry = true;
  // Sets the station driver's Parameters values after that, before the driver loads.
  std::function<void()> parameters;
  // Kernel rules broken are collected for Problems (the machine owns the kernel's violation
  // handler while it exists). False leaves the handler to the caller.
  bool collect_violations = true;
  // Real time Wait gives a condition at most.
  int wait_seconds = 30;
  // The bus the adapters attach to.
  usb::BusOptions bus;
};

class StationMachine {
 public:
  // One machine per process at a time: the kernel stand-in's registry, PnP manager and pool
  // are the process's.
  explicit StationMachine(MachineOptions options = {});
  // Shutdown.
  ~StationMachine();
  StationMachine(const StationMachine&) = delete;
  StationMachine& operator=(const StationMachine&) = delete;

  // Loads the station driver through the kernel, as at boot; its status. Load again after
  // Unload loads it anew.
  NTSTATUS Load(StationEntry entry = nullptr);
  DRIVER_OBJECT* driver() const;
  // The PnP manager binds the loaded driver to devices of |hardware_id|.
  void Bind(WStringView hardware_id);
  void Bind(uint16_t vendor, uint16_t product) { Bind(HardwareIdOf(vendor, product)); }
  // Unbinds and unloads the driver (its devices must be gone).
  void Unload();

  // An upper driver the machine holds until Shutdown, which lets it go after the bus has gone
  // and before the station driver is unloaded (the station's children are gone by then).
  template <class T>
  T& AddUpper(std::unique_ptr<T> upper) {
    T& out = *upper;
    KeepUpper(std::shared_ptr<void>(std::move(upper)));
    return out;
  }

  // Attaches |device| to the bus (made on first use) and waits until the PnP manager is idle.
  // Returns its number; its Pdo is null when the bus made none for it. A chip is also
  // unplugged by Pull and its protocol violations are among the Problems.
  int Attach(usb::UsbDevice& device, WString instance = u"");
  int Attach(chip::Chip& chip, WString instance = u"");
  DEVICE_OBJECT* Pdo(int n) const;
  // The device's node while it is on the bus (a removed station's too); null once it left.
  kernel::pnp::DevNode* Node(int n) const;
  // The device leaves the bus (surprise removal); waits until the PnP manager is idle.
  void Detach(int n);
  // A pulled adapter: the chip goes first (a transfer it still held ends as a device's
  // transfers end when it is unplugged), then it leaves the bus; waits for the PnP manager.
  void Pull(int n);
  // An orderly removal of the device's station (query-remove, then remove); its status.
  NTSTATUS Remove(int n);
  // The bus goes with every device still on it; waits until the PnP manager and the work
  // queue are idle. Attach makes a new one.
  void RemoveBus();
  // The bus, made on first use. The slot itself is for callers that take the bus away or
  // make their own (RemoveBus and Attach handle an empty slot).
  usb::UsbBus& bus();
  std::unique_ptr<usb::UsbBus>& bus_slot();

  // Waits for |done| up to the machine's bound of real time; true once it held.
  bool Wait(const std::function<bool()>& done) const;
  // Waits until the PnP manager, then the work queue, are idle.
  static void Settle();
  // The path an application opens device |n|'s main control interface by ("\\?\USB#..."),
  // matched by the device's own id and instance; empty when none is enabled.
  std::u16string InterfacePath(int n) const;

  // Takes the machine apart (RemoveBus, the upper drivers, Unload) and records what the
  // station left behind. Once; later calls do nothing.
  void Shutdown();
  // After Shutdown: what was left behind, empty when nothing was.
  std::vector<std::string> Leftovers() const;
  // What is outside the driver's hands now: IRPs sent to a driver and not completed, pool
  // blocks of any tag (the kernel's own as well as the driver's).
  static std::vector<std::string> LeftBehind();
  // Kernel rules broken ("kernel: ..."), and failures of the machine's own steps.
  std::vector<std::string> KernelProblems() const;
  // Those, then every attached chip's protocol violations ("adapter: ..." with one chip,
  // "adapter N: ..." with more).
  std::vector<std::string> Problems() const;
  // A failure of a step of the caller, reported with the machine's problems.
  void AddProblem(std::string problem);

  struct Impl;

 private:
  void KeepUpper(std::shared_ptr<void> upper);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::sim
