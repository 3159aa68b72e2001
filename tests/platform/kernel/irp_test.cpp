/*
 * Exercises the kernel emulation's IRP handling, and its checks of driver rules, through a small
 * driver whose one dispatch routine, Control, picks a behaviour by control code. The fixture loads
 * that driver with one device per test, and its TearDown expects no device left alive. Tests
 * either send a request through Call or build or allocate an IRP themselves. They then read back
 * the I/O status block, the emulated pool, or the list of IRPs still held in a driver.
 * ExpectViolations collects what the tracker reports while its lambda runs, so each fault a test
 * provokes happens inside one.
 */
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/wdm.h"
#include "tests/fixtures/wait_until.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace {

using vorn::kernel::testing::KernelTest;

// A driver that answers one buffered code with |g_answer| bytes of Information, holds another
// pending with a cancel routine, and completes a third twice.
ULONG_PTR g_answer = 0;
// The IRP Control keeps pending for 0x222404 and 0x22240C; whichever path completes it clears
// this.
IRP* g_held = nullptr;

// Called with the cancel spin lock held, so it releases that lock first, at the IRQL saved in the
// IRP. The exchange gives the IRP to this routine only if g_held still names it, so a request
// another path already took is not completed again.
void HeldCancel(DEVICE_OBJECT*, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_held), nullptr) == irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Completes at once with success and zero bytes of Information, so the IRP is finished inside
// IoCallDriver; the stopped-completion and resubmit tests rely on that.
NTSTATUS Complete0(IRP* irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Sole dispatch routine of the test driver; any code not listed here lands in the
// double-completing default.
NTSTATUS Control(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  switch (st->Parameters.DeviceIoControl.IoControlCode) {
    case 0x222400:  // buffered
      // Fills the whole output length but reports g_answer bytes, so the test sees how much is
      // copied back: with 10 bytes of output and g_answer = 8, bytes 0 to 7 reach the caller and
      // byte 8 stays 0.
      std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A,
                  st->Parameters.DeviceIoControl.OutputBufferLength);
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = g_answer;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case 0x222404:  // held until cancelled
      // Marked pending and published in g_held before the cancel routine is set, so HeldCancel can
      // find it once cancellation is possible.
      IoMarkIrpPending(irp);
      g_held = irp;
      IoSetCancelRoutine(irp, HeldCancel);
      return STATUS_PENDING;
    case 0x222408:  // completed at once with its input length as Information
      return Complete0(irp);
    case 0x22240C:  // held with a cancel routine that forgets the cancel spin lock
      IoMarkIrpPending(irp);
      g_held = irp;
      // Completes the IRP as cancelled without calling IoReleaseCancelSpinLock; the matching test
      // expects one violation naming that lock.
      IoSetCancelRoutine(irp, [](DEVICE_OBJECT*, IRP* held) {
        g_held = nullptr;
        held->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(held, IO_NO_INCREMENT);
      });
      return STATUS_PENDING;
    default:  // completed twice: a fault the tracker must catch
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
  }
}

// Sets only the device-control dispatch routine.
NTSTATUS Entry(DRIVER_OBJECT* driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  return STATUS_SUCCESS;
}

class IrpTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    driver_ = vorn::kernel::LoadDriver(u"vornirptest", Entry);
    // The device has no extension and is the target of every request built through Call.
    IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
  }
  void TearDown() override {
    IoDeleteDevice(device_);
    vorn::kernel::UnloadDriver(driver_);
    // The device is deleted before its driver unloads, and the count then shows no test left a
    // device alive.
    EXPECT_EQ(vorn::kernel::LiveDeviceCount(), 0u);
    KernelTest::TearDown();
  }
  // Builds a device-control request with no input that signals the local event on completion. It
  // waits on that event only when the driver answered STATUS_PENDING, since a synchronous
  // completion has already filled iosb; the event lives on this frame, so the wait must come
  // before returning.
  NTSTATUS Call(ULONG code, void* out, ULONG out_length, IO_STATUS_BLOCK* iosb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IRP* irp = IoBuildDeviceIoControlRequest(code, device_, nullptr, 0, out, out_length, FALSE,
                                             &done, iosb);
    NTSTATUS s = IoCallDriver(device_, irp);
    if (s == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb->Status;
  }
  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* device_ = nullptr;
};

TEST_F(IrpTest, BufferedAnswerIsCopiedBackNeverPastTheOutputLength) {
  uint8_t out[12];
  std::memset(out, 0, sizeof(out));
  IO_STATUS_BLOCK iosb{};
  g_answer = 8;
  EXPECT_EQ(Call(0x222400, out, 10, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(out[7], 0x5A);
  EXPECT_EQ(out[8], 0);
  g_answer = 16;  // more than the caller's 10 bytes
  std::memset(out, 0, sizeof(out));
  // 16 bytes reported against a 10-byte output: one violation, and the copy still stops at the
  // caller's length, so byte 9 is filled and byte 10 stays 0.
  auto v = ExpectViolations([&] { Call(0x222400, out, 10, &iosb); });
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(out[9], 0x5A);
  EXPECT_EQ(out[10], 0);
  // The system buffers of both requests have gone back to the pool.
  EXPECT_EQ(vorn::kernel::pool::AllOutstanding().size(), 0u);
}

TEST_F(IrpTest, DoubleCompletionIsCaught) {
  // An IRP the test owns (so the second completion touches live memory).
  IRP* irp = IoAllocateIrp(device_->StackSize, FALSE);
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  // 0x222410 matches no case in Control, so it reaches the default that completes twice.
  st->Parameters.DeviceIoControl.IoControlCode = 0x222410;
  auto v = ExpectViolations([&] { IoCallDriver(device_, irp); });
  bool found = false;
  for (auto& text : v) found |= text.find("double completion") != std::string::npos;
  EXPECT_TRUE(found);
  // The test allocated this IRP, so it frees it itself after both completions.
  IoFreeIrp(irp);
}

TEST_F(IrpTest, HeldIrpShowsAsMissingCompletionUntilCancelled) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IRP* irp =
      IoBuildDeviceIoControlRequest(0x222404, device_, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
  // InDriver lists the IRPs a driver still holds; the held one names the device it was sent to.
  auto held = vorn::kernel::irp::InDriver();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].device, device_);
  // Checking while an IRP is pending counts as one violation.
  auto v = ExpectViolations([] { vorn::kernel::irp::CheckNoneInDriver(); });
  EXPECT_EQ(v.size(), 1u);
  // IoCancelIrp runs HeldCancel, which completes the request as cancelled and so sets done.
  EXPECT_TRUE(IoCancelIrp(irp));
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  EXPECT_TRUE(vorn::kernel::irp::InDriver().empty());
}

// Shared with StopHere through the completion context: calls counts its runs, resubmit how many
// more sends remain, device is where they go, and done is set when it finally stops.
struct Stopper {
  KEVENT done;
  int calls = 0;
  int resubmit = 0;
  DEVICE_OBJECT* device = nullptr;
};

// Always returns STATUS_MORE_PROCESSING_REQUIRED, so completion halts here and the IRP stays with
// its issuer. While resubmit is above zero, it sets up the next stack location again and registers
// itself anew. Because Complete0 finishes synchronously, the routine runs again inside
// IoCallDriver: resubmit = 3 gives four calls before done is set.
NTSTATUS StopHere(DEVICE_OBJECT*, IRP* irp, PVOID context) {
  auto* s = static_cast<Stopper*>(context);
  ++s->calls;
  if (s->resubmit > 0) {  // send the same IRP again from its completion
    --s->resubmit;
    IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
    st->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = 0x222408;
    IoSetCompletionRoutine(irp, StopHere, s, TRUE, TRUE, TRUE);
    IoCallDriver(s->device, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  KeSetEvent(&s->done, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, StoppedCompletionResumesLaterAndFinishesTheBuiltRequest) {
  // The control-transfer pattern: the routine stops completion, the waiter completes again.
  Stopper stopper;
  KeInitializeEvent(&stopper.done, NotificationEvent, FALSE);
  KEVENT user;
  KeInitializeEvent(&user, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Preset to pending, so the test can see the block is not written while completion is stopped.
  iosb.Status = STATUS_PENDING;
  IRP* irp =
      IoBuildDeviceIoControlRequest(0x222408, device_, nullptr, 0, nullptr, 0, FALSE, &user, &iosb);
  IoSetCompletionRoutine(irp, StopHere, &stopper, TRUE, TRUE, TRUE);
  IoCallDriver(device_, irp);
  KeWaitForSingleObject(&stopper.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_PENDING);   // not finished yet
  IoCompleteRequest(irp, IO_NO_INCREMENT);  // finishes and frees it
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  // The built request's user event is signalled only by the second completion.
  EXPECT_EQ(KeReadStateEvent(&user), 1);
  EXPECT_EQ(vorn::kernel::pool::AllOutstanding().size(), 0u);
}

TEST_F(IrpTest, CompletionRoutineMayResubmitItsIrp) {
  Stopper stopper;
  KeInitializeEvent(&stopper.done, NotificationEvent, FALSE);
  stopper.resubmit = 3;
  stopper.device = device_;
  // The test's own IRP, with one stack location more than the device's stack size.
  IRP* irp = IoAllocateIrp(static_cast<CCHAR>(device_->StackSize + 1), FALSE);
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  st->Parameters.DeviceIoControl.IoControlCode = 0x222408;
  IoSetCompletionRoutine(irp, StopHere, &stopper, TRUE, TRUE, TRUE);
  IoCallDriver(device_, irp);
  KeWaitForSingleObject(&stopper.done, Executive, KernelMode, FALSE, nullptr);
  // Three resubmissions plus the final run.
  EXPECT_EQ(stopper.calls, 4);
  EXPECT_TRUE(vorn::kernel::irp::InDriver().empty());
  // The IRP is reset after its four completions and then freed by the test that allocated it.
  IoReuseIrp(irp, STATUS_SUCCESS);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelRoutineThatKeepsTheCancelLockIsCaught) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IRP* irp =
      IoBuildDeviceIoControlRequest(0x22240C, device_, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  IoCallDriver(device_, irp);
  auto v = ExpectViolations([&] { IoCancelIrp(irp); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("cancel spin lock"), std::string::npos);
  // After the violation, the thread is back at passive level and the IRP still ended cancelled.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
}

// Holds every system worker: started counts the workers inside BlockWork, and release lets them
// all go.
struct WorkBlocker {
  KEVENT release;
  std::atomic<int> started{0};
};

void BlockWork(DEVICE_OBJECT*, PVOID context) {
  auto* b = static_cast<WorkBlocker*>(context);
  ++b->started;
  KeWaitForSingleObject(&b->release, Executive, KernelMode, FALSE, nullptr);
}

// Counts the runs of the item under test through the atomic passed as context.
void CountWork(DEVICE_OBJECT*, PVOID context) { ++*static_cast<std::atomic<int>*>(context); }

TEST_F(IrpTest, WorkItemFreedOrQueuedAgainWhileQueuedIsCaught) {
  WorkBlocker blocker;
  KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
  // Every system worker busy, so the next item stays in the queue.
  std::vector<PIO_WORKITEM> busy;
  for (int i = 0; i < vorn::kernel::kSystemWorkerThreads; ++i) {
    busy.push_back(IoAllocateWorkItem(device_));
    IoQueueWorkItem(busy.back(), BlockWork, DelayedWorkQueue, &blocker);
  }
  // Every worker must be blocked first; otherwise a free worker could run the item, and it would
  // no longer be queued.
  ASSERT_TRUE(vorn::fixtures::WaitUntil(
      [&] { return blocker.started.load() == vorn::kernel::kSystemWorkerThreads; }));
  std::atomic<int> runs{0};
  PIO_WORKITEM item = IoAllocateWorkItem(device_);
  IoQueueWorkItem(item, CountWork, DelayedWorkQueue, &runs);
  // Queueing the still-queued item again and then freeing it give two violations, in that order.
  auto v = ExpectViolations([&] {
    IoQueueWorkItem(item, CountWork, DelayedWorkQueue, &runs);
    IoFreeWorkItem(item);
  });
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("queued again"), std::string::npos);
  EXPECT_NE(v[1].find("freed while queued"), std::string::npos);
  KeSetEvent(&blocker.release, 0, FALSE);
  vorn::kernel::WaitWorkIdle();
  // One run only: queueing it again while it was queued added none.
  EXPECT_EQ(runs.load(), 1);
  // Once its routine has run, the item is the driver's to queue again or free.
  IoQueueWorkItem(item, CountWork, DelayedWorkQueue, &runs);
  vorn::kernel::WaitWorkIdle();
  EXPECT_EQ(runs.load(), 2);
  IoFreeWorkItem(item);
  // The blocking items have run, so they can be freed.
  for (PIO_WORKITEM w : busy) IoFreeWorkItem(w);
}

TEST_F(IrpTest, TimerStillSetInADeletedDevicesExtensionIsCaught) {
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(
      IoCreateDevice(driver_, sizeof(KTIMER), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
      STATUS_SUCCESS);
  // The timer lives in the device extension, which is sized for one KTIMER, so deleting the device
  // takes it while it is set.
  auto* timer = static_cast<KTIMER*>(device->DeviceExtension);
  KeInitializeTimer(timer);
  LARGE_INTEGER due;
  // A negative due time is relative, in 100-nanosecond units.
  due.QuadPart = -10'000'000;  // a second
  KeSetTimer(timer, due, nullptr);
  auto v = ExpectViolations([&] { IoDeleteDevice(device); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("timer"), std::string::npos);
}

}  // namespace
