// A monitor change the hot-plug thread was still following when the device stopped: the
// thread that runs after the restart follows it to the end, so the host does not keep a view
// whose monitor went while the old thread was counting its readings.
#include <gtest/gtest.h>

#include <vector>

#include "display/device/vendor_requests.h"
#include "sim/chip/monitor_plug.h"
#include "tests/display/display_fixture.h"

namespace vorn::display::testing {
namespace {

// Readings that never settle: 0, 1, 0, 1, ... More than the thread can ask for before the
// test stops it, however slow the machine.
std::vector<uint8_t> Bounces() {
  std::vector<uint8_t> r(20000);
  for (size_t i = 0; i < r.size(); ++i) r[i] = i % 2 ? 1 : 0;
  return r;
}

class HotplugRestartTest : public DisplayTest {};

TEST_F(HotplugRestartTest, AChangeStillUnsettledAtAStopIsFollowedAfterTheRestart) {
  chip::Chip& chip = AddChip(chip::MakeProfile({.views = 1}));
  host::Adapter& a = AddAdapter(chip);
  ASSERT_TRUE(a.Open());
  ASSERT_EQ(a.Start(), STATUS_SUCCESS);
  SorvikDevice* d = a.handle();
  ASSERT_EQ(a.HeldDisplays(), 1u);

  // The monitor goes through a bouncing connector; the thread takes the announcement and
  // reads the bounces, and the device stops in the middle of them.
  const uint32_t reads = chip.monitor_flaps().Requests(0);
  chip::FlapMonitor(chip, 0, Bounces(), false);
  ASSERT_TRUE(WaitUntilOnClock([&] { return chip.monitor_flaps().Requests(0) >= reads + 3; }));
  ASSERT_EQ(a.PowerEvent(kPowerEventStop), STATUS_SUCCESS);
  ASSERT_GT(chip.monitor_flaps().Left(0), 0u) << "stopped before the connector settled";
  ASSERT_EQ(a.HeldDisplays(), 1u);

  // The connector settles while the device is stopped; the chip has nothing new to announce.
  while (chip.monitor_flaps().Left(0) > 0) {
    uint8_t reading = 0;
    ASSERT_EQ(QueryMonitorStatus(d, 0, &reading), STATUS_SUCCESS);
  }

  ASSERT_EQ(a.PowerEvent(kPowerEventRestart), STATUS_SUCCESS);
  EXPECT_TRUE(WaitUntilOnClock([&] { return a.HeldDisplays() == 0; }))
      << "the view whose monitor went is handed back";
  ASSERT_EQ(a.PowerEvent(kPowerEventStop), STATUS_SUCCESS);
  EXPECT_EQ(d->Views[0].Connected, 0);
  EXPECT_EQ(d->Views[0].hDisplayContext, 0u);
}

}  // namespace
}  // namespace vorn::display::testing
