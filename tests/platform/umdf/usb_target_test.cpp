// USB target creation, device information, strings and configuration selection.
#include <gtest/gtest.h>

#include "tests/platform/umdf/wdf_fixture.h"

namespace vorn::umdf::testing {
namespace {

// Creates the USB target on the host's framework device with client contract 0x602 and no object
// attributes; the caller gets the status and the target through the out parameter.
NTSTATUS CreateTarget(const Host& host, WDFUSBDEVICE* target) {
  WDF_USB_DEVICE_CREATE_CONFIG config;
  WDF_USB_DEVICE_CREATE_CONFIG_INIT(&config, USBD_CLIENT_CONTRACT_VERSION_602);
  return Wdf(host).Call<WdfUsbTargetDeviceCreateWithParametersTableIndex>(
      host.WdfDevice(), &config, static_cast<PWDF_OBJECT_ATTRIBUTES>(nullptr), target);
}

// Fills params for a single-interface selection, so after success params carries the configured
// interface and its pipe count.
NTSTATUS SelectSingle(const Host& host, WDFUSBDEVICE target,
                      WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params) {
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(params);
  return Wdf(host).Call<WdfUsbTargetDeviceSelectConfigTableIndex>(
      target, static_cast<PWDF_OBJECT_ATTRIBUTES>(nullptr), params);
}

TEST(UsbTarget, ReadsDescriptorsAndReportsTraits) {
  ScriptedUsbDevice device;
  // bcdUSB 0x0300 with string index 2 for iProduct; the helper fills the other fields, including
  // vendor 0x1234.
  device.device_descriptor = DeviceDescriptor(0x0300, 2);
  Host host(&device);
  Wdf wdf(host);
  WDFUSBDEVICE target = nullptr;
  ASSERT_EQ(CreateTarget(host, &target), STATUS_SUCCESS);
  EXPECT_EQ(host.UsbClientContractVersion(), 0x602u);

  USB_DEVICE_DESCRIPTOR descriptor{};
  wdf.Call<WdfUsbTargetDeviceGetDeviceDescriptorTableIndex>(target, &descriptor);
  EXPECT_EQ(descriptor.bcdUSB, 0x0300);
  EXPECT_EQ(descriptor.iProduct, 2);
  EXPECT_EQ(descriptor.idVendor, 0x1234);

  WDF_USB_DEVICE_INFORMATION info;
  WDF_USB_DEVICE_INFORMATION_INIT(&info);
  ASSERT_EQ(wdf.Call<WdfUsbTargetDeviceRetrieveInformationTableIndex>(target, &info),
            STATUS_SUCCESS);
  // Configuration attributes 0xC0: self powered, no remote wake-up.
  EXPECT_EQ(info.Traits, WDF_USB_DEVICE_TRAIT_SELF_POWERED | WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED);
  // The supported USB version reported back is the descriptor's bcdUSB.
  EXPECT_EQ(info.UsbdVersionInformation.Supported_USB_Version, 0x0300u);

  // A Size smaller than the structure is refused rather than partly filled.
  info.Size = 4;
  EXPECT_EQ(wdf.Call<WdfUsbTargetDeviceRetrieveInformationTableIndex>(target, &info),
            STATUS_INFO_LENGTH_MISMATCH);
}

// Each case breaks one step of creation and expects a status back, no target and no object left
// alive.
TEST(UsbTarget, CreationFailuresComeBackAsStatus) {
  struct Case {
    const char* name;
    void (*script)(ScriptedUsbDevice&);
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"device gone", [](ScriptedUsbDevice& d) { d.SetConnected(false); },
       STATUS_DEVICE_NOT_CONNECTED},
      {"short device descriptor", [](ScriptedUsbDevice& d) { d.device_descriptor.resize(8); },
       STATUS_DEVICE_DATA_ERROR},
      {"wrong descriptor type", [](ScriptedUsbDevice& d) { d.device_descriptor[1] = 2; },
       STATUS_DEVICE_DATA_ERROR},
      {"configuration shorter than its total",
       [](ScriptedUsbDevice& d) { d.configuration.resize(d.configuration.size() - 3); },
       STATUS_DEVICE_DATA_ERROR},
      {"no configuration", [](ScriptedUsbDevice& d) { d.configuration.clear(); },
       STATUS_DEVICE_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUsbDevice device;
    c.script(device);
    Host host(&device);
    // Preset to a non-null value so the check below shows that a failed creation writes nullptr.
    WDFUSBDEVICE target = reinterpret_cast<WDFUSBDEVICE>(1);
    EXPECT_EQ(CreateTarget(host, &target), c.expected);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(host.LiveObjectCount(), 0u);
  }
  // A host with no device at all fails earlier, with a different status.
  Host without_device(nullptr);
  WDFUSBDEVICE target = nullptr;
  EXPECT_EQ(CreateTarget(without_device, &target), STATUS_NO_SUCH_DEVICE);
}

TEST(UsbTarget, SelectsTheSingleInterfaceAndListsItsPipes) {
  ScriptedUsbDevice device;
  // Each endpoint is address, attributes and max packet: bit 0x80 of the address marks IN,
  // attribute 2 is bulk and 3 is interrupt.
  device.configuration =
      ConfigurationDescriptor({{0x02, 2, 512}, {0x83, 3, 64}, {0x81, 2, 512}, {0x04, 2, 512}});
  Host host(&device);
  Wdf wdf(host);
  WDFUSBDEVICE target = nullptr;
  ASSERT_EQ(CreateTarget(host, &target), STATUS_SUCCESS);
  // Before any configuration is selected there is no interface to return.
  EXPECT_EQ(wdf.Call<WdfUsbTargetDeviceGetInterfaceTableIndex>(target, UCHAR{0}), nullptr);

  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  ASSERT_EQ(SelectSingle(host, target, &params), STATUS_SUCCESS);
  ASSERT_EQ(params.Types.SingleInterface.NumberConfiguredPipes, 4);
  WDFUSBINTERFACE usb_interface =
      wdf.Call<WdfUsbTargetDeviceGetInterfaceTableIndex>(target, UCHAR{0});
  EXPECT_EQ(usb_interface, params.Types.SingleInterface.ConfiguredUsbInterface);
  // Only interface 0 exists after a single-interface selection.
  EXPECT_EQ(wdf.Call<WdfUsbTargetDeviceGetInterfaceTableIndex>(target, UCHAR{1}), nullptr);
  EXPECT_EQ(wdf.Call<WdfUsbInterfaceGetNumConfiguredPipesTableIndex>(usb_interface), 4);

  // SET_CONFIGURATION went out with the configuration's value.
  const auto log = device.ControlLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().bRequest, usb::kRequestSetConfiguration);
  // wValue is the configuration value the selection sent, here 1.
  EXPECT_EQ(log.back().wValue, 1);

  struct Expected {
    UCHAR address;
    WDF_USB_PIPE_TYPE type;
    ULONG max_packet;
    bool in;
  };
  const Expected expected[] = {{0x02, WdfUsbPipeTypeBulk, 512, false},
                               {0x83, WdfUsbPipeTypeInterrupt, 64, true},
                               {0x81, WdfUsbPipeTypeBulk, 512, true},
                               {0x04, WdfUsbPipeTypeBulk, 512, false}};
  for (UCHAR i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = wdf.Call<WdfUsbInterfaceGetConfiguredPipeTableIndex>(usb_interface, i, &info);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(info.EndpointAddress, expected[i].address);
    EXPECT_EQ(info.PipeType, expected[i].type);
    EXPECT_EQ(info.MaximumPacketSize, expected[i].max_packet);
    EXPECT_EQ(wdf.Call<WdfUsbTargetPipeIsInEndpointTableIndex>(pipe),
              expected[i].in ? TRUE : FALSE);
    EXPECT_EQ(wdf.Call<WdfUsbTargetPipeIsOutEndpointTableIndex>(pipe),
              expected[i].in ? FALSE : TRUE);
  }
  // Pipe indexes run 0 to 3; index 4 returns null, and a null information pointer is accepted.
  EXPECT_EQ(wdf.Call<WdfUsbInterfaceGetConfiguredPipeTableIndex>(
                usb_interface, UCHAR{4}, static_cast<PWDF_USB_PIPE_INFORMATION>(nullptr)),
            nullptr);
  // Selecting twice is refused; the first selection stands.
  EXPECT_EQ(SelectSingle(host, target, &params), STATUS_INVALID_DEVICE_STATE);
}

TEST(UsbTarget, SingleInterfaceSelectionRefusesOtherConfigurations) {
  struct Case {
    const char* name;
    std::vector<uint8_t> configuration;
    NTSTATUS expected;
  };
  // Each case either has the wrong number of interfaces or has a malformed descriptor in the
  // configuration that creation accepted.
  std::vector<uint8_t> zero_length = ConfigurationDescriptor(DisplayEndpoints());
  zero_length[9] = 0;  // the interface descriptor's bLength
  std::vector<uint8_t> overrun = ConfigurationDescriptor(DisplayEndpoints());
  overrun[overrun.size() - 7] = 40;  // the last endpoint claims more than there is
  const Case cases[] = {
      {"two interfaces", ConfigurationDescriptor(DisplayEndpoints(), 2),
       STATUS_INVALID_DEVICE_REQUEST},
      {"no interface", ConfigurationDescriptor({}, 0), STATUS_INVALID_DEVICE_REQUEST},
      {"descriptor of length zero", zero_length, STATUS_DEVICE_DATA_ERROR},
      {"descriptor running past the end", overrun, STATUS_DEVICE_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUsbDevice device;
    device.configuration = c.configuration;
    Host host(&device);
    WDFUSBDEVICE target = nullptr;
    ASSERT_EQ(CreateTarget(host, &target), STATUS_SUCCESS);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    EXPECT_EQ(SelectSingle(host, target, &params), c.expected);
    // A refused selection leaves no interface and sends no SET_CONFIGURATION.
    EXPECT_EQ(Wdf(host).Call<WdfUsbTargetDeviceGetInterfaceTableIndex>(target, UCHAR{0}), nullptr);
    for (const auto& setup : device.ControlLog())
      EXPECT_NE(setup.bRequest, usb::kRequestSetConfiguration);
  }
}

class QueryString : public BoundTarget {
 protected:
  // Asks for the string at index 2 by default in language 0x409; count is in characters, as the
  // buffer size going in and the string length coming out.
  NTSTATUS Query(WCHAR* buffer, USHORT* count, UCHAR index = 2) {
    return wdf->Call<WdfUsbTargetDeviceQueryStringTableIndex>(
        target, static_cast<WDFREQUEST>(nullptr), static_cast<PWDF_REQUEST_SEND_OPTIONS>(nullptr),
        buffer, count, index, USHORT{0x409});
  }
};

TEST_F(QueryString, CountsCharactersAndRefusesSmallBuffers) {
  device.strings[2] = StringDescriptor(u"Vorn Display");  // 12 characters
  WCHAR buffer[16];
  for (auto& c : buffer) c = u'#';

  USHORT count = 16;
  ASSERT_EQ(Query(buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(WString(buffer, 12), u"Vorn Display");
  EXPECT_EQ(buffer[12], u'#');  // no terminating zero is written

  count = 12;  // exactly enough
  EXPECT_EQ(Query(buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 12);

  for (auto& c : buffer) c = u'#';
  count = 11;
  EXPECT_EQ(Query(buffer, &count), STATUS_BUFFER_OVERFLOW);
  // On overflow count becomes the length needed and nothing is copied, so a null buffer with count
  // 0 works as a size query.
  EXPECT_EQ(count, 12);        // what it needs
  EXPECT_EQ(buffer[0], u'#');  // nothing copied

  count = 0;
  EXPECT_EQ(Query(nullptr, &count), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(count, 12);
}

TEST_F(QueryString, SixtyFourCharactersFitSixtyFourAndMalformedAnswersFail) {
  const WString long_name(64, u'x');
  // 64 UTF-16 characters make a descriptor of 2 + 128 = 130 bytes, which still fits the one-byte
  // bLength.
  device.strings[2] = StringDescriptor(long_name);
  WCHAR buffer[65] = {};
  USHORT count = 64;
  ASSERT_EQ(Query(buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 64);
  EXPECT_EQ(buffer[64], 0);

  // A stalled index, a descriptor of the wrong type, and one cut short of its header.
  count = 64;
  // Index 7 has no scripted string, so the device stalls the request.
  EXPECT_EQ(Query(buffer, &count, 7), STATUS_UNSUCCESSFUL);
  // Type byte 2 is not the string descriptor type, so the answer is rejected.
  device.strings[3] = {4, 2, 'a', 0};
  EXPECT_EQ(Query(buffer, &count, 3), STATUS_DEVICE_DATA_ERROR);
  device.strings[4] = {4};
  EXPECT_EQ(Query(buffer, &count, 4), STATUS_DEVICE_DATA_ERROR);
  // A length beyond what came, or odd, is taken as far as whole characters came.
  device.strings[5] = {200, 3, 'a', 0, 'b', 0, 'c'};
  count = 64;
  EXPECT_EQ(Query(buffer, &count, 5), STATUS_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(WString(buffer, 2), u"ab");
}

}  // namespace
}  // namespace vorn::umdf::testing
