// The station machine over the real station driver and chip model: a station bound by the
// chip's id starts and comes apart leaving nothing; what is left is reported by tag; each of
// two adapters is found by its own control interface; the display binder hands over the
// display child and lets the host go first when it leaves.
#include "sim/machine/station_machine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/nt/status.h"
#include "sim/machine/display_binder.h"

namespace vorn::sim {
namespace {

MachineOptions Fast() {
  MachineOptions o;
  // All tests here run the machine at speed 100.
  o.speed = 100;
  return o;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
  // This is a substring match, so a line only needs to contain the given part somewhere.
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(StationMachineTest, AStationBoundByTheChipsIdStartsAndLeavesNothingBehind) {
  chip::Chip chip(chip::MakeProfile({}));
  StationMachine machine(Fast());
  ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
  machine.Bind(chip.profile().vendor_id, chip.profile().product_id);
  const int n = machine.Attach(chip);
  ASSERT_NE(machine.Pdo(n), nullptr);
  // The interface path appears only some time after Attach returns, so the test polls for it with
  // Wait.
  EXPECT_TRUE(machine.Wait([&] { return !machine.InterfacePath(n).empty(); }));
  // rfind at position 0 tests for a prefix: the path must begin with \\?\.
  EXPECT_EQ(machine.InterfacePath(n).rfind(u"\\\\?\\", 0), 0u)
      << "named as an application opens it";
  EXPECT_EQ(machine.Remove(n), STATUS_SUCCESS);
  EXPECT_TRUE(machine.InterfacePath(n).empty()) << "the removed station's interface is disabled";
  machine.Shutdown();
  // After Shutdown the driver is gone. There must be no leftover allocations and no reported
  // problems.
  EXPECT_EQ(machine.driver(), nullptr);
  EXPECT_EQ(machine.Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(machine.Problems(), std::vector<std::string>{});
}

TEST(StationMachineTest, WhatIsLeftBehindIsReportedByItsTag) {
  StationMachine machine(Fast());
  ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
  const ULONG tag = PoolTag("tLft");
  // This block is allocated outside the driver and kept across Shutdown. It must therefore show up
  // in Leftovers under its tag, with its count and byte size.
  void* block = ExAllocatePoolWithTag(NonPagedPool, 48, tag);
  ASSERT_NE(block, nullptr);
  machine.Shutdown();
  EXPECT_TRUE(Has(machine.Leftovers(), "pool tag \"tLft\": 1 blocks, 48 bytes"))
      << machine.Leftovers().size();
  ExFreePoolWithTag(block, tag);
  // Once the block is freed, the static LeftBehind report is empty again.
  EXPECT_EQ(StationMachine::LeftBehind(), std::vector<std::string>{});
}

TEST(StationMachineTest, EachOfTwoAdaptersIsFoundByItsOwnInterfaceAndPulledAlone) {
  // Both chips use the same profile; only the names given to Attach differ.
  chip::Chip first(chip::MakeProfile({})), second(chip::MakeProfile({}));
  StationMachine machine(Fast());
  ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
  machine.Bind(kChipVendor, kChipProduct);
  const int a = machine.Attach(first, u"first");
  const int b = machine.Attach(second, u"second");
  ASSERT_TRUE(machine.Wait(
      [&] { return !machine.InterfacePath(a).empty() && !machine.InterfacePath(b).empty(); }));
  // Identical adapters still each get their own interface path.
  EXPECT_NE(machine.InterfacePath(a), machine.InterfacePath(b));
  // Pull disconnects the first chip and removes its node, while the second adapter keeps its
  // interface.
  machine.Pull(a);
  EXPECT_FALSE(first.Connected());
  EXPECT_EQ(machine.Node(a), nullptr);
  EXPECT_TRUE(machine.InterfacePath(a).empty());
  EXPECT_FALSE(machine.InterfacePath(b).empty()) << "the other adapter still serves";
  machine.Shutdown();
  EXPECT_EQ(machine.Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(machine.Problems(), std::vector<std::string>{});
}

TEST(StationMachineTest, TheDisplayBinderHandsOverTheChildAndTheHostLetsGoFirst) {
  chip::Chip chip(chip::MakeProfile({}));
  chip.UseStationBulkOut(true);
  chip.functions().SetFunction(0, kDisplayChildVendor, kDisplayChildProduct, u"Display");
  MachineOptions o = Fast();
  // This sets the SupportPDOs value to 1 under the station's parameters path.
  o.parameters = [] { kernel::registry::SetDword(StationParametersPath(), u"SupportPDOs", 1); };
  StationMachine machine(std::move(o));
  ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
  machine.Bind(kChipVendor, kChipProduct);
  DisplayBinder& binder = machine.AddUpper(std::make_unique<DisplayBinder>());
  ASSERT_TRUE(binder.loaded());
  std::atomic<bool> held_when_leaving{false};
  // The callback records whether the binder still held the device at the moment it was told the
  // device is leaving.
  binder.OnLeaving([&] { held_when_leaving = binder.Device() != nullptr; });
  const int n = machine.Attach(chip);
  // The test waits until the binder has been handed one display child.
  ASSERT_TRUE(binder.WaitHanded(1));
  EXPECT_TRUE(binder.Device()->Connected());
  EXPECT_EQ(machine.Remove(n), STATUS_SUCCESS);
  EXPECT_EQ(binder.Leavings(), 1);
  EXPECT_TRUE(held_when_leaving) << "the host is told while the device is still there";
  // After removal, the binder no longer holds a device.
  EXPECT_EQ(binder.Device(), nullptr);
  machine.Shutdown();
  EXPECT_EQ(machine.Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(machine.Problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::sim
