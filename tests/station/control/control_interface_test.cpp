// Handles on the station's control interface, opened as an application opens them: the
// sessions chosen by the name after the interface path (exclusive, shared, never bindable)
// opened from two threads at once, closing a shared handle, and creates and codes refused
// while the station is not serving.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "platform/kernel/thread.h"
#include "protocol/control_codes.h"
#include "protocol/vendor_request.h"
#include "station/driver/device_extension.h"
#include "tests/station/control_fixture.h"

namespace vorn::station::testing {
namespace {

struct SessionCase {
  const char* name;
  const char16_t* suffix;
  int opened;   // of two opens at once, how many get a handle
  int bound;    // the session index the winner binds, -1 none
  // Compared only for an open that got no handle, so the shared rows, where both opens succeed,
  // carry 0.
  DWORD error;  // the loser's error
};
// gtest calls this overload to print a failing case by its name instead of as raw bytes.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionTest : public ControlTest, public ::testing::WithParamInterface<SessionCase> {};

// Both opens race for the same name. The counts then show whether the station let one, both or
// neither through, and which session the winner took.
TEST_P(SessionTest, TwoOpensAtOnce) {
  const SessionCase& c = GetParam();
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE got[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  DWORD errors[2] = {};
  {
    // Each thread blocks in arrive_and_wait until the other arrives, so neither open starts before
    // both threads are running.
    std::latch go(2);
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([&, t] {
        go.arrive_and_wait();
        got[t] = Open(c.suffix, &errors[t]);
      });
    for (std::thread& t : threads) t.join();
  }
  int opened = 0;
  for (int t = 0; t < 2; ++t) {
    if (got[t] != INVALID_HANDLE_VALUE) {
      ++opened;
    } else {
      EXPECT_EQ(errors[t], c.error);
    }
  }
  EXPECT_EQ(opened, c.opened);
  // A refused open must leave no count behind: for "\\display" one open wins, so OpenCount is 1,
  // not 2.
  EXPECT_EQ(OpenCount(), ULONG(opened));
  // Only the bound index may hold a file. With bound -1, int(i) == -1 is false for every i, so
  // every session must be free. For the Audio row only Sessions[3] is bound, and Sessions[8] stays
  // empty.
  for (ULONG i = 0; i < kFileSessionCount; ++i)
    EXPECT_EQ(station_->Sessions[i].BoundFile != nullptr, int(i) == c.bound) << "session " << i;

  // Once the handles are closed, every session is free and the name opens again.
  for (HANDLE h : got)
    if (h != INVALID_HANDLE_VALUE) Close(h);
  EXPECT_EQ(OpenCount(), 0u);
  for (const FileSession& s : station_->Sessions) EXPECT_EQ(s.BoundFile, nullptr);
  if (c.opened) {
    HANDLE again = Open(c.suffix);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
  }
}

// The cases expect the suffix to match whatever its case, and an empty suffix to be shared. A name
// one character longer than a session name, an unknown name, or a lone backslash opens nothing.
// The last lambda gives each instantiated test its case's name.
INSTANTIATE_TEST_SUITE_P(
    Names, SessionTest,
    ::testing::Values(
        SessionCase{"DisplayIsExclusive", u"\\display", 1, 0, ERROR_INVALID_PARAMETER},
        SessionCase{"RootHubIsSharedWhateverTheCase", u"\\ROOTHUB", 2, -1, 0},
        SessionCase{"AudioBindsSessionThreeNeverEight", u"\\Audio", 1, 3, ERROR_INVALID_PARAMETER},
        SessionCase{"Nv12", u"\\nV12", 1, 7, ERROR_INVALID_PARAMETER},
        SessionCase{"TheInterfaceAloneBindsNothing", u"", 2, -1, 0},
        SessionCase{"UnknownName", u"\\speaker", 0, -1, ERROR_INVALID_PARAMETER},
        SessionCase{"LongerThanASessionName", u"\\displays", 0, -1, ERROR_INVALID_PARAMETER},
        SessionCase{"BackslashAlone", u"\\", 0, -1, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

class ControlHandleTest : public ControlTest {};

// Two root hub handles and one display handle are open. Closing one hub handle must leave the
// other usable and Sessions[0] still bound, so a second display open keeps failing until the
// display handle closes.
TEST_F(ControlHandleTest, ClosingASharedHandleLeavesTheOthersAndTheBoundSessions) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE hub1 = Open(u"\\roothub");
  HANDLE hub2 = Open(u"\\RootHub");
  HANDLE display = Open(u"\\display");
  ASSERT_NE(hub1, INVALID_HANDLE_VALUE);
  ASSERT_NE(hub2, INVALID_HANDLE_VALUE);
  ASSERT_NE(display, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenCount(), 3u);
  Close(hub1);
  EXPECT_EQ(OpenCount(), 2u);
  EXPECT_NE(station_->Sessions[0].BoundFile, nullptr) << "the display handle keeps its session";
  UCHAR version[40] = {};
  EXPECT_TRUE(Ioctl(hub2, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, version, 40).ok);
  DWORD error = 0;
  EXPECT_EQ(Open(u"\\display", &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  Close(display);
  EXPECT_EQ(station_->Sessions[0].BoundFile, nullptr);
  Close(hub2);
  EXPECT_EQ(OpenCount(), 0u);
}

TEST_F(ControlHandleTest, AClosedHandleAndAPathWithoutInterfaceFailAsAnApplicationSeesIt) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE h = Open(u"", nullptr, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR out[40];
  // What the stand-in refuses before anything reaches the driver.
  OVERLAPPED overlapped{};
  // Starts nonzero so that the check below shows the failed call wrote 0, not that it left the
  // value alone.
  DWORD bytes = 7;
  // Cleared so the error read afterward can only come from this call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(DeviceIoControl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40,
                               &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(bytes, 0u);
  // A null output pointer with a length of 40 is refused with ERROR_NOACCESS. The next call, with
  // a real buffer, returns all 40 bytes.
  IoctlResult r = Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, nullptr, 40);
  EXPECT_EQ(r.error, ERROR_NOACCESS);
  r = Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 40u);
  Close(h);
  // After Close, both a code and a second CloseHandle on the same value fail.
  r = Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateFileW(u"\\\\?\\USB#VID_0000&PID_0000#none#{00000000-0000-0000-0000-000000000000}",
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ControlHandleTest, AHandleClosedWhileAnotherThreadUsesItFailsThatThreadCleanly) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE h = Open(u"\\display");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Atomic because WaitFor reads it while the user thread increments it. last_error needs no
  // atomic: it is written by the user thread and read only after the join.
  std::atomic<int> calls{0};
  DWORD last_error = ERROR_SUCCESS;
  std::thread user([&] {
    UCHAR out[40];
    for (;;) {
      IoctlResult r = Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40);
      if (!r.ok) {
        last_error = r.error;
        return;
      }
      ++calls;
    }
  });
  // Waiting for five successful calls makes the close land while calls are running, not before the
  // first one.
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 5; }));
  Close(h);
  user.join();
  EXPECT_EQ(last_error, ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenCount(), 0u);
  EXPECT_EQ(station_->Sessions[0].BoundFile, nullptr);
}

TEST_F(ControlHandleTest, CodesAreRefusedOnceTheStationIsStopped) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE h = Open(u"\\roothub");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Built while the interface still exists, so the later CreateFileW tries exactly the path that
  // opened h.
  const std::u16string path = Path(u"\\roothub");
  ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  UCHAR out[40] = {};
  IoctlResult r = Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40);
  EXPECT_FALSE(r.ok);
  // The streamed text names the NT status the test expects behind this Win32 error.
  EXPECT_EQ(r.error, ERROR_BAD_COMMAND) << "STATUS_INVALID_DEVICE_STATE";
  EXPECT_EQ(r.bytes, 0u);
  // The worker took the interface away with it: a new open finds nothing.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Close(h);
  EXPECT_EQ(OpenCount(), 0u);
}

// QueryStop alone must refuse both new creates and codes on an existing handle. CancelStop must
// restore both without the old handle being reopened.
TEST_F(ControlHandleTest, WhileAStopIsPendingNoHandleOpensAndNoCodeRuns) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE h = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(kernel::pnp::QueryStop(node_), STATUS_SUCCESS);
  DWORD error = 0;
  EXPECT_EQ(Open(u"\\roothub", &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_BAD_COMMAND) << "STATUS_INVALID_DEVICE_STATE";
  UCHAR out[40];
  EXPECT_EQ(Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40).error,
            ERROR_BAD_COMMAND);
  ASSERT_EQ(kernel::pnp::CancelStop(node_), STATUS_SUCCESS);
  EXPECT_NE(Open(u"\\roothub"), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40).ok);
}

TEST_F(ControlHandleTest, CodesAreRefusedAfterAFailedStart) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE h = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  // The firmware identity cannot be read: the start sequence fails and cleans up, START
  // itself succeeds.
  chip_->script().OnRequest(protocol::ReqReadDeviceValue,
                            {chip::ScriptKind::kStall, chip::ScriptAction::kForever});
  ASSERT_EQ(kernel::pnp::Start(node_), STATUS_SUCCESS);
  // The PnP state still reads started while StartSucceeded is 0. The refusals below must therefore
  // follow the start sequence's flag, not the PnP state.
  ASSERT_EQ(station_->FdoState, kFdoStarted);
  EXPECT_EQ(ReadFlag(station_->StartSucceeded), 0);
  UCHAR out[40] = {};
  IoctlResult r = Ioctl(h, protocol::IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, out, 40);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_BAD_COMMAND);
  UCHAR message[32 + 48] = {};
  r = Ioctl(h, protocol::IOCTL_OP_SEND_MESSAGE, message, 8, message, sizeof message);
  EXPECT_FALSE(r.ok) << "no bulk-OUT pipe behind a failed start";
  EXPECT_EQ(r.error, ERROR_BAD_COMMAND);
  Close(h);
  // Clearing the script keeps the forever stall from reaching whatever runs after this test's
  // body.
  chip_->script().Clear();
}

TEST_F(ControlHandleTest, AStartThatFailsLateWaitsForACodeInsideAPipe) {
  ASSERT_NE(Start(Profile()), nullptr);
  HANDLE h = Open(u"\\display");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  // The next start is held after its pipes were made and the start marked done, before it
  // creates its worker; that creation then fails and the start cleans up.
  KeWaitForSingleObject(&station_->TimerMutex, Executive, KernelMode, FALSE, nullptr);
  std::thread starter([&] { kernel::pnp::Start(node_); });
  ASSERT_TRUE(WaitFor([&] { return ReadFlag(station_->StartSucceeded) != 0; }));
  // A code from the handle kept open across the stop gets in and waits inside the control
  // pipe for a chip that does not answer.
  chip_->script().OnRequest(protocol::ReqCursorShow0, {chip::ScriptKind::kTimeOut, 1});
  // Recorded before the caller starts, so the wait below sees this caller's transfer arrive and
  // not an earlier one.
  const size_t held = chip_->HeldTransfers();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    UCHAR in[8] = {0, protocol::ReqCursorShow0};
    Ioctl(h, protocol::IOCTL_OP_CONTROL_TRANSFER, in, 8, nullptr, 0);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > held; }));
  // Armed only once the transfer is held and just before the mutex is released, so the failure
  // lands on the start's thread creation. It is reset with 0 after the start returns.
  kernel::FailNthSystemThread(1);
  KeReleaseMutex(&station_->TimerMutex, FALSE);
  starter.join();
  kernel::FailNthSystemThread(0);
  // The cleanup destroyed the pipes only once the code had left them.
  EXPECT_TRUE(done);
  caller.join();
  EXPECT_EQ(ReadFlag(station_->StartSucceeded), 0);
  // After the cleanup every pipe object is gone, even though a code was inside one when the
  // cleanup began.
  for (const PipeOps& ops : station_->Pipes) EXPECT_EQ(ops.Object, nullptr);
  Close(h);
  chip_->script().Clear();
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the test keeps ownership of
// the IRP it allocated and frees it itself.
NTSTATUS KeepIrp(DEVICE_OBJECT*, IRP*, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST_F(ControlHandleTest, ADeviceThatIsNotTheStationServesNoHandlesAndNoCodes) {
  Boot();
  // A device of the driver whose extension is not the station's, as a child's is not.
  DEVICE_OBJECT* child = nullptr;
  // The extension is sized for the head alone, so the dispatch routines have no station fields to
  // read for this device.
  ASSERT_EQ(IoCreateDevice(driver_, sizeof(DeviceExtensionHead), nullptr, FILE_DEVICE_UNKNOWN, 0,
                           FALSE, &child),
            STATUS_SUCCESS);
  // Cleared as an AddDevice routine would clear it, so the device accepts IRPs.
  child->Flags &= ~DO_DEVICE_INITIALIZING;
  FILE_OBJECT file{};
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    IRP* irp = IoAllocateIrp(child->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
    st->MajorFunction = major;
    // A file object is supplied so that the refusal cannot come from a missing one. The last test
    // shows that case returns a different status.
    st->FileObject = &file;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    // The status is checked both as the call's return value and in the IRP, since a dispatch
    // routine could return one value and complete with another.
    EXPECT_EQ(IoCallDriver(child, irp), STATUS_INVALID_DEVICE_REQUEST) << int(major);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io{};
  UCHAR out[40] = {};
  // This IRP is freed by the I/O manager when it completes. The test learns the result through the
  // event and io, and Information must show no bytes returned.
  IRP* irp = IoBuildDeviceIoControlRequest(protocol::IOCTL_OP_DDI_GET_DDI_VERSION, child, nullptr,
                                           0, out, sizeof out, FALSE, &done, &io);
  ASSERT_NE(irp, nullptr);
  IoCallDriver(child, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(io.Status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(io.Information, 0u);
  IoDeleteDevice(child);
}

TEST_F(ControlHandleTest, ACreateWithoutAFileObjectIsRefused) {
  ASSERT_NE(Start(Profile()), nullptr);
  DEVICE_OBJECT* fdo = station_->DeviceObject;
  IRP* irp = IoAllocateIrp(fdo->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  // The stack location is left as IoAllocateIrp set it, with no FileObject. A create without one
  // must fail and leave the open count at 0.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
  IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_INVALID_PARAMETER);
  IoFreeIrp(irp);
  EXPECT_EQ(OpenCount(), 0u);
}

}  // namespace
}  // namespace vorn::station::testing
