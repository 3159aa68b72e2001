// The panel operations of the library through a station's control interface to the chip
// model: the requests each export makes the station send, the exports' own argument
// mapping (rotation state, camera and touch bytes), refusals, and the invalid handle.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

#include "protocol/ddi_version.h"
#include "protocol/vendor_request.h"
#include "tests/panelapi/glimden_fixture.h"

namespace vorn::panelapi::testing {
namespace {

// One control request as the chip logged it: its code and the setup's value, index and length. The
// defaulted equality compares field by field, so a whole expected list can be matched at once.
struct Sent {
  uint8_t code;
  uint16_t value;
  uint16_t index;
  uint16_t length;
  bool operator==(const Sent&) const = default;
};
// Prints code, value and index in hex and the length in decimal, so a failed comparison shows the
// fields in the table's own notation.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{0x" << std::hex << int{s.code} << " value 0x" << s.value << " index 0x" << s.index
            << " length " << std::dec << s.length << "}";
}

// One row of the operation table: an export called on an open handle, the result it must return,
// the panel requests the chip must log, and the trace word whose result line must appear once.
struct OperationCase {
  const char* name;
  std::function<HRESULT(HANDLE)> call;
  // S_OK or E_FAIL. It also picks the fRet digit expected in the trace line: 1 for S_OK, 0
  // otherwise.
  HRESULT result;
  // Only the requests IsPanelTraffic keeps, in order; empty means nothing panel-related reached
  // the chip. Language data goes in 512-byte blocks. For example, 1025 bytes of language 2 become
  // three requests with value 3 (the block count), indexes 0x200, 0x201 and 0x202 (language in the
  // high byte, block in the low), and lengths 512, 512 and 1. Language 255 with 10 bytes is one
  // block at index 0xFF00; language 256 no longer fits that byte and is refused.
  std::vector<Sent> sent;
  const char* trace;  // the wrapper's trace word
};
// gtest finds this overload by argument lookup and prints a case by its name instead of its bytes.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

// The shared source and target for every buffer-taking row; 2048 bytes cover the largest length in
// the table, the 1025 bytes of language data.
UCHAR g_buffer[2048];

// Rotation state is sent as index state minus one, so 1 is index 0 and 4 is index 3. Property 5
// takes the flag from its upper 16 bits into the value and the rotation from the lower into the
// index: 0x00010003 is value 1, index 3. Camera and touch share one request, with the value
// choosing camera (0) or touch (1) and the index carrying the byte. The direct camera and touch
// exports keep the low byte, turning 0x1FF into 0xFF, while the property path refuses anything
// past a byte.
const OperationCase kOperations[] = {
    {"RotateStateOneIsRotationZero",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, 1); },
     S_OK,
     {{0x1F, 0, 0, 0}},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotateStateFourIsRotationThree",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, 4); },
     S_OK,
     {{0x1F, 0, 3, 0}},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotateStateZeroIsRefusedByTheStation",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, 0); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"CameraKeepsItsLowByte",
     [](HANDLE h) { return PFN_OP_Set_Camera_Status(h, 0x1FF); },
     S_OK,
     {{0x16, 0, 0xFF, 0}},
     "IOCTL_Set_Camera_Status"},
    {"TouchOn",
     [](HANDLE h) { return PFN_OP_Set_Touch_Status(h, 1); },
     S_OK,
     {{0x16, 1, 1, 0}},
     "IOCTL_Set_Touch_Status"},
    {"Brightness",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 80); },
     S_OK,
     {{0x18, 80, 0, 0}},
     "IOCTL_Set_Brightness_Value"},
    {"PanelDword",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 4, 0x01020304); },
     S_OK,
     {{0x19, 0, 0, 4}},
     "IOCTL_OP_Set_PanelProperty"},
    {"UnknownPropertyIsRefusedByTheStation",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 6, 1); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"GetBrightness",
     [](HANDLE h) { return PFN_OP_GetPanelProperty(h, 3, g_buffer); },
     S_OK,
     {{0x8C, 0, 0, 1}},
     "IOCTL_OP_Get_PanelProperty"},
    {"SecurityKey",
     [](HANDLE h) { return PFN_OP_Get_Custom_security(h, g_buffer, 16); },
     S_OK,
     {{0x8E, 0, 0, 16}},
     "IOCTL_OP_Get_Panel_Security_Key"},
    {"SecurityKeyInFifteenBytesIsRefused",
     [](HANDLE h) { return PFN_OP_Get_Custom_security(h, g_buffer, 15); },
     E_FAIL,
     {},
     "IOCTL_OP_Get_Panel_Security_Key"},
    {"SecurityKeyWithoutABufferIsRefused",
     [](HANDLE h) { return PFN_OP_Get_Custom_security(h, nullptr, 16); },
     E_FAIL,
     {},
     "IOCTL_OP_Get_Panel_Security_Key"},
    {"LanguageDataWithoutABufferIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, 2, nullptr, 600); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_Language_Data"},
    {"SecurityKeyOfANegativeSizeIsNotSent",
     [](HANDLE h) { return PFN_OP_Get_Custom_security(h, g_buffer, -1); },
     E_FAIL,
     {},
     nullptr},
    {"LanguageIndexRead",
     [](HANDLE h) { return PFN_OP_Get_Language_INDEX(h, 1, g_buffer, 8); },
     S_OK,
     {{0x8D, 1, 0, 8}},
     "IOCTL_OP_GET_LANGUAGE_INDEX"},
    {"LanguageIndexSet",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, 5); },
     S_OK,
     {{0x17, 5, 0, 0}},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageDataInBlocks",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, 2, g_buffer, 1025); },
     S_OK,
     {{0x1A, 3, 0x200, 512}, {0x1A, 3, 0x201, 512}, {0x1A, 3, 0x202, 1}},
     "IOCTL_OP_Set_Language_Data"},
    {"SaveSendsTheSave",
     [](HANDLE h) { return PFN_OP_Save_Language_Data(h, 0); },
     S_OK,
     {{0x1B, 0, 0, 0}},
     "IOCTL_OP_Save_Language_Data"},
    {"RomBusyAsksOnlyTheStation",
     [](HANDLE h) { return PFN_OP_IS_ROM_BUSY(h, 0); },
     S_OK,
     {},
     "IOCTL_OP_IS_ROM_BUSY"},
    {"NightLight",
     [](HANDLE h) { return PFN_OP_NIGHT_LIGHT_CONTROL(h, 0x7F050101); },
     S_OK,
     {{0x1C, 0x0101, 0x0105, 0}},
     "IOCTL_OP_NIGHT_LIGHT_CONTROL"},
    {"ThirdPartyVersion",
     [](HANDLE h) { return PFN_OP_GET_3rdPARTY_VERSION(h, g_buffer); },
     S_OK,
     {{0xB0, 0, 6, 4}},
     "IOCTL_OP_DDI_GET_3rdPARTY_VERSION"},
    {"Reset",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_RESET_VORN(h, 0); },
     S_OK,
     {{0x30, 0, 0, 0}},
     "IOCTL_OP_HOLLIN_DDI_RESET_VORN"},
    {"ThirdPartyMode",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_SET_3rdPARTY_MODE(h, 2); },
     S_OK,
     {{0x1E, 2, 0, 0}},
     "IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE"},
    {"DdiVersion",
     [](HANDLE h) { return PFN_OP_DDI_GET_DDI_VERSION(h, g_buffer); },
     S_OK,
     {},
     "IOCTL_OP_DDI_GET_DDI_VERSION"},
    // No value is cut to its field on the way: one wider than the field is refused by the
    // station before anything reaches the chip, and the edges that fit are sent whole.
    {"RotateStateIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, INT_MIN); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotateStateIntMaxIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, INT_MAX); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotateStateFiveIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, 5); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotateStateMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, -1); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotateStateThatWouldWrapOntoTheFlagIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, 0x10001); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"BrightnessOfAByte",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 255); },
     S_OK,
     {{0x18, 255, 0, 0}},
     "IOCTL_Set_Brightness_Value"},
    {"Brightness256IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 256); },
     E_FAIL,
     {},
     "IOCTL_Set_Brightness_Value"},
    {"Brightness300IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 300); },
     E_FAIL,
     {},
     "IOCTL_Set_Brightness_Value"},
    {"BrightnessThatWouldCutTo80IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 0x10050); },
     E_FAIL,
     {},
     "IOCTL_Set_Brightness_Value"},
    {"BrightnessPropertyIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 3, INT_MIN); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"CameraPropertyThatWouldCutToOneIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 1, 0x10001); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"TouchPropertyIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 2, INT_MIN); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"LanguageIndexOfSixteenBits",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, 0xFFFF); },
     S_OK,
     {{0x17, 0xFFFF, 0, 0}},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageIndexThatWouldCutTo3IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, 0x10003); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageIndexIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, INT_MIN); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageIndexMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, -1); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageDataOfLanguage256IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, 0x100, g_buffer, 10); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_Language_Data"},
    {"LanguageDataOfLanguageIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, INT_MIN, g_buffer, 10); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_Language_Data"},
    {"ThirdPartyModeOfSixteenBits",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_SET_3rdPARTY_MODE(h, 0xFFFF); },
     S_OK,
     {{0x1E, 0xFFFF, 0, 0}},
     "IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE"},
    {"ThirdPartyModeThatWouldCutToZeroIsRefused",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_SET_3rdPARTY_MODE(h, 0x10000); },
     E_FAIL,
     {},
     "IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE"},
    {"ThirdPartyModeIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_SET_3rdPARTY_MODE(h, INT_MIN); },
     E_FAIL,
     {},
     "IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE"},
    {"NightLightViewTwoIsRefused",
     [](HANDLE h) { return PFN_OP_NIGHT_LIGHT_CONTROL(h, 0x00000002); },
     E_FAIL,
     {},
     "IOCTL_OP_NIGHT_LIGHT_CONTROL"},
    {"NightLightViewOneLevel255",
     [](HANDLE h) { return PFN_OP_NIGHT_LIGHT_CONTROL(h, 0x00FF0101); },
     S_OK,
     {{0x1C, 0x0101, 0x01FF, 0}},
     "IOCTL_OP_NIGHT_LIGHT_CONTROL"},
    // The remaining edges of each value, around 8 and 16 bits and at INT_MIN, INT_MAX and -1.
    {"RotateState65536IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Rotate_State(h, 0x10000); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_ROTATE_STATE"},
    {"RotationPropertyWithTheFlag",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 5, 0x00010003); },
     S_OK,
     {{0x1F, 1, 3, 0}},
     "IOCTL_OP_Set_PanelProperty"},
    {"RotationPropertyFlagTwoIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 5, 0x00020000); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"RotationPropertyMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 5, -1); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"CameraPropertyOfAByte",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 1, 0xFF); },
     S_OK,
     {{0x16, 0, 0xFF, 0}},
     "IOCTL_OP_Set_PanelProperty"},
    {"CameraProperty256IsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 1, 0x100); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"CameraPropertyMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 1, -1); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"CameraStatusIntMinKeepsItsLowByte",
     [](HANDLE h) { return PFN_OP_Set_Camera_Status(h, INT_MIN); },
     S_OK,
     {{0x16, 0, 0, 0}},
     "IOCTL_Set_Camera_Status"},
    {"TouchStatusOfSixteenBitsKeepsItsLowByte",
     [](HANDLE h) { return PFN_OP_Set_Touch_Status(h, 0xFFFF); },
     S_OK,
     {{0x16, 1, 0xFF, 0}},
     "IOCTL_Set_Touch_Status"},
    {"TouchPropertyOfSixteenBitsIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 2, 0xFFFF); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"TouchPropertyIntMaxIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 2, INT_MAX); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"BrightnessOfSixteenBitsIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 0xFFFF); },
     E_FAIL,
     {},
     "IOCTL_Set_Brightness_Value"},
    {"Brightness65536IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 0x10000); },
     E_FAIL,
     {},
     "IOCTL_Set_Brightness_Value"},
    {"BrightnessAllOnesIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Brightness_Value(h, 0xFFFFFFFF); },
     E_FAIL,
     {},
     "IOCTL_Set_Brightness_Value"},
    {"DwordPropertyIntMinIsSentWhole",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 4, INT_MIN); },
     S_OK,
     {{0x19, 0, 0, 4}},
     "IOCTL_OP_Set_PanelProperty"},
    {"PropertyIdIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, INT_MIN, 1); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"PropertyIdThatWouldCutToBrightnessIsRefused",
     [](HANDLE h) { return PFN_OP_SetPanelProperty(h, 0x10003, 1); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_PanelProperty"},
    {"GetPropertyIdIntMinIsRefused",
     [](HANDLE h) { return PFN_OP_GetPanelProperty(h, INT_MIN, g_buffer); },
     E_FAIL,
     {},
     "IOCTL_OP_Get_PanelProperty"},
    {"LanguageIndex65536IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, 0x10000); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageIndexIntMaxIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_INDEX(h, INT_MAX); },
     E_FAIL,
     {},
     "IOCTL_OP_SET_LANGUAGE_INDEX"},
    {"LanguageDataOfLanguage255",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, 0xFF, g_buffer, 10); },
     S_OK,
     {{0x1A, 1, 0xFF00, 10}},
     "IOCTL_OP_Set_Language_Data"},
    {"LanguageDataOfLanguage65535IsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, 0xFFFF, g_buffer, 10); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_Language_Data"},
    {"LanguageDataOfLanguageMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, -1, g_buffer, 10); },
     E_FAIL,
     {},
     "IOCTL_OP_Set_Language_Data"},
    {"ThirdPartyModeMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_SET_3rdPARTY_MODE(h, -1); },
     E_FAIL,
     {},
     "IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE"},
    {"ThirdPartyModeIntMaxIsRefused",
     [](HANDLE h) { return PFN_OP_HOLLIN_DDI_SET_3rdPARTY_MODE(h, INT_MAX); },
     E_FAIL,
     {},
     "IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE"},
    {"NightLightModeFourIsRefused",
     [](HANDLE h) { return PFN_OP_NIGHT_LIGHT_CONTROL(h, 0x00000400); },
     E_FAIL,
     {},
     "IOCTL_OP_NIGHT_LIGHT_CONTROL"},
    {"NightLightMinusOneIsRefused",
     [](HANDLE h) { return PFN_OP_NIGHT_LIGHT_CONTROL(h, -1); },
     E_FAIL,
     {},
     "IOCTL_OP_NIGHT_LIGHT_CONTROL"},
    // The value's fourth byte is not read: INT_MIN is view 0, mode 0.
    {"NightLightIntMinIsViewZeroModeZero",
     [](HANDLE h) { return PFN_OP_NIGHT_LIGHT_CONTROL(h, INT_MIN); },
     S_OK,
     {{0x1C, 0, 0, 0}},
     "IOCTL_OP_NIGHT_LIGHT_CONTROL"},
    // Negative sizes name no buffer: refused before anything is sent, for every sized export.
    {"LanguageIndexReadOfANegativeSizeIsNotSent",
     [](HANDLE h) { return PFN_OP_Get_Language_INDEX(h, 1, g_buffer, -1); },
     E_FAIL,
     {},
     nullptr},
    {"LanguageDataOfANegativeSizeIsNotSent",
     [](HANDLE h) { return PFN_OP_Set_Language_Data(h, 2, g_buffer, INT_MIN); },
     E_FAIL,
     {},
     nullptr},
};

// Keeps only the logged requests an operation can cause: those the chip's panel handler owns,
// gamma control, and device-value reads at the third-party version index. Any other device-value
// read is left out, so it never appears in a row's expected list.
bool IsPanelTraffic(const chip::LoggedRequest& r) {
  const usb::SetupPacket& s = r.setup;
  return chip::PanelRequests::Owns(s) || s.bRequest == protocol::ReqGammaControl ||
         (s.bRequest == protocol::ReqReadDeviceValue &&
          s.wIndex == protocol::DeviceValueThirdPartyVersion);
}

// Fixture for the table: each case opens one attached panel adapter and checks the logged requests
// and trace lines against the row.
class PanelOperationTest : public GlimdenTest, public ::testing::WithParamInterface<OperationCase> {
 protected:
  // Attaches one panel adapter, starts the library and waits until it lists one station. It then
  // returns a handle with the chip log and debug output emptied, so everything seen afterwards
  // comes from the operation alone.
  HANDLE Open() {
    machine_.Attach(kPanelProduct, u"20&1");
    EXPECT_EQ(Start(), S_OK);
    EXPECT_TRUE(CountReaches(1));
    // The manager lists a station before it traces its opening: wait for that line, so it
    // is not taken for the operation's own.
    EXPECT_TRUE(WaitUntil([] { return Traced("345.new CQorUsb") == 1; }));
    machine_.Adapter(0).log().Clear();
    win32::debug_output::Clear();
    return PFN_OP_Get_Device_HWND(0, nullptr);
  }
  // Rebuilds the chip's vendor-request log as Sent entries in arrival order, dropping whatever
  // IsPanelTraffic rejects.
  std::vector<Sent> SentRequests() {
    std::vector<Sent> out;
    for (const chip::LoggedRequest& r : machine_.Adapter(0).log().VendorRequests())
      if (IsPanelTraffic(r))
        out.push_back({r.setup.bRequest, r.setup.wValue, r.setup.wIndex, r.setup.wLength});
    return out;
  }
};

// Runs one row and checks three things: the export's result, the filtered requests in order, and
// the debug output.
TEST_P(PanelOperationTest, SendsItsCodeAndTheStationItsRequests) {
  const OperationCase& c = GetParam();
  HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(c.call(h), c.result);
  EXPECT_EQ(SentRequests(), c.sent);
  // A row with a trace word needs exactly one result line with the matching fRet digit. A row
  // without one, the negative sizes, needs the debug output to stay completely empty.
  if (c.trace)
    EXPECT_EQ(Traced(std::string(c.trace) + " - fRet:0x" + (c.result == S_OK ? "1" : "0") + " "),
              1u);
  else
    EXPECT_EQ(win32::debug_output::Lines(), std::vector<std::string>{});
}

// Each instance is named after its row, so row names must stay unique and usable as gtest names.
INSTANTIATE_TEST_SUITE_P(Operations, PanelOperationTest, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<OperationCase>& i) {
                           return i.param.name;
                         });

// The brightness export traces after its wrapper: the handle and the value it was given.
TEST_F(PanelOperationTest, BrightnessTracesItsHandleAndValueAfterTheWrapper) {
  // The export's own line follows the wrapper's result line and prints the handle as its low 32
  // bits in hex.
  HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(h, 93), S_OK);
  // 96 bytes hold the fixed text plus at most eight hex digits of the handle.
  char line[96];
  std::snprintf(line, sizeof line, "[QORAP] =>hDevice :0x%x , BrightnesValue:93 \n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
  EXPECT_EQ(win32::debug_output::Lines(),
            (std::vector<std::string>{"[QORAP] IOCTL_Set_Brightness_Value - fRet:0x1 \n", line}));
}

// The version record reaches the application as the station filled it, from the chip's own
// identity, and nothing past its 40 bytes is written.
TEST_F(PanelOperationTest, TheVersionRecordCarriesTheStationsIdentity) {
  HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  // The record is given 48 bytes so there is room after it; the 0xEE fill shows which bytes the
  // station wrote.
  UCHAR record[48];
  std::memset(record, 0xEE, sizeof record);
  ASSERT_EQ(PFN_OP_DDI_GET_DDI_VERSION(h, record), S_OK);
  protocol::DdiVersionInfo v;
  // Decoding reads only the record's own size; a failure here stops the test before any field is
  // compared.
  ASSERT_TRUE(
      protocol::DecodeDdiVersionInfo(protocol::AsBytes(record, protocol::kDdiVersionInfoSize), &v));
  const chip::ChipProfile& profile = machine_.Adapter(0).profile();
  EXPECT_EQ(v.InterfaceVersion, protocol::kDdiInterfaceVersion);
  EXPECT_EQ(v.InterfaceBuild, protocol::kDdiInterfaceBuild);
  // Only the low byte of the hardware-platform device value reaches the record.
  EXPECT_EQ(v.HwPlatform, profile.device_values.at(chip::kDeviceValueHwPlatform) & 0xFF);
  EXPECT_EQ(v.BootCodeVersion, profile.station.boot_code_version);
  EXPECT_EQ(v.ImageCodeVersion, profile.device_values.at(chip::kDeviceValueImageCode));
  EXPECT_EQ(std::memcmp(v.PrjCode, profile.station.prj_code.data(), sizeof v.PrjCode), 0);
  EXPECT_EQ(v.DeviceId, profile.station.device_id);
  for (size_t i = protocol::kDdiVersionInfoSize; i < sizeof record; ++i)
    EXPECT_EQ(record[i], 0xEE) << "byte " << i;
}

// The operations keep no state: threads of the application share one handle, and every call
// reaches the chip as its own request.
TEST_F(PanelOperationTest, ThreadsShareAHandle) {
  HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Brightness values t*10+i run from 0 to 39 with no repeats, and rotation cycles from 1 to 4, so
  // every argument is valid. Any failure or missing request therefore comes from the shared
  // handle, not from the arguments.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([h, t, &failed] {
      for (int i = 0; i < kCalls; ++i) {
        // Each failed call adds 1, since the comparison yields a bool.
        failed += PFN_OP_Set_Brightness_Value(h, static_cast<DWORD>(t * kCalls + i)) != S_OK;
        failed += PFN_OP_Set_Rotate_State(h, 1 + (i % 4)) != S_OK;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  chip::Chip& adapter = machine_.Adapter(0);
  // Counting by request code over the whole log shows that all 40 calls of each kind arrived, with
  // none merged or lost across threads.
  EXPECT_EQ(adapter.log().CountVendor(protocol::ReqSetBrightness), size_t{kThreads * kCalls});
  EXPECT_EQ(adapter.log().CountVendor(protocol::ReqSetRotation), size_t{kThreads * kCalls});
  EXPECT_EQ(Traced("IOCTL_Set_Brightness_Value - fRet:0x1 "), size_t{kThreads * kCalls});
}

// Runs every row on INVALID_HANDLE_VALUE without opening a station, and every row must return
// E_FAIL. Only the DDI version export writes its failure line.
TEST_F(GlimdenTest, EveryOperationOnAnInvalidHandleFailsAndOnlyTheVersionQueryTraces) {
  for (const OperationCase& c : kOperations) {
    SCOPED_TRACE(c.name);
    win32::debug_output::Clear();
    EXPECT_EQ(c.call(INVALID_HANDLE_VALUE), E_FAIL);
    const size_t expected = std::string(c.name) == "DdiVersion" ? 1 : 0;
    EXPECT_EQ(Traced("IOCTL_OP_DDI_GET_DDI_VERSION - fRet:0x0 "), expected);
    const bool brightness = c.trace && std::string(c.trace) == "IOCTL_Set_Brightness_Value";
    // The brightness export still writes one line of its own; the bool adds that line. So the
    // DdiVersion row expects 1 line, a brightness row 1, and every other row 0.
    EXPECT_EQ(win32::debug_output::Lines().size(), expected + brightness);
  }
}

// The brightness request answered badly by the chip: the station repeats an attempt that
// timed out (and was cancelled) up to its five attempts, but not a stall or a transport error.
struct StallCase {
  const char* name;
  // What the chip's script does with each brightness request: the kind of bad answer, and how many
  // requests it covers, with kForever meaning all of them.
  chip::ScriptAction action;
  size_t attempts;  // brightness requests reaching the chip
  HRESULT result;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// The number of attempts the station makes for a request that keeps timing out; the rows tie their
// counts to it.
constexpr uint32_t kStationAttempts = 5;
// Worked case: timeouts on the first four attempts (kStationAttempts - 1) and an answer on the
// fifth succeed after 5 requests. Timing out forever uses all 5 attempts and fails, while a stall
// or a transport error ends after 1.
const StallCase kStalls[] = {
    {"StallIsNotRepeated", {chip::ScriptKind::kStall, chip::ScriptAction::kForever}, 1, E_FAIL},
    {"TransportErrorIsNotRepeated",
     {chip::ScriptKind::kFail, chip::ScriptAction::kForever},
     1,
     E_FAIL},
    {"TimeOutRepeatedUntilTheAttemptsEnd",
     {chip::ScriptKind::kTimeOut, chip::ScriptAction::kForever},
     kStationAttempts,
     E_FAIL},
    {"TimeOutThenAnAnswerSucceeds",
     {chip::ScriptKind::kTimeOut, kStationAttempts - 1},
     kStationAttempts,
     S_OK},
};

class PanelStallCaseTest : public GlimdenTest, public ::testing::WithParamInterface<StallCase> {};

// The script is armed only after the handle is open and the log cleared, so opening traffic is
// neither scripted nor counted.
TEST_P(PanelStallCaseTest, BrightnessIsRetriedAsTheStationRetries) {
  const StallCase& c = GetParam();
  machine_.Attach(kPanelProduct, u"22&1");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  HANDLE h = PFN_OP_Get_Device_HWND(0, nullptr);
  ASSERT_NE(h, nullptr);
  chip::Chip& adapter = machine_.Adapter(0);
  adapter.log().Clear();
  win32::debug_output::Clear();
  adapter.script().OnRequest(protocol::ReqSetBrightness, c.action);
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(h, 40), c.result);
  // Clearing the script before counting lets the follow-up call with 41 be answered normally.
  adapter.script().Clear();
  size_t attempts = 0;
  for (const chip::LoggedRequest& r : adapter.log().VendorRequests())
    if (r.setup.bRequest == protocol::ReqSetBrightness) {
      ++attempts;
      // Every attempt carries the same value 40, so a retry resends the request unchanged.
      EXPECT_EQ(r.setup.wValue, 40);
    }
  EXPECT_EQ(attempts, c.attempts);
  EXPECT_EQ(Traced(std::string("IOCTL_Set_Brightness_Value - fRet:0x") +
                   (c.result == S_OK ? "1" : "0") + " "),
            1u);
  // No transfer may stay held by the chip once the call returns, whether it timed out, stalled or
  // failed.
  EXPECT_EQ(adapter.HeldTransfers(), 0u);
  // The station still serves the next request normally.
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(h, 41), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Stalls, PanelStallCaseTest, ::testing::ValuesIn(kStalls),
                         [](const ::testing::TestParamInfo<StallCase>& i) { return i.param.name; });

TEST_F(GlimdenTest, ASavedLanguageIsBusyUntilTheChipEndsTheSave) {
  machine_.Attach(kPanelProduct, u"21&1");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  HANDLE h = PFN_OP_Get_Device_HWND(0, nullptr);
  // Sends the busy query straight through DeviceIoControl with its control code and returns the
  // first output byte. The 0xEE fill makes an unwritten byte show as neither 0 nor 1.
  auto busy = [h] {
    UCHAR out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x22245C, nullptr, 0, out, 4, &n, nullptr));
    return out[0];
  };
  EXPECT_EQ(busy(), 0);
  // Saving makes the station report busy at once, while the chip's save is still open.
  EXPECT_EQ(PFN_OP_Save_Language_Data(h, 0), S_OK);
  EXPECT_EQ(busy(), 1);
  // FinishPanelSave ends the save on the chip side. The busy byte need not clear immediately,
  // which is why the test waits for it.
  ASSERT_TRUE(machine_.Adapter(0).FinishPanelSave());
  EXPECT_TRUE(WaitUntil([&] { return busy() == 0; }));
}

}  // namespace
}  // namespace vorn::panelapi::testing
