/*
 * Tests the kernel emulation's WMI support through one test driver whose two devices form a stack,
 * with the upper one registered as a provider and answering through the WMI library. SetUp loads
 * the driver, creates both devices, constructs a Dev in each device extension, attaches upper over
 * lower and registers upper. TearDown deregisters whatever is still registered before it detaches
 * and deletes. Requests go out through the wmi:: helpers and enter SystemControl. The callbacks
 * RegInfo, Query and SetBlock read and write the Dev fields that each test sets beforehand and
 * checks afterwards.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/kernel/wdm.h"
#include "tests/fixtures/wait_until.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace {

using vorn::kernel::testing::KernelTest;
namespace wmi = vorn::kernel::wmi;

constexpr GUID kBlock = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kOther = {0x5A5A0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
UNICODE_STRING g_path;

// One device of a two-device stack: the upper is a provider of kBlock through the library,
// the lower records what reaches it and completes it with its status unchanged.
struct Dev {
  // True only for the upper device; it decides whether SystemControl hands the request to the WMI
  // library or just completes it.
  bool upper;
  // Set only on the upper device, to what IoAttachDeviceToDeviceStack returned; forwarded requests
  // go there, and RegInfo reports it as the PDO.
  DEVICE_OBJECT* lower_device;
  WMILIB_CONTEXT wmi;
  // The single 4-byte instance of kBlock; Query copies it out and SetBlock overwrites it.
  ULONG value;
  ULONG claim_used;    // the query routine says it used this many bytes (0: the instance)
  ULONG claim_length;  // and that the instance is this long (0: 4)
  KEVENT* hold;        // the query routine waits here when set
  // Set just before Query blocks on hold, so a test can wait until a request is parked inside the
  // provider.
  std::atomic<bool> in_query{false};
  // reginfo counts RegInfo calls, and seen counts every IRP that reaches SystemControl for this
  // device.
  std::atomic<int> reginfo{0}, seen{0};
  // The disposition WmiSystemControl gave the last request on the upper device.
  SYSCTL_IRP_DISPOSITION last;
  // ProviderId from the current stack location of the last IRP this device saw.
  ULONG_PTR last_provider;
};
// One block, kBlock, with one instance and no flags; the library context in SetUp points at it
// with a count of 1.
WMIGUIDREGINFO g_guids[1] = {{&kBlock, 1, 0}};

// Valid only after SetUp (or the test itself) has placement-constructed a Dev in the device's
// extension.
Dev* D(DEVICE_OBJECT* device) { return static_cast<Dev*>(device->DeviceExtension); }

NTSTATUS RegInfo(DEVICE_OBJECT* device, ULONG* flags, PUNICODE_STRING, PUNICODE_STRING* path,
                 PUNICODE_STRING mof, DEVICE_OBJECT** pdo) {
  // Counted so the first test can show that repeated provider lookups ask for registration info
  // only once.
  ++D(device)->reginfo;
  *flags = WMIREG_FLAG_INSTANCE_PDO;
  *path = &g_path;
  RtlInitUnicodeString(mof, u"Schema");
  *pdo = D(device)->lower_device;
  return STATUS_SUCCESS;
}

NTSTATUS Query(DEVICE_OBJECT* device, IRP* irp, ULONG, ULONG, ULONG, ULONG* lengths, ULONG avail,
               PUCHAR buffer) {
  Dev* d = D(device);
  if (d->hold) {
    d->in_query = true;
    KeWaitForSingleObject(d->hold, Executive, KernelMode, FALSE, nullptr);
  }
  // A buffer shorter than the instance is completed with 4 as the size field, which the caller
  // sees as the bytes needed (3-byte buffer gives needed 4).
  if (avail < 4)
    return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 4, IO_NO_INCREMENT);
  std::memcpy(buffer, &d->value, 4);
  *lengths = d->claim_length ? d->claim_length : 4;
  // claim_used and claim_length default to the true 4 bytes; nonzero values let a test make the
  // provider overstate what it wrote.
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, d->claim_used ? d->claim_used : 4,
                            IO_NO_INCREMENT);
}

NTSTATUS SetBlock(DEVICE_OBJECT* device, IRP* irp, ULONG, ULONG, ULONG size, PUCHAR buffer) {
  // Only a whole 4-byte instance is accepted; any other size changes nothing and reports 0 bytes.
  if (size != 4)
    return WmiCompleteRequest(device, irp, STATUS_INFO_LENGTH_MISMATCH, 0, IO_NO_INCREMENT);
  std::memcpy(&D(device)->value, buffer, 4);
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 4, IO_NO_INCREMENT);
}

NTSTATUS SystemControl(DEVICE_OBJECT* device, IRP* irp) {
  Dev* d = D(device);
  ++d->seen;
  d->last_provider = IoGetCurrentIrpStackLocation(irp)->Parameters.WMI.ProviderId;
  // The lower device completes with whatever status the IRP already carries, so a request passed
  // down comes back with the status it was sent with.
  if (!d->upper) {
    NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
  }
  NTSTATUS s = WmiSystemControl(&d->wmi, device, irp, &d->last);
  // IrpNotCompleted means the library set the status but left completion to the driver.
  if (d->last == IrpNotCompleted) IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (d->last == IrpForward || d->last == IrpNotWmi) {
    // Skipping the stack location gives the lower device the same parameters, ProviderId included,
    // which the forwarding case checks.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->lower_device, irp);
  }
  return s;
}

NTSTATUS Entry(DRIVER_OBJECT* driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SystemControl;
  return STATUS_SUCCESS;
}

class WmiTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Set before registration because RegInfo hands out this string's address.
    RtlInitUnicodeString(&g_path, u"\\Registry\\Machine\\System\\Services\\vornwmitest");
    driver_ = vorn::kernel::LoadDriver(u"vornwmitest", Entry);
    IoCreateDevice(driver_, sizeof(Dev), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_);
    IoCreateDevice(driver_, sizeof(Dev), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper_);
    new (lower_->DeviceExtension) Dev{};
    Dev* u = new (upper_->DeviceExtension) Dev{};
    u->upper = true;
    // Only the upper device gets a library context; the null set-item, function and event routines
    // make SetDataItem fail as read-only.
    u->lower_device = IoAttachDeviceToDeviceStack(upper_, lower_);
    u->wmi = WMILIB_CONTEXT{1, g_guids, RegInfo, Query, SetBlock, nullptr, nullptr, nullptr};
    ASSERT_EQ(IoWMIRegistrationControl(upper_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Guarded because a test may already have deregistered, and a second deregistration fails with
    // STATUS_INVALID_PARAMETER.
    for (DEVICE_OBJECT* d : {upper_, lower_})
      if (wmi::IsRegistered(d)) IoWMIRegistrationControl(d, WMIREG_ACTION_DEREGISTER);
    IoDetachDevice(lower_);
    IoDeleteDevice(upper_);
    IoDeleteDevice(lower_);
    vorn::kernel::UnloadDriver(driver_);
    KernelTest::TearDown();
  }
  ULONG Read(NTSTATUS* status = nullptr) {
    ULONG v = 0, needed = 0;
    NTSTATUS s = wmi::QueryDataBlock(upper_, kBlock, &v, 4, &needed);
    if (status) *status = s;
    return v;
  }

  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* upper_ = nullptr;
  DEVICE_OBJECT* lower_ = nullptr;
};

TEST_F(WmiTest, ProvidersAreFoundThroughTheirRegistrationAskedOnceAndOnlyRegisteredOnesAreAsked) {
  EXPECT_EQ(wmi::Providers(kBlock), std::vector<DEVICE_OBJECT*>{upper_});
  EXPECT_EQ(wmi::Providers(kBlock), std::vector<DEVICE_OBJECT*>{upper_});
  EXPECT_TRUE(wmi::Providers(kOther).empty());
  // Two lookups but one RegInfo call: the registration info is asked for once and kept.
  EXPECT_EQ(D(upper_)->reginfo.load(), 1);
  wmi::RegInfo info = wmi::QueryRegInfo(upper_);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  EXPECT_EQ(info.flags, WMIREG_FLAG_INSTANCE_PDO);
  EXPECT_EQ(info.registry_path, ToWString(g_path));
  EXPECT_EQ(info.mof_resource_name, u"Schema");
  EXPECT_EQ(info.pdo, lower_);
  ASSERT_EQ(info.guids.size(), 1u);
  EXPECT_TRUE(info.guids[0].guid == kBlock);
  EXPECT_EQ(info.guids[0].instance_count, 1u);

  ULONG v = 0x77;
  EXPECT_EQ(wmi::SetDataBlock(upper_, kBlock, &v, 4), STATUS_SUCCESS);
  EXPECT_EQ(Read(), 0x77u);
  int seen = D(upper_)->seen;
  ASSERT_EQ(IoWMIRegistrationControl(upper_, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  EXPECT_EQ(IoWMIRegistrationControl(upper_, WMIREG_ACTION_DEREGISTER), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(wmi::Providers(kBlock).empty());
  NTSTATUS s;
  Read(&s);
  EXPECT_EQ(s, STATUS_WMI_GUID_NOT_FOUND);
  // A deregistered provider is refused before any IRP is built, so seen does not move.
  EXPECT_EQ(D(upper_)->seen.load(), seen);
}

TEST_F(WmiTest, LibraryTellsTheDriverWhatBecameOfEachRequest) {
  // The lower device is registered so that a request addressed to it is a known provider; it still
  // arrives at the stack's top first.
  ASSERT_EQ(IoWMIRegistrationControl(lower_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  ULONG v = 5, needed = 9;
  struct Case {
    const char* name;
    std::function<NTSTATUS()> send;
    NTSTATUS status;
    SYSCTL_IRP_DISPOSITION disposition;
    int lower_seen;
  } cases[] = {
      {"query", [&] { return wmi::QueryDataBlock(upper_, kBlock, &v, 4, &needed); }, STATUS_SUCCESS,
       IrpProcessed, 0},
      {"unknown block", [&] { return wmi::QueryDataBlock(upper_, kOther, &v, 4, &needed); },
       STATUS_WMI_GUID_NOT_FOUND, IrpNotCompleted, 0},
      {"item without routine", [&] { return wmi::SetDataItem(upper_, kBlock, 1, &v, 4); },
       STATUS_WMI_READ_ONLY, IrpNotCompleted, 0},
      // Meant for the device below: passed down untouched, answered there with the status the
      // request came with.
      {"other provider", [&] { return wmi::QueryDataBlock(lower_, kBlock, &v, 4, &needed); },
       STATUS_NOT_SUPPORTED, IrpForward, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = D(lower_)->seen;
    EXPECT_EQ(c.send(), c.status);
    EXPECT_EQ(D(upper_)->last, c.disposition);
    EXPECT_EQ(D(lower_)->seen - before, c.lower_seen);
  }
  EXPECT_EQ(D(lower_)->last_provider, reinterpret_cast<ULONG_PTR>(lower_));
  ULONG small = 0;
  // A 3-byte buffer takes the Query branch that reports 4 as the size.
  EXPECT_EQ(wmi::QueryDataBlock(upper_, kBlock, &small, 3, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 4u);
}

TEST_F(WmiTest, AnAnswerLargerThanTheBufferIsAViolation) {
  uint8_t buffer[16] = {};
  ULONG needed = 0;
  D(upper_)->claim_used = 8;
  auto v = ExpectViolations([&] { wmi::QueryDataBlock(upper_, kBlock, buffer, 4, &needed); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("used 8 bytes of a 4-byte buffer"), std::string::npos) << v[0];
  D(upper_)->claim_used = 0;
  D(upper_)->claim_length = 6;
  v = ExpectViolations([&] { wmi::QueryDataBlock(upper_, kBlock, buffer, 4, &needed); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("6-byte instance in a 4-byte buffer"), std::string::npos) << v[0];
  // Bytes the provider did not write keep what the caller's buffer held.
  D(upper_)->claim_length = 0;
  // memcpy copies the ULONG in host memory order, and the test expects its low byte 0x04 in
  // buffer[0].
  D(upper_)->value = 0x01020304;
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(wmi::QueryDataBlock(upper_, kBlock, buffer, 16, &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(buffer[0], 0x04);
  EXPECT_EQ(buffer[4], 0xEE);
  EXPECT_EQ(buffer[15], 0xEE);
}

TEST_F(WmiTest, DeregistrationWaitsForTheRequestInFlightAndRefusesNewOnes) {
  KEVENT hold;
  KeInitializeEvent(&hold, NotificationEvent, FALSE);
  D(upper_)->hold = &hold;
  D(upper_)->value = 42;
  NTSTATUS held_status = STATUS_UNSUCCESSFUL;
  std::thread query([&] { Read(&held_status); });
  auto wait = [](auto done) { return vorn::fixtures::WaitUntil(done); };
  ASSERT_TRUE(wait([&] { return D(upper_)->in_query.load(); }));
  std::atomic<bool> deregistered{false};
  std::thread leave([&] {
    IoWMIRegistrationControl(upper_, WMIREG_ACTION_DEREGISTER);
    deregistered = true;
  });
  // Registration is withdrawn at once, while the deregistering call still waits for the parked
  // query.
  ASSERT_TRUE(wait([&] { return !wmi::IsRegistered(upper_); }));
  NTSTATUS s;
  Read(&s);
  EXPECT_EQ(s, STATUS_WMI_GUID_NOT_FOUND);
  // Still blocked, because the held query has not finished.
  EXPECT_FALSE(deregistered.load());
  KeSetEvent(&hold, 0, FALSE);
  query.join();
  leave.join();
  EXPECT_TRUE(deregistered.load());
  EXPECT_EQ(held_status, STATUS_SUCCESS);
  // hold points at a local event, so it is cleared before the event goes out of scope.
  D(upper_)->hold = nullptr;
}

TEST_F(WmiTest, ADeviceDeletedWhileRegisteredIsAViolation) {
  DEVICE_OBJECT* extra = nullptr;
  ASSERT_EQ(IoCreateDevice(driver_, sizeof(Dev), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra),
            STATUS_SUCCESS);
  new (extra->DeviceExtension) Dev{};
  IoWMIRegistrationControl(extra, WMIREG_ACTION_REGISTER);
  // Exactly one violation is expected, naming a device still registered as a provider when it is
  // deleted.
  auto v = ExpectViolations([&] { IoDeleteDevice(extra); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("deleted while registered as a WMI provider"), std::string::npos) << v[0];
}

}  // namespace
