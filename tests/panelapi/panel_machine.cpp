/*
 * Wraps a simulated station machine that runs 100 times faster than real time. The constructor
 * loads the driver and binds the two panel products. Attach builds a chip for each adapter and
 * plugs it in, and the destructor unplugs any adapter still attached before shutting the machine
 * down. Three parallel vectors, indexed by the number Attach returns, hold each chip, its machine
 * number and whether it is attached. Failures are recorded as problems rather than stopping the
 * test.
 */
#include "tests/panelapi/panel_machine.h"

#include "platform/nt/status.h"
#include "sim/machine/station_machine.h"

namespace vorn::panelapi::testing {

struct PanelMachine::Impl {
  sim::StationMachine machine{[] {
    sim::MachineOptions o;
    o.speed = 100;  // the clock runs 100 times faster than real time
    return o;
  }()};
  std::vector<std::unique_ptr<chip::Chip>> chips;
  std::vector<int> numbers;  // each adapter's number on the machine
  std::vector<bool> attached;
};

PanelMachine::PanelMachine() : impl_(std::make_unique<Impl>()) {
  sim::StationMachine& m = impl_->machine;
  // A load failure is recorded, not thrown, so a test reads it later from Problems().
  if (!NT_SUCCESS(m.Load())) m.AddProblem("the station driver did not load");
  m.Bind(kPanelVendor, kPanelProduct);
  m.Bind(kPanelVendor, kPanelProductWide);
}

PanelMachine::~PanelMachine() {
  for (size_t i = 0; i < impl_->chips.size(); ++i) Unplug(static_cast<int>(i));
  impl_->machine.Shutdown();
}

int PanelMachine::Attach(uint16_t product, std::u16string instance, uint16_t vendor) {
  chip::ChipProfile p = chip::MakeProfile({});
  p.vendor_id = vendor;
  p.product_id = product;
  impl_->chips.push_back(std::make_unique<chip::Chip>(std::move(p)));
  impl_->numbers.push_back(impl_->machine.Attach(*impl_->chips.back(), std::move(instance)));
  // An adapter that got no device object counts as unattached, so Unplug and the destructor skip
  // it.
  impl_->attached.push_back(impl_->machine.Pdo(impl_->numbers.back()) != nullptr);
  const int n = static_cast<int>(impl_->chips.size() - 1);
  // Only panel-vendor adapters must bring up a control interface. n is taken after the pushes
  // because InterfacePath looks it up through numbers.at(n).
  if (vendor == kPanelVendor && !impl_->machine.Wait([&] { return !InterfacePath(n).empty(); }))
    impl_->machine.AddProblem("adapter " + std::to_string(n) + " enabled no control interface");
  return n;
}

chip::Chip& PanelMachine::Adapter(int n) { return *impl_->chips.at(n); }

std::u16string PanelMachine::InterfacePath(int n) const {
  return impl_->machine.InterfacePath(impl_->numbers.at(n));
}

void PanelMachine::Unplug(int n) {
  if (!impl_->attached.at(n)) return;
  // The adapter leaves the bus, then goes dark.
  impl_->machine.Detach(impl_->numbers[n]);
  impl_->attached[n] = false;
  impl_->chips[n]->Unplug();
}

NTSTATUS PanelMachine::Remove(int n) { return impl_->machine.Remove(impl_->numbers.at(n)); }

void PanelMachine::Settle() { sim::StationMachine::Settle(); }

std::vector<std::string> PanelMachine::Problems() const { return impl_->machine.Problems(); }

std::vector<std::string> PanelMachine::Leftovers() const {
  // Settling first lets pending work end before anything is counted as left behind.
  sim::StationMachine::Settle();
  return sim::StationMachine::LeftBehind();
}

}  // namespace vorn::panelapi::testing
