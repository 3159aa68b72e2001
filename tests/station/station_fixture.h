// A loaded station driver on a fresh kernel registry, and the checks every station test ends
// with: no kernel rule broken, nothing left behind (no pool block of any tag, no IRP in a
// driver), no handle left open. The driver is loaded on the station machine, which takes it
// apart at the end and reports what it left.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/violations.h"
#include "platform/kernel/wdm.h"
#include "platform/nt/clock.h"
#include "sim/machine/station_machine.h"
#include "station/driver/driver_entry.h"
#include "station/driver/driver_globals.h"
#include "station/driver/pool_tags.h"

namespace vorn::station::testing {

inline constexpr const char16_t* kServiceName = sim::kStationService;

inline WString ServicePath() {
  return WString(kernel::registry::kServicesPath) + u"\\" + kServiceName;
}
inline WString ParametersPath() { return ServicePath() + u"\\Parameters"; }

// The machine of a station test: the test empties the registry and installs its own handler of
// kernel violations.
inline sim::MachineOptions StationTestMachine() {
  sim::MachineOptions o;
  o.fresh_registry = false;
  o.collect_violations = false;
  return o;
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::registry::Reset();
    kernel::SetOsVersion(10, 0, 19045);
    kernel::SetViolationHandler([](const std::string& v) { ADD_FAILURE() << "kernel: " << v; });
    handles_ = kernel::OpenHandleCount();
  }

  void TearDown() override {
    machine_.Shutdown();
    driver_ = nullptr;
    // Every tag, the kernel's own ("Irp ", "Mdl ", "IoWk", "USBD", ...) as well as the
    // driver's, is back at zero, and no IRP is still in a driver.
    for (const std::string& left : machine_.Leftovers()) ADD_FAILURE() << left << " left behind";
    EXPECT_EQ(kernel::OpenHandleCount(), handles_);
    kernel::SetViolationHandler(nullptr);
    kernel::SetOsVersion(10, 0, 19045);
  }

  // Loads the driver through the kernel, as at boot.
  NTSTATUS Load(PDRIVER_INITIALIZE entry = DriverEntry) {
    const NTSTATUS status = machine_.Load(entry);
    driver_ = machine_.driver();
    return status;
  }
  void Unload() {
    machine_.Unload();
    driver_ = nullptr;
  }

  // A Parameters value set before the driver loads, as an installer would leave it.
  void SetParameter(WStringView name, ULONG type, const void* data, size_t size) {
    kernel::registry::SetValue(ParametersPath(), name, type, data, size);
  }

  sim::StationMachine machine_{StationTestMachine()};
  DRIVER_OBJECT* driver_ = nullptr;
  size_t handles_ = 0;
};

}  // namespace vorn::station::testing
