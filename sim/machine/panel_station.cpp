/*
 * Runs the station machine with the station driver bound to one simulated chip that carries the
 * panel's vendor and product ids. Start loads the driver, binds the ids, attaches the chip and
 * waits for the control interface. Stop runs the teardown once and keeps the leftovers and kernel
 * problems after the machine is dropped. Problems merges those with the chip's own protocol
 * violations.
 */
#include "sim/machine/panel_station.h"

#include <cstdio>

#include "platform/nt/status.h"
#include "sim/machine/station_machine.h"

namespace vorn::sim {

namespace {
constexpr int kWaitSeconds = 30;
}  // namespace

struct PanelStation::Impl {
  // The profile is built in a lambda so that the chip member is constructed with the panel ids
  // already in place.
  chip::Chip chip{[] {
    chip::ChipProfile p = chip::MakeProfile({});
    p.vendor_id = kPanelVendor;
    p.product_id = kPanelProduct;
    return p;
  }()};
  std::unique_ptr<StationMachine> machine;
  int adapter = -1;
  bool stopped = false;
  std::vector<std::string> leftovers;
  std::vector<std::string> problems;  // kept once the machine is gone
};

PanelStation::PanelStation() : impl_(std::make_unique<Impl>()) {}

PanelStation::~PanelStation() { Stop(); }

// |error| is written without a null check on each failure path. A failed Start leaves the machine
// in place, so Stop still tears it down.
bool PanelStation::Start(std::string* error) {
  Impl& p = *impl_;
  MachineOptions options;
  options.wait_seconds = kWaitSeconds;
  p.machine = std::make_unique<StationMachine>(std::move(options));
  const NTSTATUS status = p.machine->Load();
  if (!p.machine->driver()) {
    char text[64];
    std::snprintf(text, sizeof text, "the station driver did not load (0x%08X)",
                  static_cast<unsigned>(status));
    *error = text;
    return false;
  }
  p.machine->Bind(kPanelVendor, kPanelProduct);
  p.adapter = p.machine->Attach(p.chip);
  if (!p.machine->Pdo(p.adapter)) {
    *error = "the adapter did not attach";
    return false;
  }
  if (!p.machine->Wait([&p] { return !p.machine->InterfacePath(p.adapter).empty(); })) {
    *error = "the station enabled no control interface";
    return false;
  }
  return true;
}

chip::Chip& PanelStation::Adapter() { return impl_->chip; }

std::vector<std::string> PanelStation::Stop() {
  Impl& p = *impl_;
  // Before any Start this returns an empty list. After the first Stop it returns the saved list.
  if (p.stopped || !p.machine) return p.leftovers;
  p.stopped = true;
  // The adapter leaves the bus, then goes dark.
  p.machine->Detach(p.adapter);
  p.chip.Unplug();
  p.machine->Shutdown();
  p.leftovers = p.machine->Leftovers();
  // Copied before the machine is reset so that Problems() can still report them afterwards.
  p.problems = p.machine->KernelProblems();
  p.machine.reset();
  return p.leftovers;
}

std::vector<std::string> PanelStation::Problems() const {
  std::vector<std::string> out =
      impl_->machine ? impl_->machine->KernelProblems() : impl_->problems;
  for (const std::string& v : impl_->chip.violations().Messages()) out.push_back("adapter: " + v);
  return out;
}

}  // namespace vorn::sim
