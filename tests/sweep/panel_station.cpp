/*
 * Wraps a StationBench built for the panel chip's vendor and product IDs and hardware ID. Arrive
 * attaches, settles and reports whether the station is serving, and Remove and chip pass straight
 * to the bench.
 */
#include "tests/sweep/panel_station.h"

#include "platform/kernel/interfaces.h"
#include "protocol/guids.h"
#include "sim/machine/panel_station.h"
#include "tests/sweep/station_bench.h"

namespace vorn::sweep {

PanelStation::PanelStation(Run& run) {
  chip::ChipProfile p = chip::MakeProfile({});
  p.vendor_id = sim::kPanelVendor;
  p.product_id = sim::kPanelProduct;
  const WString id = sim::HardwareIdOf(sim::kPanelVendor, sim::kPanelProduct);
  bench_ = std::make_unique<StationBench>(run, std::move(p), nullptr, id.c_str());
}

PanelStation::~PanelStation() = default;

bool PanelStation::loaded() const { return bench_->loaded(); }

// A failed attach only counts as an expected outcome in a run with a fault injected; in a clean
// run it is recorded as a failure.
bool PanelStation::Arrive() {
  if (!bench_->Attach()) {
    bench_->run().Expect(!bench_->run().clean(), "a clean chip is attached");
    return false;
  }
  bench_->Settle();
  return bench_->Serving();
}

void PanelStation::Remove() { bench_->Remove(); }

chip::Chip& PanelStation::chip() { return bench_->chip(); }

std::u16string PanelStation::InterfacePath() const {
  const std::vector<WString> links =
      kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid);
  // With no enabled control interface the path is empty, which Opens treats as not opening.
  if (links.empty()) return {};
  std::u16string path(links[0]);
  path[1] = u'\\';  // "\??\" as the kernel names it, "\\?\" as an application does
  return path;
}

}  // namespace vorn::sweep
