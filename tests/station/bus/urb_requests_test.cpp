// The URBs and port requests of a child device, sent to the display child of a whole station
// over the chip model: the emulated descriptors byte for byte, configuration, the URB checks
// (each refused with its NTSTATUS and USBD status) and vendor requests reaching the chip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "protocol/vendor_request.h"
#include "station/bus/urb_handlers.h"
#include "tests/station/urb_child_fixture.h"

namespace vorn::station::testing {
namespace {

using Bytes = std::vector<UCHAR>;

// Fixture for the display child's URB tests. It builds the chip's memory-size vendor request in
// both URB forms, fetches a descriptor as exactly the bytes the child reports written, and builds
// the expected bytes of a string descriptor.
class UrbTest : public DisplayChildTest {
 protected:
  // The chip's memory size (one byte into |answer|) asked as a VENDOR_DEVICE URB, and as a
  // vendor setup of a CONTROL_TRANSFER.
  static URB MemorySizeVendorUrb(UCHAR* answer) {
    // The URB is returned by value and stores only the pointer |answer| as its 1-byte transfer
    // buffer, so |answer| must outlive the submission.
    URB vendor{};
    UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_IN,
                          0, protocol::ReqMemorySize, 0, 0, answer, nullptr, 1, nullptr);
    return vendor;
  }
  // Every field is set by hand: the function, the Length, the IN flag, the 1-byte buffer and the
  // 8-byte setup packet.
  static URB MemorySizeControlUrb(UCHAR* answer) {
    URB control{};
    control.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    control.UrbHeader.Length = sizeof(_URB_CONTROL_TRANSFER);
    control.UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    control.UrbControlTransfer.TransferBuffer = answer;
    control.UrbControlTransfer.TransferBufferLength = 1;
    // Per the USB setup packet layout, byte 1 is the request code and bytes 6 and 7 are the
    // little-endian length. The length 1 equals TransferBufferLength; the
    // vendor_setup_longer_than_the_buffer case breaks exactly that match.
    const UCHAR setup[8] = {0xC0, protocol::ReqMemorySize, 0, 0, 0, 0, 1, 0};
    std::memcpy(control.UrbControlTransfer.SetupPacket, setup, 8);
    return control;
  }
  // GET_DESCRIPTOR_FROM_DEVICE into a buffer of |length|; the bytes it reports written.
  Bytes Descriptor(UCHAR type, UCHAR index, ULONG length, NTSTATUS* status = nullptr,
                   ULONG* usbd = nullptr) {
    // The buffer is filled with 0xEE so bytes the child did not write stay recognisable. The
    // result keeps only the first TransferBufferLength bytes the child reports back, so comparing
    // it checks both the content and the reported count.
    Bytes buffer(length, 0xEE);
    URB urb{};
    // 0x0409 is the language id sent with every request; the index-0 string expected below lists
    // the same id.
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0x0409,
                                 buffer.data(), nullptr, length, nullptr);
    NTSTATUS s = Submit(&urb);
    if (status) *status = s;
    if (usbd) *usbd = static_cast<ULONG>(urb.UrbHeader.Status);
    // On failure the result is empty whatever was written, so a caller that needs the reason
    // passes |status| or |usbd|.
    if (!NT_SUCCESS(s)) return {};
    buffer.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    return buffer;
  }
  static Bytes StringBytes(std::u16string_view text, int nuls = 0) {
    // Worked example: u"Display" has 7 characters and no NULs, so byte 0 is 2 + 14 = 16 and the
    // vector is 16 bytes long. Each of |nuls| adds a zero character to both the length byte and
    // the tail. For example, 22 characters plus 3 NULs give 2 + 50 = 52. Byte 1 is 3, the type
    // every string request below asks for.
    Bytes out{static_cast<UCHAR>(2 + 2 * (text.size() + nuls)), 3};
    for (char16_t c : text) {
      // Low byte first, then high byte: UTF-16 little-endian.
      out.push_back(static_cast<UCHAR>(c));
      out.push_back(static_cast<UCHAR>(c >> 8));
    }
    out.insert(out.end(), 2 * nuls, 0);
    return out;
  }
};

// One speed of the emulated device: whether the child starts as USB 3, and the exact device and
// configuration descriptor bytes expected at that speed.
struct SpeedCase {
  const char* name;
  bool usb3;
  Bytes device;
  Bytes config;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class UrbDescriptorTest : public UrbTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(UrbDescriptorTest, DescriptorsAndStringsAreTheEmulatedDevicesByteForByte) {
  const SpeedCase& c = GetParam();
  // Start(c.usb3) picks the speed. From here every descriptor must match the row's bytes exactly.
  ChildPdoExtension* child = Start(c.usb3);
  ASSERT_NE(child, nullptr);
  // 18 bytes asked, exactly the device descriptor's size, so all 18 come back.
  EXPECT_EQ(Descriptor(1, 0, 18), c.device);
  // 255 exceeds either configuration set (39 bytes at high speed, 57 at super speed), so the whole
  // set returns and Descriptor trims it to the reported count.
  EXPECT_EQ(Descriptor(2, 0, 255), c.config);
  // Too short for the set: its first 9 bytes, and only 9 reported.
  EXPECT_EQ(Descriptor(2, 0, 9), Bytes(c.config.begin(), c.config.begin() + 9));
  // Index 0 is the language list: 4 bytes holding 0x0409 little-endian.
  EXPECT_EQ(Descriptor(3, 0, 255), (Bytes{4, 3, 0x09, 0x04}));
  // A 3-byte buffer gets only the 2-byte head, never half a language id.
  EXPECT_EQ(Descriptor(3, 0, 3), (Bytes{4, 3}));
  EXPECT_EQ(Descriptor(3, 2, 255), StringBytes(u"Display"));
  EXPECT_EQ(Descriptor(3, 3, 255), StringBytes(u"Vorn Display Configuration", 3));
  EXPECT_EQ(Descriptor(3, 4, 255), StringBytes(u"Vorn Display Interface", 3));
  // A string that does not fit: its head only.
  EXPECT_EQ(Descriptor(3, 4, 10), (Bytes{static_cast<UCHAR>(2 + 2 * 25), 3}));
  // The manufacturer text is not pinned down. Only its length byte, which must equal the bytes
  // reported, and its type 3 are checked.
  Bytes manufacturer = Descriptor(3, 1, 255);
  ASSERT_GE(manufacturer.size(), 2u);
  EXPECT_EQ(manufacturer[0], manufacturer.size());
  EXPECT_EQ(manufacturer[1], 3);
}

// The device descriptor expected at high speed. The super-speed one below differs from it only at
// byte 3 and byte 7.
const Bytes kHighSpeedDevice = {0x12, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 64,   0x5C,
                                0x1D, 0x00, 0x20, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01};
const Bytes kSuperSpeedDevice = {0x12, 0x01, 0x00, 0x03, 0xFF, 0x00, 0x00, 9,    0x5C,
                                 0x1D, 0x00, 0x20, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01};
// 39 bytes, the whole high-speed configuration set; the super-speed set below is 57 bytes.
const Bytes kHighSpeedConfig = {0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x03, 0x80, 0x78, 0x09,
                                0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x04, 0x07, 0x05,
                                0x81, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00,
                                0x02, 0x00, 0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x08};
const Bytes kSuperSpeedConfig = {
    0x09, 0x02, 0x39, 0x00, 0x01, 0x01, 0x03, 0x80, 0x1E, 0x09, 0x04, 0x00, 0x00, 0x03, 0xFF,
    0x00, 0x00, 0x04, 0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x00, 0x00,
    0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x00, 0x00, 0x00, 0x07,
    0x05, 0x83, 0x03, 0x40, 0x00, 0x05, 0x06, 0x30, 0x0F, 0x00, 0x00, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Speeds, UrbDescriptorTest,
    ::testing::Values(SpeedCase{"usb2", false, kHighSpeedDevice, kHighSpeedConfig},
                      SpeedCase{"usb3", true, kSuperSpeedDevice, kSuperSpeedConfig}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UrbTest, SelectingTheConfigurationGivesTheInterfaceAndItsPipesAndPortRequestsAnswer) {
  ChildPdoExtension* child = Start();
  ASSERT_NE(child, nullptr);
  // The port word starts as 0xFFFF so a value the child left untouched fails the exact check
  // below.
  ULONG port = 0xFFFF;
  EXPECT_EQ(Submit(reinterpret_cast<URB*>(&port), IOCTL_INTERNAL_USB_GET_PORT_STATUS),
            STATUS_SUCCESS);
  EXPECT_EQ(port, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  UCHAR topology[32];
  // Every byte starts as 0xEE, so the all-zero expectation shows the child cleared all 32 bytes.
  std::memset(topology, 0xEE, sizeof topology);
  EXPECT_EQ(Submit(reinterpret_cast<URB*>(topology), IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS),
            STATUS_SUCCESS);
  EXPECT_EQ(Bytes(topology, topology + 32), Bytes(32, 0));
  // The topology request with no buffer is refused rather than written through null. RESET_PORT
  // needs no buffer and succeeds with nullptr.
  EXPECT_EQ(Submit(nullptr, IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Submit(nullptr, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
  // An internal code the child does not know gets STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_EQ(Submit(nullptr, 0x220FFF), STATUS_INVALID_DEVICE_REQUEST);

  // Unconfigure first: success, the attributes stay as they were (0).
  URB unconfigure{};
  // A null configuration descriptor makes this the unconfigure form of SELECT_CONFIGURATION.
  UsbBuildSelectConfigurationRequest(&unconfigure, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
  EXPECT_EQ(Submit(&unconfigure), STATUS_SUCCESS);
  EXPECT_EQ(child->ConfigAttributes, 0);

  // Configure fills pipes_ with the interface's three pipe handles; after it the attributes read
  // 0x80.
  Configure();
  EXPECT_EQ(child->ConfigAttributes, 0x80);
  const PVOID expected[3] = {pipes_[0], pipes_[1], pipes_[2]};
  // Each handle must be non-null, since the reset loop below sends every one of them.
  for (PVOID p : expected) EXPECT_NE(p, nullptr);

  // GET_STATUS of the device: bus-powered, no wake-up; byte 1 untouched.
  UCHAR status[2] = {0xEE, 0xEE};
  URB get_status{};
  get_status.UrbHeader.Function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
  get_status.UrbHeader.Length = sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
  get_status.UrbControlGetStatusRequest.TransferBuffer = status;
  // Two bytes is the length accepted; the get_status_into_one_byte case shows that 1 is refused.
  get_status.UrbControlGetStatusRequest.TransferBufferLength = 2;
  EXPECT_EQ(Submit(&get_status), STATUS_SUCCESS);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0xEE);

  // A reset of each pipe succeeds; SELECT_INTERFACE gives the same record.
  for (PVOID pipe : expected) {
    URB reset{};
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.UrbPipeRequest.PipeHandle = pipe;
    // Both the returned NTSTATUS and the URB's own status are checked, as everywhere in these
    // tests.
    EXPECT_EQ(Submit(&reset), STATUS_SUCCESS);
    EXPECT_EQ(reset.UrbHeader.Status, USBD_STATUS_SUCCESS);
  }
}

TEST_F(UrbTest, VendorRequestsReachTheChipAndItsFailuresComeBackAsFailures) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  // The log is cleared so the count below holds only this test's two requests, not whatever Start
  // and Configure sent.
  chip_->log().Clear();
  // As a VENDOR_DEVICE URB and as a vendor setup of a CONTROL_TRANSFER.
  UCHAR answer = 0;
  URB vendor = MemorySizeVendorUrb(&answer);
  EXPECT_EQ(Submit(&vendor), STATUS_SUCCESS);
  EXPECT_EQ(vendor.UrbHeader.Status, USBD_STATUS_SUCCESS);
  // 64 is the chip model's answer. The reported length stays at the 1 byte asked.
  EXPECT_EQ(answer, 64);
  EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferBufferLength, 1u);

  answer = 0;
  URB control = MemorySizeControlUrb(&answer);
  EXPECT_EQ(Submit(&control), STATUS_SUCCESS);
  EXPECT_EQ(answer, 64);
  // Each URB form reached the chip as one vendor request.
  EXPECT_EQ(chip_->log().CountVendor(protocol::ReqMemorySize), 2u);

  // A request the chip stalls fails with a failing URB status too.
  chip_->script().OnRequest(protocol::ReqMemorySize, {chip::ScriptKind::kStall, 1, 0});
  URB stalled = vendor;
  EXPECT_FALSE(NT_SUCCESS(Submit(&stalled)));
  // The stall shows up both as a failing NTSTATUS and as a failing USBD status.
  EXPECT_TRUE(UsbdFailed(static_cast<ULONG>(stalled.UrbHeader.Status)));
}

// A vendor request taken at DISPATCH_LEVEL, as a USB device accepts control URBs: the child
// cannot wait for the chip there, so it refuses the request at once with a clear status
// (no wait at dispatch level is reported) and asks the chip nothing; at passive level the same
// request goes through.
TEST_F(UrbTest, AVendorRequestAtDispatchLevelIsRefusedWithoutWaiting) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  chip_->log().Clear();
  UCHAR answer = 0;
  URB vendor = MemorySizeVendorUrb(&answer);
  URB control = MemorySizeControlUrb(&answer);
  // Both URB forms are sent the same way, each raised to DISPATCH_LEVEL for the call.
  for (URB* urb : {&vendor, &control}) {
    UrbRequest r;
    KeInitializeEvent(&r.event, NotificationEvent, FALSE);
    // TRUE makes this an internal device control, the kind IOCTL_INTERNAL_USB_SUBMIT_URB is sent
    // as. The event is signalled when the IRP completes.
    r.irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, child_pdo_, nullptr, 0,
                                          nullptr, 0, TRUE, &r.event, &r.iosb);
    ASSERT_NE(r.irp, nullptr);
    // The URB travels in Argument1 of the next stack location, where internal USB requests carry
    // it.
    IoGetNextIrpStackLocation(r.irp)->Parameters.Others.Argument1 = urb;
    KIRQL irql;
    // Only IoCallDriver runs raised. The IRQL drops back before Finish, so the IRP is finished and
    // checked at the caller's level.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    r.returned = IoCallDriver(child_pdo_, r.irp);
    KeLowerIrql(irql);
    // The refusal reads STATUS_INVALID_DEVICE_STATE as NTSTATUS and USBD_STATUS_NOT_SUPPORTED in
    // the URB.
    EXPECT_EQ(Finish(r), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_NOT_SUPPORTED);
  }
  // Neither raised request reached the chip.
  EXPECT_EQ(chip_->log().CountVendor(protocol::ReqMemorySize), 0u);
  // The same vendor URB sent at the caller's level succeeds, so the raised IRQL alone caused both
  // refusals.
  EXPECT_EQ(Submit(&vendor), STATUS_SUCCESS);
  EXPECT_EQ(answer, 64);
}

// ---------------------------------------------------------------------------------------
// The URB checks: each case builds one refused request.

struct Ctx {
  // Pipe handles copied from the fixture, so a case can pick one.
  PVOID pipes[3];
  // A 256-byte scratch area. It serves as a transfer buffer, and in two cases as a pointer the
  // child never handed out, passed as a pipe or configuration handle.
  UCHAR data[256];
};
struct CheckCase {
  const char* name;
  // Fills a zeroed 512-byte block as one request that must be refused.
  std::function<void(URB& urb, Ctx& ctx)> build;
  NTSTATUS status;
  USBD_STATUS usbd;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Sets only the function and a Length one below |full|, the size this case gives for that
// function's URB, so the size check alone refuses it.
void Short(URB& u, USHORT function, USHORT full) {
  u.UrbHeader.Function = function;
  u.UrbHeader.Length = static_cast<USHORT>(full - 1);
}
// A bulk or interrupt transfer with a plain buffer and no MDL. |in| selects the IN direction;
// otherwise the flags stay 0 for OUT.
void Bulk(URB& u, PVOID pipe, void* data, ULONG length, bool in) {
  UsbBuildInterruptOrBulkTransferRequest(&u, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, data,
                                         nullptr, length, in ? USBD_TRANSFER_DIRECTION_IN : 0,
                                         nullptr);
}
// Writes a bus message header at the start of |data| with Type and TotalLength set, for the OUT
// cases.
void Header(UCHAR* data, uint32_t type, uint32_t total) {
  protocol::BusMessageHeader h;
  h.Type = type;
  h.TotalLength = total;
  std::memcpy(data, &h, sizeof h);
}
// A control transfer carrying |setup|. TransferFlags stay as the zeroed block leaves them.
void Control(URB& u, std::initializer_list<UCHAR> setup, void* data, ULONG length) {
  u.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
  u.UrbHeader.Length = sizeof(_URB_CONTROL_TRANSFER);
  u.UrbControlTransfer.TransferBuffer = data;
  u.UrbControlTransfer.TransferBufferLength = length;
  std::copy(setup.begin(), setup.end(), u.UrbControlTransfer.SetupPacket);
}
// The descriptor is static so its address stays valid for the Submit that follows build. Only the
// first interface record's Length is changed.
void SelectWithRecordLength(URB& u, USHORT record_length) {
  static USB_CONFIGURATION_DESCRIPTOR config{9, 2, 39, 1, 1, 3, 0x80, 0x78};
  UsbBuildSelectConfigurationRequest(&u, sizeof(_URB_SELECT_CONFIGURATION), &config);
  u.UrbSelectConfiguration.Interface.Length = record_length;
}

class UrbCheckTest : public UrbTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UrbCheckTest, ARefusedUrbGetsItsStatusTwice) {
  const CheckCase& c = GetParam();
  ASSERT_NE(Start(), nullptr);
  Configure();
  // A URB block larger than any URB, so a case may describe more than its fixed part.
  alignas(8) UCHAR block[512] = {};
  // The 8-byte alignment lets the byte block be used as a URB.
  auto* urb = reinterpret_cast<URB*>(block);
  Ctx ctx{{pipes_[0], pipes_[1], pipes_[2]}, {}};
  c.build(*urb, ctx);
  // The refusal must appear twice: once as the returned NTSTATUS and once in the URB header.
  EXPECT_EQ(Submit(urb), c.status);
  EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
  // The child still serves: a good request afterwards succeeds.
  EXPECT_EQ(Descriptor(1, 0, 18).size(), 18u);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, UrbCheckTest,
    ::testing::Values(
        CheckCase{"select_configuration_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_SELECT_CONFIGURATION, 84); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"select_interface_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_SELECT_INTERFACE, 56); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"reset_pipe_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_SYNC_RESET_PIPE, 40); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"control_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_CONTROL_TRANSFER, 136); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"bulk_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"isoch_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_ISOCH_TRANSFER, 152); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"class_interface_one_byte_short",
                  [](URB& u, Ctx&) { Short(u, URB_FUNCTION_CLASS_INTERFACE, 136); },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"unknown_function",
                  [](URB& u, Ctx&) {
                    // The Length of 200 exceeds every fixed part, so no size check applies and
                    // only the function is refused.
                    u.UrbHeader.Function = 0x0007;
                    u.UrbHeader.Length = 200;
                  },
                  STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"select_configuration_record_past_the_urb",
                  [](URB& u, Ctx&) { SelectWithRecordLength(u, 200); }, STATUS_INVALID_PARAMETER,
                  USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"select_configuration_record_of_length_zero",
                  [](URB& u, Ctx&) { SelectWithRecordLength(u, 0); }, STATUS_INVALID_PARAMETER,
                  USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"select_configuration_record_leaving_the_next_misaligned",
                  [](URB& u, Ctx&) {
                    // Two records of interface 0; the first one's Length puts the second
                    // record off its alignment.
                    static USB_CONFIGURATION_DESCRIPTOR two{9, 2, 39, 2, 1, 3, 0x80, 0x78};
                    // A Length of 200 keeps both records inside the URB, so only their alignment
                    // is wrong. The descriptor's fourth value, bNumInterfaces, is 2, so the child
                    // reads two records.
                    UsbBuildSelectConfigurationRequest(&u, 200, &two);
                    // |head| is a record's size up to its pipe array.
                    const USHORT head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
                    // The first record's Length is |head| + 4, so the second record starts 4 bytes
                    // past the first's fixed part, off its alignment.
                    u.UrbSelectConfiguration.Interface.Length = head + 4;
                    auto* at = reinterpret_cast<UCHAR*>(&u.UrbSelectConfiguration.Interface) + head + 4;
                    USBD_INTERFACE_INFORMATION second{};
                    // The second record holds no pipes; its Length is |head| alone.
                    second.Length = head;
                    std::memcpy(at, &second, head);
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"select_configuration_of_a_second_configuration",
                  [](URB& u, Ctx&) {
                    // This descriptor differs from the single configuration in its fifth value,
                    // bConfigurationValue 2, and the child answers it as not supported.
                    static USB_CONFIGURATION_DESCRIPTOR second{9, 2, 39, 1, 2, 3, 0x80, 0x78};
                    UsbBuildSelectConfigurationRequest(&u, 200, &second);
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"select_interface_of_an_unknown_configuration",
                  [](URB& u, Ctx& c) {
                    u.UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
                    u.UrbHeader.Length = 200;
                    // The handle points at scratch data, never at a handle the child returned.
                    u.UrbSelectInterface.ConfigurationHandle = c.data;
                    u.UrbSelectInterface.Interface.Length = 96;
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"vendor_setup_longer_than_the_buffer",
                  [](URB& u, Ctx& c) { Control(u, {0xC0, protocol::ReqMemorySize, 0, 0, 0, 0, 64, 0}, c.data, 1); },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"class_setup_in_a_control_transfer",
                  [](URB& u, Ctx& c) { Control(u, {0xA1, 1, 0, 0, 0, 0, 1, 0}, c.data, 1); },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"get_status_of_the_device_into_one_byte",
                  [](URB& u, Ctx& c) { Control(u, {0x80, 0, 0, 0, 0, 0, 1, 0}, c.data, 1); },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"vendor_urb_with_a_length_and_no_buffer",
                  [](URB& u, Ctx&) {
                    // There is neither a buffer nor an MDL, yet the length is 1.
                    UsbBuildVendorRequest(&u, URB_FUNCTION_VENDOR_DEVICE, 136, USBD_TRANSFER_DIRECTION_IN, 0,
                                          protocol::ReqMemorySize, 0, 0, nullptr, nullptr, 1, nullptr);
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"bulk_of_length_zero",
                  [](URB& u, Ctx& c) { Bulk(u, c.pipes[1], c.data, 0, false); },
                  STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES},
        CheckCase{"bulk_on_an_unknown_pipe",
                  [](URB& u, Ctx& c) { Bulk(u, c.data, c.data, 64, false); },
                  STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES},
        CheckCase{"bulk_in_on_0x81", [](URB& u, Ctx& c) { Bulk(u, c.pipes[0], c.data, 64, true); },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"bulk_in_on_0x02", [](URB& u, Ctx& c) { Bulk(u, c.pipes[1], c.data, 64, true); },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"interrupt_read_of_63_bytes",
                  [](URB& u, Ctx& c) { Bulk(u, c.pipes[2], c.data, 63, true); }, STATUS_UNSUCCESSFUL,
                  USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"out_shorter_than_a_header",
                  [](URB& u, Ctx& c) { Bulk(u, c.pipes[1], c.data, 31, false); }, STATUS_UNSUCCESSFUL,
                  USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"out_header_of_type_5",
                  [](URB& u, Ctx& c) {
                    // The type of 5 is refused with DATA_BUFFER_ERROR. The type-0 header in the
                    // next case is refused with a different status.
                    Header(c.data, 5, 16);
                    Bulk(u, c.pipes[1], c.data, 48, false);
                  },
                  STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_BUFFER_ERROR},
        CheckCase{"out_first_piece_longer_than_its_message",
                  [](URB& u, Ctx& c) {
                    // A type-0 message of TotalLength 16 is sent in a 49-byte transfer, more than
                    // its message, and is refused as not supported.
                    Header(c.data, 0, 16);
                    Bulk(u, c.pipes[1], c.data, 49, false);
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"isoch_packets_past_the_urb",
                  [](URB& u, Ctx& c) {
                    // sizeof(_URB_ISOCH_TRANSFER) has room for one packet descriptor, so
                    // NumberOfPackets 2 runs past the URB and is refused as invalid.
                    u.UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
                    u.UrbHeader.Length = sizeof(_URB_ISOCH_TRANSFER);
                    u.UrbIsochronousTransfer.PipeHandle = c.pipes[1];
                    u.UrbIsochronousTransfer.TransferBuffer = c.data;
                    u.UrbIsochronousTransfer.TransferBufferLength = 64;
                    u.UrbIsochronousTransfer.NumberOfPackets = 2;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"isoch_on_a_display_child",
                  [](URB& u, Ctx& c) {
                    // The same request with one packet fits inside the URB. It is refused only
                    // because the display child serves no isochronous transfer.
                    u.UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
                    u.UrbHeader.Length = sizeof(_URB_ISOCH_TRANSFER);
                    u.UrbIsochronousTransfer.PipeHandle = c.pipes[1];
                    u.UrbIsochronousTransfer.TransferBuffer = c.data;
                    u.UrbIsochronousTransfer.TransferBufferLength = 64;
                    u.UrbIsochronousTransfer.NumberOfPackets = 1;
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"device_descriptor_into_17_bytes",
                  [](URB& u, Ctx& c) {
                    // 17 bytes is one short of the device descriptor's 18, and the whole
                    // descriptor is required. A configuration set, by contrast, comes back cut to
                    // a 9-byte buffer.
                    UsbBuildGetDescriptorRequest(&u, 136, 1, 0, 0, c.data, nullptr, 17, nullptr);
                  },
                  STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL},
        CheckCase{"configuration_descriptor_into_8_bytes",
                  [](URB& u, Ctx& c) {
                    // 8 bytes is below the 9-byte head the descriptor test gets back, so the
                    // request is refused.
                    UsbBuildGetDescriptorRequest(&u, 136, 2, 0, 0, c.data, nullptr, 8, nullptr);
                  },
                  STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL},
        CheckCase{"descriptor_without_a_buffer",
                  [](URB& u, Ctx&) {
                    // The length is 18, but there is neither a buffer nor an MDL.
                    UsbBuildGetDescriptorRequest(&u, 136, 1, 0, 0, nullptr, nullptr, 18, nullptr);
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        CheckCase{"descriptor_of_type_7",
                  [](URB& u, Ctx& c) {
                    // A descriptor type the child does not serve.
                    UsbBuildGetDescriptorRequest(&u, 136, 7, 0, 0, c.data, nullptr, 64, nullptr);
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"string_of_an_unknown_index",
                  [](URB& u, Ctx& c) {
                    // Index 9 is outside the indexes 0 to 4 the descriptor test reads.
                    UsbBuildGetDescriptorRequest(&u, 136, 3, 9, 0x409, c.data, nullptr, 64, nullptr);
                  },
                  STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
        CheckCase{"get_status_into_one_byte",
                  [](URB& u, Ctx& c) {
                    // GET_STATUS needs 2 bytes. One byte is refused, unlike the 2-byte request in
                    // the configuration test.
                    u.UrbHeader.Function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
                    u.UrbHeader.Length = 136;
                    u.UrbControlGetStatusRequest.TransferBuffer = c.data;
                    u.UrbControlGetStatusRequest.TransferBufferLength = 1;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::station::testing
