// Two waiters for the station's idle moment at once: a device power-down waiting until no
// request is in progress, and a Plug and Play query-stop waiting for the same. When the last
// request ends, both go on; neither is left waiting for a moment that has already come.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/power.h"
#include "sim/chip/station_device.h"
#include "tests/fixtures/wait_until.h"
#include "tests/station/station_machine.h"

namespace vorn::station::testing {
namespace {

namespace pnp = kernel::pnp;
namespace power = kernel::power;

ULONG Count(StationExtension* s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->IoCountLock, &irql);
  ULONG count = s->IoCount;
  KeReleaseSpinLock(&s->IoCountLock, irql);
  return count;
}

// The threads waiting for the station's IoIdleEvent.
size_t IdleWaiters(StationExtension* s) {
  std::lock_guard<std::mutex> guard(kernel::internal::DispatcherLock());
  kernel::internal::WakeList waiters;
  kernel::internal::CollectWaiters(&s->IoIdleEvent.Header, &waiters);
  return waiters.size();
}

void RequestDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* io) {
  static_cast<std::atomic<NTSTATUS>*>(context)->store(io->Status);
}

class PowerIdleTest : public StationMachineTest {
 protected:
  void TearDown() override {
    power::ClearRecords();
    StationMachineTest::TearDown();
  }
  chip::Chip chip_{chip::MakeProfile({})};
};

TEST_F(PowerIdleTest, APowerDownAndAQueryStopWaitingForIdleBothGoOn) {
  Boot();
  bus_ = std::make_unique<usb::UsbBus>();
  DEVICE_OBJECT* pdo = bus_->Attach(chip_, {});
  ASSERT_NE(pdo, nullptr);
  pnp::WaitIdle();
  pnp::DevNode* node = pnp::FindNode(pdo);
  ASSERT_NE(node, nullptr);
  StationExtension* s = Ext(node);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitFor([&] { return StationDword(0x80, u"ThdState") == kThdServing; }));

  // Which waiter the end of the request wakes first is the scheduler's choice: a few rounds
  // give both orders.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    AcquireIoCount(s);  // a request in progress
    std::atomic<NTSTATUS> query_stop{STATUS_PENDING};
    std::thread stopper([&] { query_stop = pnp::QueryStop(node); });
    ASSERT_TRUE(WaitFor([&] { return IdleWaiters(s) == 1; }));

    auto* queried = new std::atomic<NTSTATUS>(STATUS_PENDING);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    ASSERT_EQ(
        PoRequestPowerIrp(s->DeviceObject, IRP_MN_QUERY_POWER, d3, RequestDone, queried, nullptr),
        STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return IdleWaiters(s) == 2; }));
    EXPECT_EQ(query_stop.load(), STATUS_PENDING);
    EXPECT_EQ(queried->load(), STATUS_PENDING);

    ReleaseIoCount(s);  // the request ends: the station is idle
    stopper.join();
    EXPECT_EQ(query_stop.load(), STATUS_SUCCESS);
    // Nothing else reaches the station meanwhile: the power-down goes on by itself.
    const bool power_down_went_on = WaitFor([&] { return queried->load() != STATUS_PENDING; });
    EXPECT_TRUE(power_down_went_on);
    if (!power_down_went_on) {
      // Left waiting: free it so the test can end.
      KeSetEvent(&s->IoIdleEvent, 0, FALSE);
      ASSERT_TRUE(WaitFor([&] { return queried->load() != STATUS_PENDING; }));
    }
    EXPECT_EQ(queried->load(), STATUS_SUCCESS);
    delete queried;
    ASSERT_EQ(pnp::CancelStop(node), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Count(s) == 1; }));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vorn::station::testing
