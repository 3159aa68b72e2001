// Requests on the control interface that reach the station in an order a single call never
// shows: a request sent before its handle was closed that arrives after the handle's cleanup.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"
#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/control_codes.h"
#include "protocol/frame_descriptor.h"
#include "protocol/interrupt_packet.h"
#include "tests/station/control_fixture.h"

namespace vorn::station::testing {
namespace {

using namespace protocol;

constexpr uint8_t kBulkOutEndpoint = 0x02;

// A full RGB frame of view 0, |width| x |height|.
std::vector<UCHAR> FrameMessage(uint16_t width, uint16_t height, uint32_t sequence) {
  const uint32_t pixels = uint32_t{width} * height * 3;
  FrameDescriptor d;
  d.PacketKind = ToWire(FramePacketKind::FullView0);
  d.PayloadLength = pixels;
  d.Sequence = sequence;
  d.Layout = ToWire(SurfaceFormat::Rgb24);
  d.Full.Stride1 = static_cast<uint16_t>(width * 3);
  d.Full.Format = ToWire(SurfaceFormat::Rgb24);
  d.Full.Width = width;
  d.Full.Height = height;
  std::vector<UCHAR> m(kBusMessageHeaderSize + kFrameDescriptorSize + pixels, 0);
  StoreLe32(m.data(), ToWire(BusMessageType::Display));
  StoreLe32(m.data() + 4, kFrameDescriptorSize + pixels);
  EXPECT_TRUE(EncodeFrameDescriptor(d, MutableByteSpan(m.data() + 32, kFrameDescriptorSize)));
  return m;
}

class ControlSequenceTest : public ControlTest {
 protected:
  // A user-event request on |file| sent straight to the station, as the I/O manager sends one
  // a caller issued before another thread closed the handle: it may reach the driver after the
  // handle's cleanup.
  NTSTATUS LateUserEvent(FILE_OBJECT* file, UCHAR reg, UCHAR slot, HANDLE event) {
    UCHAR in[16] = {reg, slot};
    StoreLe64(in + 8, reinterpret_cast<uintptr_t>(event));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_OP_USER_EVENT, station_->DeviceObject, in, 16,
                                             nullptr, 0, FALSE, &done, &io);
    EXPECT_NE(irp, nullptr);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    if (IoCallDriver(station_->DeviceObject, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return io.Status;
  }
};

TEST_F(ControlSequenceTest, ARegisterArrivingAfterItsHandlesCleanupHoldsNoSlot) {
  ASSERT_NE(Start(Profile(8), true), nullptr);
  ASSERT_EQ(ReadFlag(station_->NsMode), 1);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u""), &file), STATUS_SUCCESS);
  // A message the chip holds keeps the file open once its handle is closed, as any request
  // still in flight does.
  chip_->script().OnEndpoint(kBulkOutEndpoint, {chip::ScriptKind::kTimeOut, 1});
  std::vector<UCHAR> frame = FrameMessage(4, 2, 1);
  UCHAR none[8] = {};
  auto held = kernel::io::Request::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, none, 8, frame.data(),
                                                 ULONG(frame.size()));
  ASSERT_EQ(held->dispatch_status(), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));
  kernel::io::Close(file);  // the cleanup reaches the station; the close waits for the message

  HANDLE late_handle = nullptr, other_handle = nullptr;
  KEVENT* late_event = kernel::CreateEventObject(NotificationEvent, false, &late_handle);
  KEVENT* other_event = kernel::CreateEventObject(NotificationEvent, false, &other_handle);
  ASSERT_NE(late_event, nullptr);
  ASSERT_NE(other_event, nullptr);
  // No cleanup will come for this file again: a slot it took would stay taken for good.
  EXPECT_EQ(LateUserEvent(file, 1, 0, late_handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(station_->UserEvents[0].Event, nullptr);

  // The slot is free for the next client, whose events the chip sets.
  HANDLE h = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR in[16] = {1, 0};
  StoreLe64(in + 8, reinterpret_cast<uintptr_t>(other_handle));
  IoctlResult r = Ioctl(h, IOCTL_OP_USER_EVENT, in, 16, nullptr, 0);
  EXPECT_TRUE(r.ok) << r.error;
  chip_->RaiseNsEvent(kEventMonitorStatus0);
  EXPECT_TRUE(WaitFor([&] { return KeReadStateEvent(other_event) != 0; }));
  EXPECT_EQ(KeReadStateEvent(late_event), 0);

  held->Cancel();
  ASSERT_TRUE(held->Wait(std::chrono::seconds(60)));
  Close(h);
  EXPECT_EQ(station_->UserEvents[0].Event, nullptr);
  EXPECT_EQ(station_->UserEvents[1].Event, nullptr);
  ZwClose(late_handle);
  ZwClose(other_handle);
}

NTSTATUS SignalIrpDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A message whose caller cancels it on another thread while the I/O manager is handing it to
// the station, before the station has installed its cancel routine: the cancel finds none to
// call and only marks the IRP.
TEST_F(ControlSequenceTest, AMessageCancelledBeforeItReachesTheStationIsNotSent) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u""), &file), STATUS_SUCCESS);
  std::vector<UCHAR> cancelled = FrameMessage(4, 2, 1);
  UCHAR in[8] = {};
  DEVICE_OBJECT* fdo = station_->DeviceObject;
  IRP* irp = IoAllocateIrp(fdo->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  irp->RequestorMode = UserMode;
  irp->AssociatedIrp.SystemBuffer = in;
  irp->UserBuffer = cancelled.data();
  irp->MdlAddress = IoAllocateMdl(cancelled.data(), ULONG(cancelled.size()), FALSE, FALSE, nullptr);
  ASSERT_NE(irp->MdlAddress, nullptr);
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  st->FileObject = file;
  st->Parameters.DeviceIoControl.IoControlCode = IOCTL_OP_SEND_MESSAGE;
  st->Parameters.DeviceIoControl.InputBufferLength = 8;
  st->Parameters.DeviceIoControl.OutputBufferLength = ULONG(cancelled.size());
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalIrpDone, &done, TRUE, TRUE, TRUE);
  EXPECT_FALSE(IoCancelIrp(irp));
  IoCallDriver(fdo, irp);
  LARGE_INTEGER bound;
  bound.QuadPart = -600'000'000;  // 60 s
  ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  IoFreeMdl(irp->MdlAddress);
  IoFreeIrp(irp);

  // The next message goes out on the same channel after anything sent before it: once it is
  // done, the chip has every frame it will get.
  std::vector<UCHAR> next = FrameMessage(4, 2, 2);
  EXPECT_EQ(kernel::io::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in, 8, next.data(),
                                      ULONG(next.size())),
            STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return chip_->frames().FullFrames(0) >= 1; }));
  EXPECT_EQ(chip_->frames().FullFrames(0), 1u) << "the cancelled message was sent";
  kernel::io::Close(file);
}

}  // namespace
}  // namespace vorn::station::testing
