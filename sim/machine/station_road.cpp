/*
 * Connects a chip model to a simulated station machine so that the chip's display function appears
 * as a child USB device. Start marks the chip for station bulk-out with function 0 as a display,
 * builds a StationMachine whose options turn child devices on, loads it, binds it to the chip's
 * IDs, adds a DisplayBinder above it, attaches the chip and waits for the child. Remove tears this
 * down and keeps the machine's leftovers and problems, because the machine is destroyed
 * afterwards. The lock guards only the leaving callback and those kept lists.
 */
#include "sim/machine/station_road.h"

#include <cstdio>
#include <mutex>

#include "platform/kernel/registry.h"
#include "platform/nt/status.h"
#include "sim/machine/station_machine.h"

namespace vorn::sim {

namespace {
// Bounds both the machine's own waits and the wait for the display child, in seconds of real time.
constexpr int kWaitSeconds = 30;

// Formats a 32-bit value as 0x with eight uppercase hex digits, for example 255 as "0x000000FF";
// used for NTSTATUS values in messages.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}
}  // namespace

struct StationRoad::Impl {
  chip::Chip* chip = nullptr;
  std::unique_ptr<StationMachine> machine;
  DisplayBinder* binder = nullptr;
  // Stays -1 until Attach returns the adapter's index on the machine.
  int adapter = -1;
  // Set by the first Remove that finds the road started, so the teardown runs once.
  bool removed = false;

  // Mutable so the const Leftovers and Problems can lock it.
  mutable std::mutex lock;
  std::function<void()> leaving;
  // What the machine reported, kept once it was taken apart.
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
  Impl& r = *impl_;
  // The chip stays set after a failed Start, so a second Start fails too; only Remove undoes the
  // first.
  if (r.chip) return fail("the station road was already started");
  r.chip = &chip;
  chip.UseStationBulkOut(true);
  chip.functions().SetFunction(0, kDisplayChildVendor, kDisplayChildProduct, u"Display");

  MachineOptions options;
  // Child devices on, as an installer sets it before the driver loads.
  options.parameters = [] {
    kernel::registry::SetDword(StationParametersPath(), u"SupportPDOs", 1);
  };
  options.wait_seconds = kWaitSeconds;
  // The chip takes a frame's bulk data as it comes: its completion needs no thread switch
  // (which, per transfer, made the station road slower than the direct one on a busy machine).
  options.bus.complete_bulk_out_at_once = true;
  r.machine = std::make_unique<StationMachine>(std::move(options));
  const NTSTATUS status = r.machine->Load();
  // Whether a driver object exists decides success; the Load status only goes into the message.
  if (!r.machine->driver())
    return fail("the station driver did not load (" + Hex(static_cast<uint32_t>(status)) + ")");
  r.machine->Bind(chip.profile().vendor_id, chip.profile().product_id);

  r.binder = &r.machine->AddUpper(std::make_unique<DisplayBinder>());
  if (!r.binder->loaded()) return fail("the host's upper driver did not load");
  // The raw Impl pointer stays valid because the destructor's Remove destroys the machine, and
  // with it the binder, before impl_ is freed.
  Impl* impl = impl_.get();
  r.binder->OnLeaving([impl] {
    // The callback is copied under the lock and called outside it, so it may itself call OnLeaving
    // without deadlocking.
    std::function<void()> leaving;
    {
      std::lock_guard<std::mutex> guard(impl->lock);
      leaving = impl->leaving;
    }
    if (leaving) leaving();
  });

  r.adapter = r.machine->Attach(chip);
  if (!r.machine->Pdo(r.adapter)) return fail("the adapter did not attach to the bus");
  if (!r.binder->WaitHanded(0, kWaitSeconds))
    return fail("the station handed over no display child");
  return true;
}

usb::UsbDevice* StationRoad::Device() const {
  const Impl& r = *impl_;
  return r.binder && r.machine && !r.removed ? r.binder->Device() : nullptr;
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
  if (!r.machine) return true;
  // Only an adapter with a node is removed; a failed removal becomes one of the machine's kernel
  // problems.
  if (r.machine->Node(r.adapter)) {
    const NTSTATUS status = r.machine->Remove(r.adapter);
    if (!NT_SUCCESS(status))
      r.machine->AddProblem("the station's removal failed: " + Hex(static_cast<uint32_t>(status)));
  }
  r.machine->Shutdown();
  r.binder = nullptr;
  // Both lists are read before reset because they live in the machine.
  std::vector<std::string> left = r.machine->Leftovers();
  std::vector<std::string> problems = r.machine->KernelProblems();
  r.machine.reset();
  std::lock_guard<std::mutex> guard(r.lock);
  r.leftovers = std::move(left);
  r.problems = std::move(problems);
  return r.leftovers.empty();
}

std::vector<std::string> StationRoad::Leftovers() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->leftovers;
}

std::vector<std::string> StationRoad::Problems() const {
  std::vector<std::string> out;
  // While the machine lives, its kernel problems are read from it directly; after Remove, the copy
  // kept then is used. Either way, the chip's violations follow with an "adapter: " prefix.
  if (impl_->machine) {
    out = impl_->machine->KernelProblems();
  } else {
    std::lock_guard<std::mutex> guard(impl_->lock);
    out = impl_->problems;
  }
  if (impl_->chip)
    for (const std::string& v : impl_->chip->violations().Messages())
      out.push_back("adapter: " + v);
  return out;
}

}  // namespace vorn::sim
