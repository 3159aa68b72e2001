// The USB bus under a minimal function driver: stacks, URBs, cancels, removal, wait-wake, chaos.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/kernel/wdm.h"
#include "platform/usb/bus/usb_bus.h"
#include "tests/fixtures/scripted_usb_device.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace {

namespace pnp = vorn::kernel::pnp;
using vorn::usb::TransferStatus;

// The bus tests' device: one configuration with bulk OUT 0x02, bulk IN 0x81 and interrupt IN
// 0x83. Control and OUT transfers complete on the device's own thread; IN transfers wait
// until the test feeds data (or are cancelled); everything ends kDeviceGone once the device
// is unplugged. Vendor request 0xEE stalls; other requests' IN data is bRequest + i.
class TestUsbDevice : public vorn::fixtures::ScriptedUsbDevice {
 public:
  // The completion mode goes to the base device. The on_control handler set here decides the
  // result of each control transfer.
  explicit TestUsbDevice(Completion completion = Completion::kOnThread)
      : ScriptedUsbDevice(completion) {
    device_descriptor = {18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, 0x7C,
                         0x3A, 0x5E, 0x0A, 0x01, 0x00, 1, 2, 0,  1};
    configuration = {9, 2,    39, 0,    1,    1, 0, 0xA0, 50,   9,    4,    0,    0,
                     3, 0xFF, 0,  0,    0,    7, 5, 0x02, 2,    0x00, 0x02, 0,    7,
                     5, 0x81, 2,  0x00, 0x02, 0, 7, 5,    0x83, 3,    0x40, 0x00, 1};
    // Stalls vendor request 0xEE. Fills IN data with bRequest + i. Always reports the full length
    // as actual, including for OUT requests.
    on_control = [](vorn::usb::Transfer& t) {
      const vorn::usb::SetupPacket& s = t.setup;
      if ((s.bmRequestType & 0x60) == vorn::usb::kTypeVendor && s.bRequest == 0xEE)
        return TransferStatus::kStall;
      if (s.bmRequestType & vorn::usb::kDirIn)
        for (uint32_t i = 0; i < t.length; ++i) t.buffer[i] = static_cast<uint8_t>(s.bRequest + i);
      t.actual = t.length;
      return TransferStatus::kSuccess;
    };
  }
};

// A small function driver: configures the device at START and keeps its pipe handles.
struct Fdo {
  DEVICE_OBJECT* self;
  DEVICE_OBJECT* lower;
  // Set by Configure in the interface's pipe order. The tests write OUT data through pipes[0],
  // feed reads on 0x81 through pipes[1] and on 0x83 through pipes[2].
  USBD_PIPE_HANDLE pipes[3];
  // True only when both the lower START and Configure succeeded.
  bool started;
};

// STATUS_MORE_PROCESSING_REQUIRED halts completion so that the IRP stays with FdoPnp, which
// completes it again after configuring.
NTSTATUS OnDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copies the stack location so the lower driver sees the same START parameters. The wait happens
// only on STATUS_PENDING, because otherwise the completion routine has already run.
NTSTATUS ForwardAndWait(Fdo* f, IRP* irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, OnDone, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(f->lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Builds a synchronous internal IOCTL whose completion sets done and fills iosb. The URB pointer
// travels in Argument1 of the lower driver's stack location. A non-pending return already holds
// the final status.
NTSTATUS SubmitUrb(DEVICE_OBJECT* lower, URB* urb) {
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0,
                                           nullptr, 0, TRUE, &done, &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS s = IoCallDriver(lower, irp);
  if (s == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    s = iosb.Status;
  }
  return s;
}

// Reads up to 64 bytes of the configuration descriptor, which is enough for the device's 39. It
// then selects interface 0, alternate 0 with any class. The select URB comes from
// USBD_CreateConfigurationRequestEx and is freed on success and on failure.
NTSTATUS Configure(Fdo* f) {
  uint8_t config[64] = {};
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr,
                               sizeof(config), nullptr);
  NTSTATUS s = SubmitUrb(f->lower, &urb);
  if (!NT_SUCCESS(s)) return s;
  auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config);
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
  URB* select = USBD_CreateConfigurationRequestEx(cd, list);
  if (!select) return STATUS_INSUFFICIENT_RESOURCES;
  s = SubmitUrb(f->lower, select);
  if (NT_SUCCESS(s))
    for (int i = 0; i < 3; ++i) f->pipes[i] = list[0].Interface->Pipes[i].PipeHandle;
  ExFreePool(select);
  return s;
}

// START is handled on the way up: the lower stack starts first, then the device is configured,
// then the IRP is completed here. Other minors pass down untouched. On REMOVE the device is
// detached and deleted only after forwarding, and that also frees f.
NTSTATUS FdoPnp(DEVICE_OBJECT* device, IRP* irp) {
  auto* f = static_cast<Fdo*>(device->DeviceExtension);
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_START_DEVICE) {
    NTSTATUS s = ForwardAndWait(f, irp);
    if (NT_SUCCESS(s)) s = Configure(f);
    f->started = NT_SUCCESS(s);
    irp->IoStatus.Status = s;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
  }
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS s = IoCallDriver(f->lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(f->lower);
    IoDeleteDevice(device);
  }
  return s;
}

NTSTATUS FdoPower(DEVICE_OBJECT* device, IRP* irp) {
  // Lets the next power IRP start before this one is passed down with PoCallDriver.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(static_cast<Fdo*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS FdoAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  DEVICE_OBJECT* fdo;
  NTSTATUS s = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  auto* f = static_cast<Fdo*>(fdo->DeviceExtension);
  f->self = fdo;
  f->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Until this flag is cleared, the stack above the PDO is not ready to receive IRPs.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS FdoEntry(DRIVER_OBJECT* driver, PUNICODE_STRING) {
  // No internal-device-control dispatch is installed. The tests therefore send URBs straight to
  // f->lower rather than through this device.
  driver->MajorFunction[IRP_MJ_PNP] = FdoPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FdoPower;
  driver->DriverExtension->AddDevice = FdoAddDevice;
  return STATUS_SUCCESS;
}

// One bulk or interrupt read in flight: its completions are counted.
struct Read {
  IRP* irp;
  URB urb;
  uint8_t buffer[64];
  // Atomic because a completion can run on a bus thread while the test thread reads it. A count
  // above 1 would mean a double completion.
  std::atomic<int> completions{0};
  // Records whether the most recent completion ran at DISPATCH_LEVEL.
  std::atomic<bool> at_dispatch{false};
  KEVENT done;
};

NTSTATUS ReadDone(DEVICE_OBJECT*, IRP* irp, PVOID context) {
  auto* r = static_cast<Read*>(context);
  // irp is not needed; the IRP's state is read from r->irp by the test.
  r->at_dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
  (void)irp;
  ++r->completions;
  KeSetEvent(&r->done, 0, FALSE);
  // Keeps the IRP with the test so it can be reused with IoReuseIrp or freed.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Resets the event and the counter so that each round of a loop starts from zero. The stack
// location is set by hand because the IRP comes from IoAllocateIrp. USBD_SHORT_TRANSFER_OK lets a
// read complete with fewer bytes than length.
void StartRead(Fdo* f, Read* r, USBD_PIPE_HANDLE pipe, ULONG length = 64) {
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  r->completions = 0;
  std::memset(&r->urb, 0, sizeof(r->urb));
  UsbBuildInterruptOrBulkTransferRequest(
      &r->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, r->buffer, nullptr, length,
      USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(r->irp);
  st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  st->Parameters.Others.Argument1 = &r->urb;
  IoSetCompletionRoutine(r->irp, ReadDone, r, TRUE, TRUE, TRUE);
  IoCallDriver(f->lower, r->irp);
}

class UsbBusTest : public vorn::kernel::testing::KernelTest {
 protected:
  // Registers the driver under the hardware ID that the device enumerates as, so that Attach loads
  // Fdo onto the new PDO.
  void SetUp() override {
    KernelTest::SetUp();
    driver_ = vorn::kernel::LoadDriver(u"vorntestfdo", FdoEntry);
    pnp::RegisterDriver(u"USB\\VID_3A7C&PID_0A5E", driver_);
  }
  void TearDown() override {
    // Lets queued PnP work finish before unregistering and unloading. It then checks that no IRP
    // is left inside a driver.
    pnp::WaitIdle();
    pnp::UnregisterDriver(driver_);
    vorn::kernel::UnloadDriver(driver_);
    EXPECT_EQ(vorn::kernel::irp::CheckNoneInDriver(), 0u);
    KernelTest::TearDown();
  }
  // Waits for PnP to go idle so that START has run. The Fdo is read from the top of the PDO's
  // stack, and the result is null if the bus gave no PDO.
  Fdo* Attach(vorn::usb::UsbBus& bus, TestUsbDevice& device) {
    DEVICE_OBJECT* pdo = bus.Attach(device);
    pnp::WaitIdle();
    if (!pdo) return nullptr;
    return static_cast<Fdo*>(IoGetAttachedDevice(pdo)->DeviceExtension);
  }
  DRIVER_OBJECT* driver_ = nullptr;
};

// The pool check sits after the bus scope so that it covers everything the bus freed on teardown.
TEST_F(UsbBusTest, AttachBuildsAStartedStackAndRoutesUrbs) {
  TestUsbDevice device;
  {
    vorn::usb::UsbBus bus;
    pnp::ClearLog();
    Fdo* f = Attach(bus, device);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->started);
    pnp::DevNode* node = pnp::FindNode(f->lower);
    ASSERT_NE(node, nullptr);
    pnp::NodeInfo info = pnp::Info(node);
    EXPECT_EQ(info.device_id, u"USB\\VID_3A7C&PID_0A5E");
    EXPECT_EQ(info.state, pnp::NodeState::kStarted);
    EXPECT_EQ(info.compatible_ids.at(0), u"USB\\Class_FF&SubClass_00&Prot_00");
    EXPECT_TRUE(info.has_bus_information);
    auto log = pnp::Log();
    auto at = [&](const std::string& what) {
      // A missing entry yields log.size(), so the ordering check below also fails if START was
      // never logged before QUERY_ID.
      return std::find(log.begin(), log.end(), what) - log.begin();
    };
    EXPECT_LT(at("QUERY_ID USB\\VID_3A7C&PID_0A5E"), at("START USB\\VID_3A7C&PID_0A5E"));
    ASSERT_TRUE(f->pipes[0] && f->pipes[1] && f->pipes[2]);

    // Driver key property, asked first for its size.
    ULONG needed = 0;
    EXPECT_EQ(IoGetDeviceProperty(f->self, DevicePropertyDriverKeyName, 0, nullptr, &needed),
              STATUS_BUFFER_TOO_SMALL);
    // The size is in UTF-16 bytes and includes the terminator: a 10-character key needs 22.
    EXPECT_EQ(needed, (info.driver_key.size() + 1) * 2);

    // Vendor requests: data IN, and a stall with its USBD status.
    uint8_t data[4] = {};
    URB urb{};
    // Request 0xB0 with wIndex 4 reads 4 bytes. The handler fills them with 0xB0 + i, so data[3]
    // is 0xB3.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0xB0, 0, 4, data,
                          nullptr, 4, nullptr);
    EXPECT_EQ(SubmitUrb(f->lower, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);
    EXPECT_EQ(data[3], 0xB3);
    vorn::usb::SetupPacket last = device.ControlLog().back();
    EXPECT_EQ(last.bmRequestType, 0xC0);
    EXPECT_EQ(last.wIndex, 4);
    // Request 0xEE stalls. The bus reports this as STATUS_UNSUCCESSFUL, with the stall in the
    // URB's USBD status.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0xEE, 0, 0, nullptr,
                          nullptr, 0, nullptr);
    EXPECT_EQ(SubmitUrb(f->lower, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

    // Bulk OUT reaches the device's endpoint 0x02; a stale pipe handle is refused.
    uint8_t payload[5] = {1, 2, 3, 4, 5};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           f->pipes[0], payload, nullptr, 5, USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    EXPECT_EQ(SubmitUrb(f->lower, &urb), STATUS_SUCCESS);
    EXPECT_EQ(device.Written(0x02), std::vector<uint8_t>(payload, payload + 5));
    // Passes the payload's address as the pipe handle, which the bus never issued.
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), payload,
                                           payload, nullptr, 5, 0, nullptr);
    EXPECT_EQ(SubmitUrb(f->lower, &urb), STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(vorn::kernel::pool::AllOutstanding().size(), 0u);
}

// Over 300 rounds, a feeder thread races IoCancelIrp for the same held read. Either outcome is
// allowed, but each round must complete exactly once and at DISPATCH_LEVEL.
TEST_F(UsbBusTest, CancelAgainstCompletionCompletesEachReadOnce) {
  TestUsbDevice device;
  vorn::usb::UsbBus bus;
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  Read r;
  // One stack location more than the lower stack needs.
  r.irp = IoAllocateIrp(static_cast<CCHAR>(f->lower->StackSize + 1), FALSE);
  int cancelled = 0, fed = 0;
  for (int i = 0; i < 300; ++i) {
    if (i) IoReuseIrp(r.irp, STATUS_SUCCESS);
    StartRead(f, &r, f->pipes[1]);
    while (device.PendingCount() == 0) std::this_thread::yield();
    std::thread feeder([&] { device.Feed(0x81, {9, 9, 9}); });
    // Yields on odd rounds only, which shifts which side of the race tends to win.
    if (i % 2) std::this_thread::yield();
    IoCancelIrp(r.irp);
    feeder.join();
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(r.completions, 1);
    EXPECT_TRUE(r.at_dispatch);
    NTSTATUS s = r.irp->IoStatus.Status;
    ASSERT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << StatusName(s);
    if (s == STATUS_CANCELLED) {
      ++cancelled;
      EXPECT_EQ(r.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    } else {
      ++fed;
      // The feeder sent 3 bytes, so a fed read reports a short length of 3.
      EXPECT_EQ(r.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    }
  }
  EXPECT_EQ(cancelled + fed, 300);
  // Gives any late second completion time to show up before the final check.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.completions, 1);
  IoFreeIrp(r.irp);
}

TEST_F(UsbBusTest, SurpriseRemovalWithReadsPendingCompletesThemAndTearsDown) {
  TestUsbDevice device;
  vorn::usb::UsbBus bus;
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  // Kept because the REMOVE that follows deletes the Fdo and its extension.
  DEVICE_OBJECT* lower = f->lower;
  Read reads[3];
  for (Read& r : reads) {
    r.irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
    StartRead(f, &r, f->pipes[2]);
  }
  pnp::ClearLog();
  // Unplugging ends the held reads with kDeviceGone. The bus reports this as
  // STATUS_DEVICE_NOT_CONNECTED with USBD_STATUS_DEVICE_GONE, and detaching then runs surprise
  // removal followed by remove.
  device.Unplug();
  bus.Detach(device);
  pnp::WaitIdle();
  for (Read& r : reads) {
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    IoFreeIrp(r.irp);
  }
  auto log = pnp::Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 2], "SURPRISE_REMOVAL USB\\VID_3A7C&PID_0A5E");
  EXPECT_EQ(log.back(), "REMOVE USB\\VID_3A7C&PID_0A5E");
  EXPECT_EQ(pnp::FindNodeById(u"USB\\VID_3A7C&PID_0A5E"), nullptr);
}

// Runs once woken and once cancelled. Each time, the wait-wake must still be pending after the bus
// holds it, and afterwards no wait-wake may be left for InjectWake to find.
TEST_F(UsbBusTest, WaitWakeStaysPendingUntilWokenOrCancelled) {
  TestUsbDevice device;
  vorn::usb::UsbBus bus;
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  struct Result {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
  } result;
  for (bool wake : {true, false}) {
    KeInitializeEvent(&result.done, NotificationEvent, FALSE);
    POWER_STATE state;
    state.SystemState = PowerSystemSleeping3;
    IRP* irp = nullptr;
    ASSERT_EQ(PoRequestPowerIrp(
                  f->lower, IRP_MN_WAIT_WAKE, state,
                  [](DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID ctx, IO_STATUS_BLOCK* io) {
                    auto* r = static_cast<Result*>(ctx);
                    r->status = io->Status;
                    KeSetEvent(&r->done, 0, FALSE);
                  },
                  &result, &irp),
              STATUS_PENDING);
    while (!bus.WaitWakePending(device)) std::this_thread::yield();
    // A zero timeout polls the event: STATUS_TIMEOUT proves the callback has not run yet.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, &zero),
              STATUS_TIMEOUT);
    if (wake)
      EXPECT_TRUE(bus.InjectWake(device));
    else
      EXPECT_TRUE(IoCancelIrp(irp));
    KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(result.status, wake ? STATUS_SUCCESS : STATUS_CANCELLED);
    EXPECT_FALSE(bus.InjectWake(device));
  }
  // Lets the power-completion work finish before teardown.
  vorn::kernel::WaitWorkIdle();
}

// Same as ReadDone but without the IRQL check, for the chaos writes.
NTSTATUS CountDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  auto* r = static_cast<Read*>(context);
  ++r->completions;
  KeSetEvent(&r->done, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Where a URB's completion routine ran.
struct Landing {
  std::atomic<bool> ran{false};
  std::thread::id thread;
  KIRQL irql = PASSIVE_LEVEL;
  KEVENT done;
};

// Records the thread and the IRQL first and sets ran last, so a true ran means both are already
// filled in.
NTSTATUS Landed(DEVICE_OBJECT*, IRP*, PVOID context) {
  auto* l = static_cast<Landing*>(context);
  l->thread = std::this_thread::get_id();
  l->irql = KeGetCurrentIrql();
  l->ran = true;
  KeSetEvent(&l->done, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends |urb| and waits for its completion; |before_return| tells whether the completion had
// run when IoCallDriver returned.
void SendAndLand(Fdo* f, URB* urb, Landing* l, bool* before_return) {
  KeInitializeEvent(&l->done, NotificationEvent, FALSE);
  IRP* irp = IoAllocateIrp(static_cast<CCHAR>(f->lower->StackSize + 1), FALSE);
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  st->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, Landed, l, TRUE, TRUE, TRUE);
  // Reading ran right after IoCallDriver shows whether the completion had already run. It can be
  // true on a bus thread too, which is why only the on-this-thread case asserts it.
  IoCallDriver(f->lower, irp);
  *before_return = l->ran;
  KeWaitForSingleObject(&l->done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
}

// A bulk OUT write the device took inside Submit completes on the submitting thread (before
// IoCallDriver returns, at DISPATCH_LEVEL) only when the bus is asked to; one the device
// finishes on its own thread, and every control transfer, still come from the bus's
// completion thread.
TEST_F(UsbBusTest, BulkOutTakenAtOnceCompletesOnTheSubmittingThreadWhenAsked) {
  using Completion = vorn::fixtures::ScriptedUsbDevice::Completion;
  struct Case {
    bool at_once;
    Completion device;
    bool expect_here;
  };
  // Only a bus asked to complete at once, together with a device that takes the write inside
  // Submit, completes on the submitting thread. With the other two combinations the completion
  // comes from the bus's thread.
  for (const Case& c :
       {Case{true, Completion::kInline, true}, Case{false, Completion::kInline, false},
        Case{true, Completion::kOnThread, false}}) {
    SCOPED_TRACE(testing::Message() << "at once " << c.at_once << ", device inline "
                                    << (c.device == Completion::kInline));
    TestUsbDevice device(c.device);
    vorn::usb::BusOptions options;
    options.complete_bulk_out_at_once = c.at_once;
    vorn::usb::UsbBus bus(options);
    Fdo* f = Attach(bus, device);
    ASSERT_NE(f, nullptr);
    uint8_t payload[300];
    std::memset(payload, 0x5A, sizeof payload);
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           f->pipes[0], payload, nullptr, sizeof payload, 0,
                                           nullptr);
    Landing write;
    bool before_return = false;
    SendAndLand(f, &urb, &write, &before_return);
    EXPECT_EQ(write.thread == std::this_thread::get_id(), c.expect_here);
    // On the completion thread it may still land before IoCallDriver returns.
    if (c.expect_here) {
      EXPECT_TRUE(before_return);
    }
    EXPECT_EQ(write.irql, DISPATCH_LEVEL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, sizeof payload);
    EXPECT_EQ(device.Written(0x02), std::vector<uint8_t>(payload, payload + sizeof payload));

    uint8_t data[4] = {};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0xB0, 0, 4, data,
                          nullptr, 4, nullptr);
    Landing control;
    SendAndLand(f, &urb, &control, &before_return);
    // Control transfers never complete on the submitting thread, in any of the three cases.
    EXPECT_NE(control.thread, std::this_thread::get_id());
    EXPECT_EQ(data[3], 0xB3);
  }
}

// A URB whose buffer is an MDL moves no more than the MDL describes: a longer one is refused.
TEST_F(UsbBusTest, UrbLongerThanItsMdlIsRefusedAndMovesNothing) {
  TestUsbDevice device;
  vorn::usb::UsbBus bus;
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  uint8_t buffer[8];
  for (ULONG length : {4u, 5u}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    std::memset(buffer, 0, sizeof buffer);
    // The MDL covers only the first 4 of the buffer's 8 bytes. Length 4 fits; length 5 must be
    // refused with one recorded violation.
    PMDL mdl = IoAllocateMdl(buffer, 4, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    const bool fits = length <= 4;
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_IN,
                          0, 0xB0, 0, 4, nullptr, mdl, length, nullptr);
    auto v = ExpectViolations([&] {
      EXPECT_EQ(SubmitUrb(f->lower, &urb), fits ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    });
    EXPECT_EQ(v.size(), fits ? 0u : 1u);
    EXPECT_EQ(buffer[3], fits ? 0xB3 : 0);
    // Byte 4 lies outside the MDL and stays 0 in both rounds, so nothing was written past the MDL.
    EXPECT_EQ(buffer[4], 0);
    const size_t written = device.Written(0x02).size();
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           f->pipes[0], nullptr, mdl, length, 0, nullptr);
    v = ExpectViolations([&] {
      EXPECT_EQ(SubmitUrb(f->lower, &urb), fits ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    });
    EXPECT_EQ(v.size(), fits ? 0u : 1u);
    // A refused write adds nothing to endpoint 0x02. An accepted one adds exactly length bytes.
    EXPECT_EQ(device.Written(0x02).size(), written + (fits ? length : 0));
    IoFreeMdl(mdl);
  }
}

// A URB whose header gives fewer bytes than its function's fields is refused unread.
TEST_F(UsbBusTest, UrbShorterThanItsFunctionIsRefused) {
  TestUsbDevice device;
  vorn::usb::UsbBus bus;
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  uint8_t payload[4] = {1, 2, 3, 4};
  // Trim 0 is the control case. Trim 1 makes the header one byte shorter than the function's
  // structure.
  for (USHORT trim : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "trimmed by " << trim);
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, static_cast<USHORT>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) - trim), f->pipes[0],
        payload, nullptr, sizeof payload, 0, nullptr);
    EXPECT_EQ(SubmitUrb(f->lower, &urb), trim ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    size_t controls = device.ControlLog().size();
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          static_cast<USHORT>(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) - trim),
                          0, 0, 0xB1, 0, 0, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(SubmitUrb(f->lower, &urb), trim ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Status, trim ? USBD_STATUS_INVALID_PARAMETER : USBD_STATUS_SUCCESS);
    // A refused request never reaches the device, so its control log does not grow.
    EXPECT_EQ(device.ControlLog().size(), controls + (trim ? 0 : 1));
  }
  // Only the untrimmed round's 4 bytes reach endpoint 0x02.
  EXPECT_EQ(device.Written(0x02), std::vector<uint8_t>(payload, payload + 4));
}

// Puts 200 writes in flight at once under chaos. Each must complete once and successfully, and the
// lengths reported must add up to exactly the bytes the device saw, including chaos short
// transfers. Seed 42 must exercise every chaos path counted below.
TEST_F(UsbBusTest, ChaosWritesEachCompleteOnceAndAccountForTheirBytes) {
  TestUsbDevice device;
  vorn::usb::BusOptions options;
  options.chaos = true;
  options.chaos_seed = 42;
  options.chaos_cancel_percent = 0;  // the test device completes OUT transfers at once
  vorn::usb::UsbBus bus(options);
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  constexpr int kWrites = 200;
  std::vector<std::unique_ptr<Read>> writes;
  uint64_t reported = 0;
  for (int i = 0; i < kWrites; ++i) {
    auto w = std::make_unique<Read>();
    w->irp = IoAllocateIrp(static_cast<CCHAR>(f->lower->StackSize + 1), FALSE);
    KeInitializeEvent(&w->done, NotificationEvent, FALSE);
    // Each buffer holds i truncated to a byte, so the writes differ in content.
    std::memset(w->buffer, i, sizeof(w->buffer));
    UsbBuildInterruptOrBulkTransferRequest(&w->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           f->pipes[0], w->buffer, nullptr, 64,
                                           USBD_SHORT_TRANSFER_OK, nullptr);
    IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(w->irp);
    st->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    st->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    st->Parameters.Others.Argument1 = &w->urb;
    IoSetCompletionRoutine(w->irp, CountDone, w.get(), TRUE, TRUE, TRUE);
    IoCallDriver(f->lower, w->irp);
    writes.push_back(std::move(w));
  }
  for (auto& w : writes) {
    KeWaitForSingleObject(&w->done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(w->completions, 1);
    EXPECT_EQ(w->irp->IoStatus.Status, STATUS_SUCCESS);
    reported += w->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    IoFreeIrp(w->irp);
  }
  EXPECT_EQ(reported, device.Written(0x02).size());
  auto c = bus.Counters();
  EXPECT_GT(c.chaos_delays, 0u);
  EXPECT_GT(c.chaos_short, 0u);
  EXPECT_GT(c.chaos_inline, 0u);
}

// Under chaos with 30% of reads scheduled for cancel, each read must complete once. Both cancelled
// and fed reads must occur, and the bus must count at least one chaos cancel.
TEST_F(UsbBusTest, ChaosCancellationsOfReadsEachCompleteOnce) {
  TestUsbDevice device;
  vorn::usb::BusOptions options;
  options.chaos = true;
  options.chaos_seed = 7;
  options.chaos_cancel_percent = 30;
  vorn::usb::UsbBus bus(options);
  Fdo* f = Attach(bus, device);
  ASSERT_NE(f, nullptr);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    // Slow enough that scheduled cancels find reads still waiting.
    while (feeding) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      // Feed returns false when no read is held. Those calls are simply dropped.
      device.Feed(0x83, std::vector<uint8_t>(64, 0x42));
    }
  });
  Read r;
  r.irp = IoAllocateIrp(static_cast<CCHAR>(f->lower->StackSize + 1), FALSE);
  int cancelled = 0, done = 0;
  for (int i = 0; i < 200; ++i) {
    if (i) IoReuseIrp(r.irp, STATUS_SUCCESS);
    StartRead(f, &r, f->pipes[2]);
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(r.completions, 1);
    NTSTATUS s = r.irp->IoStatus.Status;
    ASSERT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << StatusName(s);
    (s == STATUS_CANCELLED ? cancelled : done)++;
  }
  // The feeder is stopped and joined before the IRP is freed and before the device and bus leave
  // scope.
  feeding = false;
  feeder.join();
  IoFreeIrp(r.irp);
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(done, 0);
  EXPECT_GT(bus.Counters().chaos_cancels, 0u);
}

}  // namespace
