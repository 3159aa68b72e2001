// The station services a function module is given: each reaches the pipe it names, on the
// child's own channel, through the child's parent station; a null child or a wrong endpoint
// code reaches nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "protocol/bus_message.h"
#include "protocol/vendor_request.h"
#include "station/bus/child_pdo_extension.h"
#include "station/bus/function_modules.h"
#include "station/bus/station_services.h"
#include "station/device/station_start.h"
#include "tests/station/pipe_machine.h"

namespace vorn::station::testing {
namespace {

// Both modules' init routines answer a version they do not know with STATUS_UNSUCCESSFUL
// (the module is registered but not enabled) and a missing table with
// STATUS_INVALID_PARAMETER, and set Registered either way.
TEST(FunctionModuleInit, AnUnknownVersionIsUnsuccessfulAndAMissingTableInvalid) {
  using Init = NTSTATUS (*)(UCHAR, UCHAR*, const StationServiceTable*, FunctionModuleOps*);
  for (Init init : {Init{DisplayFunctionInit}, Init{AudioFunctionInit}}) {
    const StationServiceTable services = MakeStationServiceTable();
    FunctionModuleOps ops{};
    UCHAR registered = 0;
    EXPECT_EQ(init(2, &registered, &services, &ops), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(ops.Create, nullptr);
    registered = 0;
    EXPECT_EQ(init(kFunctionModuleVersion, &registered, nullptr, &ops), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(init(kFunctionModuleVersion, &registered, &services, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(init(2, nullptr, &services, &ops), STATUS_UNSUCCESSFUL);
  }
}

struct Writes {
  static void Routine(PVOID context, IRP*, ULONG, ULONG, ULONG data_bytes, NTSTATUS status, ULONG) {
    auto* self = static_cast<Writes*>(context);
    self->bytes = data_bytes;
    __atomic_store_n(&self->status, status, __ATOMIC_SEQ_CST);
  }
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 0;
};

void IgnoreRead(PVOID, PVOID, const protocol::BusMessageHeader*, const UCHAR*, ULONG, ULONG) {}

struct Waits {
  static void Routine(PVOID context, PVOID, ULONG, ULONG bytes, ULONG, NTSTATUS status, ULONG) {
    auto* self = static_cast<Waits*>(context);
    self->bytes = bytes;
    __atomic_store_n(&self->status, status, __ATOMIC_SEQ_CST);
  }
  NTSTATUS Status() const { return __atomic_load_n(&status, __ATOMIC_SEQ_CST); }
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 0;
};

class StationServicesTest : public PipeMachineTest {
 protected:
  // The tests set the active function count themselves: no discovery may count the chip's.
  void SetUp() override {
    PipeMachineTest::SetUp();
    const ULONG no_children = 0;
    SetParameter(u"SupportPDOs", REG_DWORD, &no_children, sizeof no_children);
  }
  ChildPdoExtension Child(ULONG function) {
    ChildPdoExtension child{};
    child.ParentFdo = station_->DeviceObject;
    child.ChildKey = ULONG{station_->StationIndex} << 8 | function;
    return child;
  }
  StationServiceTable services_ = MakeStationServiceTable();
};

TEST_F(StationServicesTest, TheTableHoldsEveryService) {
  const void* const* slot = reinterpret_cast<const void* const*>(&services_);
  for (size_t i = 0; i < sizeof services_ / sizeof(void*); ++i) EXPECT_NE(slot[i], nullptr) << i;
}

TEST_F(StationServicesTest, ANullChildOrAWrongEndpointReachesNoPipe) {
  chip_.UseStationBulkOut(true);
  Start();
  __atomic_store_n(&station_->ActiveFunctionCount, 1, __ATOMIC_SEQ_CST);
  ChildPdoExtension display = Child(0);
  UCHAR buffer[64] = {};
  ULONG id = 0;
  Waits wait;
  struct Case {
    ChildPdoExtension* child;
    UCHAR endpoint;
  };
  for (Case c : {Case{nullptr, 0x83}, Case{&display, 0x81}, Case{&display, 0x02}}) {
    EXPECT_EQ(services_.WaitInterruptMessage(c.child, c.endpoint, buffer, 64, &id, Waits::Routine,
                                             &wait, nullptr),
              STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(InterruptCounters().Waiting[0], 0) << "nothing queued";
  for (Case c : {Case{nullptr, 0x81}, Case{&display, 0x83}}) {
    EXPECT_EQ(services_.SetReadHandler(c.child, c.endpoint, IgnoreRead, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
  }
  protocol::BusMessageHeader h{};
  for (Case c : {Case{nullptr, 0x02}, Case{&display, 0x81}}) {
    EXPECT_EQ(services_.WriteAsync(c.child, c.endpoint, &h, 32, buffer, 4, &id, Writes::Routine,
                                   nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(services_.WriteAndWait(c.child, c.endpoint, &h, 32, nullptr, buffer, 4, nullptr,
                                     nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(chip_.station_bulk_out().Slices().size(), 0u);  // nothing written at all
  ULONG transferred = 0, usbd = 0;
  EXPECT_EQ(
      services_.ControlTransfer(nullptr, USBD_TRANSFER_DIRECTION_IN, URB_FUNCTION_VENDOR_DEVICE,
                                0xB1, 0, 0, 132, buffer, &transferred, nullptr, &usbd),
      STATUS_INVALID_PARAMETER);
  EXPECT_EQ(services_.GetModuleContext(nullptr), nullptr);
  EXPECT_EQ(services_.GetTime(nullptr), 0u);
  services_.FlushChannel(nullptr);
  services_.Spare(nullptr);
  services_.FlushBulkOutChannel(nullptr, 0);
  services_.WithdrawBulkOutRequest(nullptr, 0, 1);
  services_.WithdrawInterruptWait(nullptr, 0x83, 1);
}

TEST_F(StationServicesTest, EachServiceReachesItsPipeOnTheChildsChannel) {
  chip_.UseStationBulkOut(true);
  Start();
  ChildPdoExtension display = Child(0);
  ChildPdoExtension audio = Child(3);
  int module_object = 0;
  display.ModuleContext = &module_object;
  EXPECT_EQ(services_.GetModuleContext(&display), &module_object);

  LONGLONG before = MillisecondsSinceStart(station_);
  ULONG now = services_.GetTime(&display);
  EXPECT_GE(now, before);
  EXPECT_LE(now, MillisecondsSinceStart(station_));

  // Control: the request reaches the chip.
  size_t sent = chip_.log().CountVendor(0xB1);
  UCHAR reply[132] = {};
  ULONG transferred = 0, usbd = 0;
  services_.ControlTransfer(&display, USBD_TRANSFER_DIRECTION_IN, URB_FUNCTION_VENDOR_DEVICE, 0xB1,
                            0, 0, sizeof reply, reply, &transferred, nullptr, &usbd);
  EXPECT_EQ(chip_.log().CountVendor(0xB1), sent + 1);

  // Interrupt IN: the display child waits on channel 0 and gets the next packet of it.
  UCHAR packet[64] = {};
  ULONG id = 0;
  Waits first;
  ASSERT_EQ(services_.WaitInterruptMessage(&display, 0x83, packet, 64, &id, Waits::Routine, &first,
                                           nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(InterruptCounters().Waiting[0], 1);
  chip_.RaiseFrameAck(7);
  ASSERT_TRUE(WaitUntil([&] { return first.Status() == STATUS_SUCCESS; }));
  EXPECT_EQ(first.bytes, 64u);

  // Flush: a wait of the child's channel ends cancelled, one of another channel stays.
  Waits flushed, other;
  UCHAR packet2[64] = {}, packet3[64] = {};
  ASSERT_EQ(services_.WaitInterruptMessage(&display, 0x83, packet2, 64, &id, Waits::Routine,
                                           &flushed, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(services_.WaitInterruptMessage(&audio, 0x83, packet3, 64, &id, Waits::Routine, &other,
                                           nullptr),
            STATUS_SUCCESS);
  services_.FlushChannel(&display);
  EXPECT_EQ(flushed.Status(), STATUS_CANCELLED);
  EXPECT_EQ(other.Status(), STATUS_PENDING);
  EXPECT_EQ(InterruptCounters().Waiting[3], 1);
  services_.FlushChannel(&audio);
  EXPECT_EQ(other.Status(), STATUS_CANCELLED);

  // Withdrawing one wait of the child's channel by its id ends it cancelled; a wrong endpoint
  // code or another child's channel reaches nothing.
  Waits withdrawn;
  ULONG withdrawn_id = 0;
  ASSERT_EQ(services_.WaitInterruptMessage(&display, 0x83, packet2, 64, &withdrawn_id,
                                           Waits::Routine, &withdrawn, nullptr),
            STATUS_SUCCESS);
  services_.WithdrawInterruptWait(&display, 0x81, withdrawn_id);
  services_.WithdrawInterruptWait(&audio, 0x83, withdrawn_id);
  EXPECT_EQ(withdrawn.Status(), STATUS_PENDING);
  services_.WithdrawInterruptWait(&display, 0x83, withdrawn_id);
  EXPECT_EQ(withdrawn.Status(), STATUS_CANCELLED);
  EXPECT_EQ(withdrawn.bytes, 0u);
  EXPECT_EQ(InterruptCounters().Waiting[0], 0);

  // Bulk IN: the audio child's handler is the one of channel 3; a null routine removes it,
  // so a second handler may take the channel again.
  EXPECT_EQ(services_.SetReadHandler(&audio, 0x81, IgnoreRead, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(BulkIn().SetReadHandler(BulkIn().Object, 3, IgnoreRead, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(services_.SetReadHandler(&audio, 0x81, nullptr, nullptr, nullptr), STATUS_SUCCESS);

  // Bulk OUT: the message reaches the chip whole, on the channel of its header.
  __atomic_store_n(&station_->ActiveFunctionCount, 1, __ATOMIC_SEQ_CST);
  std::vector<UCHAR> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i * 5);
  protocol::BusMessageHeader h{};
  h.Type = 0;
  h.TotalLength = static_cast<ULONG>(data.size());
  h.Address = 0x1000;
  h.Slice.SliceLength = h.TotalLength;
  Writes write;
  EXPECT_EQ(
      services_.WriteAsync(&display, 0x02, &h, 32, data.data(), static_cast<ULONG>(data.size()),
                           &id, Writes::Routine, &write, nullptr),
      STATUS_PENDING);
  ASSERT_TRUE(WaitUntil(
      [&] { return __atomic_load_n(&write.status, __ATOMIC_SEQ_CST) != STATUS_PENDING; }));
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(write.bytes, data.size());
  auto delivered = chip_.station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, data);
  services_.Spare(&display);  // the bulk-OUT pipe's notification; harmless when idle
}

// The children of the last start live on across a STOP. A START that makes the pipes and then
// fails cleans them up again: a child's call that came in meanwhile ends before its pipe goes
// (the START waits for it), and a call after that reaches no pipe.
TEST_F(StationServicesTest, ACallDuringAFailingStartEndsBeforeItsPipeGoes) {
  Start();
  ChildPdoExtension display = Child(0);
  ASSERT_EQ(kernel::pnp::QueryStop(node_), STATUS_SUCCESS);
  ASSERT_EQ(kernel::pnp::Send(node_, IRP_MN_STOP_DEVICE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(station_->FdoState, kFdoStopped);

  // Slower, so the held firmware read leaves the child's call time to come in behind it.
  clock::ScopedSpeed slower{10};
  // The start's firmware read is held until its bound and fails the start after the pipes
  // were made; the child's request is held in turn until its own, longer bound.
  chip_.script().OnRequest(protocol::ReqReadDeviceValue,
                           chip::ScriptAction{chip::ScriptKind::kTimeOut, 1});
  chip_.script().OnRequest(protocol::ReqGetBrightness,
                           chip::ScriptAction{chip::ScriptKind::kTimeOut, 1});
  std::atomic<bool> call_done{false};
  std::thread starter([&] { kernel::pnp::Send(node_, IRP_MN_START_DEVICE, nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return chip_.HeldTransfers() == 1; }));
  NTSTATUS result = STATUS_PENDING;
  std::thread child([&] {
    UCHAR level = 0;
    ULONG transferred = 0, usbd = 0;
    LARGE_INTEGER bound;
    bound.QuadPart = -30'000'000;  // 3 s
    result = services_.ControlTransfer(
        &display, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, URB_FUNCTION_VENDOR_DEVICE,
        protocol::ReqGetBrightness, 0, 0, 1, &level, &transferred, &bound, &usbd);
    call_done = true;
  });
  starter.join();
  const bool done_when_started = call_done;
  // A call that got in ended before the start did; one that came too late for the pipes is
  // refused at once.
  ASSERT_TRUE(done_when_started || (WaitUntil([&] { return call_done.load(); }) &&
                                    result == STATUS_INVALID_DEVICE_STATE))
      << "the failing start destroyed the pipe under the child's call";
  child.join();
  EXPECT_NE(result, STATUS_PENDING);
  EXPECT_EQ(StationDword(station_->StationIndex, u"HalError"), ULONG{kHalFirmware});
  EXPECT_EQ(station_->Pipes[kControlPipe].Object, nullptr);

  ULONG transferred = 0, usbd = 0;
  UCHAR level = 0;
  EXPECT_EQ(services_.ControlTransfer(&display, USBD_TRANSFER_DIRECTION_IN,
                                      URB_FUNCTION_VENDOR_DEVICE, protocol::ReqGetBrightness, 0, 0,
                                      1, &level, &transferred, nullptr, &usbd),
            STATUS_INVALID_DEVICE_STATE);
  UCHAR packet[64] = {};
  ULONG id = 0;
  Waits wait;
  EXPECT_EQ(services_.WaitInterruptMessage(&display, 0x83, packet, 64, &id, Waits::Routine, &wait,
                                           nullptr),
            STATUS_INVALID_DEVICE_STATE);
}

}  // namespace
}  // namespace vorn::station::testing
