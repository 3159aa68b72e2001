// The whole station road: a station started over the chip model makes its display child, the
// PnP manager binds the host's upper driver to it by its hardware id, the display host opens
// the plug-in on the child's USB device, and a desktop in RGB reaches the monitor through the
// station's bulk-OUT pipe while the acknowledgements come back through its interrupt pipe. A
// stopped station ends the plug-in's interrupt reads with the status on which its reader stops;
// started again, it makes a new display child for the host to open the plug-in on; an adapter
// that leaves mid-frame ends every transfer of the plug-in once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>

#include "sim/machine/display_binder.h"
#include "station/bus/display_child_module.h"
#include "tests/station/station_machine.h"
#include "tests/system/station_road_display.h"

namespace vorn::station::testing {
namespace {

const ULONG kTagChildUrb = PoolTag("cUrb");

class StationRoadTest : public StationMachineTest {
 protected:
  void TearDown() override {
    machine_.RemoveBus();
    binder_.reset();
    EXPECT_EQ(kernel::pool::Outstanding(kTagDisplayChild).blocks, 0);
    EXPECT_EQ(kernel::pool::Outstanding(kTagChildUrb).blocks, 0);
    StationMachineTest::TearDown();
  }

  // The chip with its display function, the plug-in loaded, the station driver booted and the
  // host's upper driver registered for the display child; then the adapter is attached.
  void Road() {
    ULONG support = 1;
    SetParameter(u"SupportPDOs", REG_DWORD, &support, 4);
    chip_ = std::make_unique<chip::Chip>(sim::RoadProfile());
    chip_->UseStationBulkOut(true);
    chip_->functions().SetFunction(0, sim::kDisplayChildVendor, sim::kDisplayChildProduct,
                                   u"Display");
    std::string error;
    display_ = sim::RoadDisplay::Make(*chip_, &error);
    ASSERT_NE(display_, nullptr) << error;
    Boot();
    binder_ = std::make_unique<sim::DisplayBinder>();
    // The child goes: the host drops its adapter (closing it if still open) first.
    binder_->OnLeaving([&] { display_->Drop(); });
    ASSERT_TRUE(binder_->loaded());
    node_ = Attach(*chip_);
    ASSERT_NE(node_, nullptr);
  }

  // Waits until the host's driver has been handed the child's device |arrival| times, then
  // the host opens the plug-in on it.
  //
  // From here until the monitor has caught up the clock runs at real time. At the fixture's
  // speed the plug-in's 10 s bulk time-out is a tenth of a second, which a busy machine may
  // take to carry a frame (the black frame of the mode set, or a desktop's); the time-out
  // would withdraw the frame after its sequence number was spent, and the monitor would miss
  // it through no fault of the road.
  void BindWhenHanded(int arrival) {
    ASSERT_TRUE(binder_->WaitHanded(arrival))
        << "the host's driver is bound to the display child and handed its device";
    frames_at_real_time_.emplace(1);
    std::string error;
    ASSERT_TRUE(display_->Bind(binder_->Device(), &error)) << error;
  }

  // A further desktop reaches the monitor, every frame acknowledged through the interrupt
  // pipe to the plug-in's reads, and no frame's transfer failed. Then the plug-in has nothing
  // left to send, and the clock runs at the fixture's speed again.
  void DesktopReachesTheMonitor() {
    if (!frames_at_real_time_) frames_at_real_time_.emplace(1);
    const uint64_t packets = display_->InterruptPackets();
    const size_t slices = chip_->station_bulk_out().Completed(0);
    ASSERT_TRUE(display_->Present(3));
    EXPECT_TRUE(WaitFor([&] { return display_->CaughtUp(); }))
        << "the monitor shows the desktop, every frame acknowledged; acknowledged "
        << chip_->frames().AckedSequences().size() << ", pending " << chip_->frames().PendingAcks()
        << ", messages on channel 0 " << chip_->station_bulk_out().Completed(0);
    EXPECT_GT(chip_->station_bulk_out().Completed(0), slices);
    EXPECT_GT(display_->BulkOutTransfers(), 0u);
    EXPECT_FALSE(chip_->frames().AckedSequences().empty());
    EXPECT_TRUE(WaitFor([&] { return display_->InterruptPackets() > packets; }));
    for (int32_t status : display_->FailedOutStatuses())
      ADD_FAILURE() << "a frame's transfer failed: " << std::hex << status;
    for (const std::string& m : chip_->violations().Messages()) ADD_FAILURE() << "chip: " << m;
    frames_at_real_time_.reset();
  }

  // A read of the plug-in ended with the one status on which its reader stops. The other
  // reads it kept waiting end too, cancelled, before or after that one.
  bool ReaderStopped() const {
    const std::vector<int32_t> failed = display_->FailedInterruptStatuses();
    return std::find(failed.begin(), failed.end(), STATUS_INVALID_DEVICE_STATE) != failed.end();
  }
  std::string InterruptFailures() const {
    std::ostringstream out;
    out << "interrupt reads failed with";
    for (int32_t status : display_->FailedInterruptStatuses()) out << " " << std::hex << status;
    return out.str();
  }

  int Arrivals() { return binder_->Arrivals(); }
  int Leavings() { return binder_->Leavings(); }

  std::unique_ptr<chip::Chip> chip_;
  std::unique_ptr<sim::RoadDisplay> display_;
  std::unique_ptr<sim::DisplayBinder> binder_;
  kernel::pnp::DevNode* node_ = nullptr;
  std::optional<clock::ScopedSpeed> frames_at_real_time_;
};

TEST_F(StationRoadTest, DesktopInRgbReachesTheMonitorAndTheReaderStopsWhileTheStationIsStopped) {
  ASSERT_NO_FATAL_FAILURE(Road());
  ASSERT_NO_FATAL_FAILURE(BindWhenHanded(1));
  ASSERT_NO_FATAL_FAILURE(DesktopReachesTheMonitor());

  // While the station is stopped the child ends the plug-in's interrupt read with the one
  // status on which its reader stops.
  ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return ReaderStopped(); })) << InterruptFailures();
  EXPECT_TRUE(display_->Bound());

  EXPECT_EQ(display_->Close(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::pnp::Remove(node_), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(Arrivals(), 1);
  EXPECT_EQ(Leavings(), 1);
  EXPECT_EQ(binder_->Device(), nullptr);
}

TEST_F(StationRoadTest, AfterAStopAndStartTheDisplayChildComesBackAndThePluginRunsOnIt) {
  ASSERT_NO_FATAL_FAILURE(Road());
  ASSERT_NO_FATAL_FAILURE(BindWhenHanded(1));
  ASSERT_NO_FATAL_FAILURE(DesktopReachesTheMonitor());

  ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return ReaderStopped(); }))
      << "the reader stops while the station is stopped; " << InterruptFailures();
  EXPECT_TRUE(display_->Bound());
  EXPECT_EQ(Leavings(), 0) << "the child stays until the station starts again";

  // Started again, the station reports its old child no more: the host lets go of the
  // adapter on it, the system removes it, and the station makes a new display child, to
  // which the host's driver is bound and handed a device again.
  ASSERT_EQ(kernel::pnp::Start(node_), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(BindWhenHanded(2));
  EXPECT_EQ(Leavings(), 1);
  EXPECT_EQ(kernel::pool::Outstanding(kTagDisplayChild).blocks, 4)
      << "one display child's object, descriptors and interface list";
  // The plug-in opened on the new child reads its interrupt pipe again.
  ASSERT_NO_FATAL_FAILURE(DesktopReachesTheMonitor());

  EXPECT_EQ(display_->Close(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::pnp::Remove(node_), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(Arrivals(), 2);
  EXPECT_EQ(Leavings(), 2);
  EXPECT_EQ(binder_->Device(), nullptr);
}

TEST_F(StationRoadTest, TheAdapterLeavingMidFrameEndsEveryTransferOnceAndThePluginStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(Road());
  ASSERT_NO_FATAL_FAILURE(BindWhenHanded(1));
  ASSERT_NO_FATAL_FAILURE(DesktopReachesTheMonitor());

  // The chip keeps the next frame's data on the wire; no stand-in time-out may end it first.
  clock::ScopedSpeed real_time(1);
  const size_t held = chip_->HeldTransfers();
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kTimeOut, 1, 0});
  ASSERT_TRUE(display_->Present(1));
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > held; })) << "a frame is on the wire";

  // The adapter leaves the bus: the frame's transfer fails with the device gone, the host
  // lets go of the adapter and the plug-in closes with nothing of it left on the child. The
  // chip stops answering first; the bus reports the removal once the failure has come back
  // (reported at once, the removal's flush could end the frame cancelled before the failed
  // transfer's completion has run, on a loaded machine).
  chip_->Unplug();
  EXPECT_TRUE(WaitFor([&] { return !display_->FailedOutStatuses().empty(); }))
      << "the frame on the wire fails";
  bus_->Detach(*chip_);
  ASSERT_TRUE(WaitFor([&] { return Leavings() == 1; })) << "the host let go of the adapter";
  EXPECT_FALSE(display_->Bound());
  const auto [submitted, ended] = display_->TransfersSubmittedAndEnded();
  EXPECT_EQ(submitted, ended) << "every transfer of the plug-in ended";
  const std::vector<int32_t> failed = display_->FailedOutStatuses();
  ASSERT_FALSE(failed.empty()) << "the frame on the wire did not go";
  EXPECT_EQ(failed.front(), STATUS_DEVICE_NOT_CONNECTED) << std::hex << failed.front();
  kernel::pnp::WaitIdle();
  EXPECT_EQ(Arrivals(), 1);
  EXPECT_EQ(binder_->Device(), nullptr);
}

}  // namespace
}  // namespace vorn::station::testing
