// The 29 control codes as an application sends them: each row's buffer checks in their order,
// its gates, the bytes returned (never more than the output holds) and the Win32 error a
// failure reads as; the rows whose handlers other modules own answer exactly as those
// handlers do.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/control_codes.h"
#include "station/control/panel_ops.h"
#include "station/driver/driver_globals.h"
#include "station/rom/rom.h"
#include "tests/station/control_fixture.h"

namespace vorn::station::testing {
namespace {

using namespace protocol;

constexpr UCHAR kFill = 0xA5;  // what the output holds before the call

// One row of a control code: its input and output sizes, where 0 means the call gets no buffer,
// and the expected answer.
struct CodeCase {
  const char* name;
  ULONG code;
  ULONG in;
  ULONG out;
  // Fills the input (in bytes, zeroed first) and readies the station.
  std::function<void(UCHAR* input, StationExtension* s)> prepare = nullptr;
  // The answer: a status the driver gives (the Win32 error follows from it) or, for a row of
  // another module, the status its handler gives when called directly right after.
  NTSTATUS status = STATUS_SUCCESS;
  std::function<NTSTATUS(StationExtension* s, UCHAR* input)> handler = nullptr;
  DWORD bytes = 0;  // returned on success
  // Further checks of the output and the station; undoes what prepare changed.
  std::function<void(const UCHAR* output, StationExtension* s)> check = nullptr;
  // Checks of what reached the chip.
  std::function<void(chip::Chip& chip)> chip_check = nullptr;
};

// Prints only the name, so a failing row is reported by its name instead of a dump of its members.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

// A prepare that leaves the input zeroed and the station as started.
void None(UCHAR*, StationExtension*) {}
// Clears bit 0 of FeatureFlags[0], the bit StartStation requires to be set. RestoreFeature, used
// as the row's check, sets it back.
void ClearFeature(UCHAR*, StationExtension* s) { s->FeatureFlags[0] &= ~1u; }
void RestoreFeature(const UCHAR*, StationExtension* s) { s->FeatureFlags[0] |= 1u; }
// Stores |v| little-endian in the first 4 input bytes.
std::function<void(UCHAR*, StationExtension*)> FirstU32(ULONG v) {
  return [v](UCHAR* in, StationExtension*) { StoreLe32(in, v); };
}

class ControlCodeTest : public ControlTest {
 public:
  // One row per case of every control code, in the codes' order.
  static const std::vector<CodeCase>& Rows();

 protected:
  // A station of command set 8 with the device id feature, driver model 1, and a handle on
  // its control interface.
  void StartStation(const char16_t* name) {
    // Each row gets a freshly started station of command set 8.
    ASSERT_NE(Start(Profile(8)), nullptr);
    handle_ = Open(name);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    // The gated rows test the gate by clearing this bit themselves, so it must start set.
    ASSERT_EQ(station_->FeatureFlags[0] & 1, 1) << "command set 8 has the device id feature";
    // The DriverModel rows expect the driver-wide model to start at 1.
    ASSERT_EQ(g_StationGlobals->DriverModel, 1u);
  }
  void Run(const CodeCase& c) {
    SCOPED_TRACE(c.name);
    // A size of 0 still gets a 1-byte vector, so data() is valid, but the call is given nullptr
    // and length 0.
    std::vector<UCHAR> input(c.in ? c.in : 1, 0);
    std::vector<UCHAR> output(c.out ? c.out : 1, kFill);
    if (c.prepare) c.prepare(input.data(), station_);
    // A copy of the input taken before the call, so a handler row replays the same bytes the
    // driver received.
    std::vector<UCHAR> sent = input;
    IoctlResult r = Ioctl(handle_, c.code, c.in ? input.data() : nullptr, c.in,
                          c.out ? output.data() : nullptr, c.out);
    // The handler runs right after the driver call, on the station that call left behind. For
    // example, ReadRom's prepare sets the sequence to 41, the driver call moves it to 42, and the
    // handler then reads with 42.
    NTSTATUS expected = c.handler ? c.handler(station_, sent.data()) : c.status;
    EXPECT_EQ(r.ok, NT_SUCCESS(expected) ? TRUE : FALSE);
    EXPECT_EQ(r.error, win32::Win32ErrorFromNtStatus(expected));
    // A failure must return 0 bytes whatever the row's |bytes| says.
    EXPECT_EQ(r.bytes, NT_SUCCESS(expected) ? c.bytes : 0u);
    // No code may report more bytes than the output holds.
    EXPECT_LE(r.bytes, c.out);
    if (c.check) c.check(output.data(), station_);
    if (c.chip_check) c.chip_check(*chip_);
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Built once on first use and shared by the row instantiation and EveryCodeHasARow.
const std::vector<CodeCase>& ControlCodeTest::Rows() {
  static const std::vector<CodeCase> rows = {
      // 0x222400: the version record from the station's own data.
      {"DdiVersionOutputOf39", IOCTL_OP_DDI_GET_DDI_VERSION, 0, 39, None, STATUS_BUFFER_TOO_SMALL},
      {"DdiVersion", IOCTL_OP_DDI_GET_DDI_VERSION, 0, 48, None, STATUS_SUCCESS, nullptr, 40,
       [](const UCHAR* out, StationExtension* s) {
         // The version record is 40 bytes. An output of 39 gets BUFFER_TOO_SMALL in the row above;
         // an output of 48 gets all 40 bytes back.
         EXPECT_EQ(LoadLe32(out), 0x16100401u);
         EXPECT_EQ(LoadLe16(out + 4), 0x015C);
         EXPECT_EQ(out[6], 0x80);
         // Byte 7 is the low byte of the station's HwPlatform.
         EXPECT_EQ(out[7], s->HwPlatform & 0xFF);
         EXPECT_EQ(LoadLe32(out + 8), s->BootCodeVersion);
         EXPECT_EQ(LoadLe32(out + 12), s->ImageCodeVersion);
         // The 16-byte name field is compared with its zero padding included.
         EXPECT_EQ(std::memcmp(out + 16, "VS3000\0\0\0\0\0\0\0\0\0\0", 16), 0);
         EXPECT_EQ(LoadLe64(out + 32), 0x0012345678ABCDEFull);
         // The last 8 output bytes must still hold kFill: only the 40 reported bytes were written.
         for (int i = 40; i < 48; ++i) EXPECT_EQ(out[i], kFill) << "past the record, byte " << i;
       }},
      // 0x222404, 0x222408, 0x22240C: the ROM module's flags, result and paths.
      {"RomFlagsInputOf7", IOCTL_OP_ROM_AUTO_UPDATE_FLAGS, 7, 8, None, STATUS_BUFFER_TOO_SMALL},
      {"RomFlagsGet", IOCTL_OP_ROM_AUTO_UPDATE_FLAGS, 8, 8, None, 0,
       [](StationExtension* s, UCHAR* in) { return GetRomAutoUpdateFlags(s, in[1], &in[2]); }, 8},
      {"RomFlagsSetIntoAShortOutput", IOCTL_OP_ROM_AUTO_UPDATE_FLAGS, 8, 3,
       [](UCHAR* in, StationExtension*) { in[0] = 1, in[2] = 3; }, 0,
       [](StationExtension* s, UCHAR* in) { return SetRomAutoUpdateFlags(s, in[1], in[2]); }, 3},
      {"RomResultOutputOf15", IOCTL_OP_GET_ROM_RESULT, 0, 15, None, STATUS_BUFFER_TOO_SMALL},
      {"RomResult", IOCTL_OP_GET_ROM_RESULT, 0, 16, None, 0,
       [](StationExtension* s, UCHAR*) {
         // A local 16-byte buffer, since only the handler's status is compared.
         UCHAR out[16];
         return GetRomResult(s, out);
       },
       16},
      {"RomPathInputOf523", IOCTL_OP_ROM_PATH, 523, 524, None, STATUS_BUFFER_TOO_SMALL},
      {"RomPathGetOutputOf523", IOCTL_OP_ROM_PATH, 524, 523, None, STATUS_BUFFER_TOO_SMALL},
      {"RomPathGet", IOCTL_OP_ROM_PATH, 524, 524, None, 0,
       [](StationExtension* s, UCHAR* in) {
         // 500 = 524 − 24, the input bytes left after offset 24, where the path begins.
         return GetRomPath(s, in[1], in + 8, reinterpret_cast<WCHAR*>(in + 24), 500);
       },
       524},
      {"RomPathSetWithoutOutput", IOCTL_OP_ROM_PATH, 524, 0,
       [](UCHAR* in, StationExtension*) { in[0] = 1; }, 0,
       [](StationExtension* s, UCHAR* in) {
         // Byte 0 set to 1 by this row's prepare turns it into a set; the same layout is handed to
         // SetRomPath.
         return SetRomPath(s, in[1], in + 8, reinterpret_cast<WCHAR*>(in + 24), 500);
       },
       0},
      // 0x222410-0x22241C: feature flags, and what bit 0 gates.
      {"FeatureFlagsOutputOf7", IOCTL_OP_GET_FEATURE_FLAGS, 0, 7, None, STATUS_BUFFER_TOO_SMALL},
      {"FeatureFlags", IOCTL_OP_GET_FEATURE_FLAGS, 0, 8, None, STATUS_SUCCESS, nullptr, 8,
       [](const UCHAR* out, StationExtension* s) {
         // The output must be the station's own 8 FeatureFlags bytes.
         EXPECT_EQ(std::memcmp(out, s->FeatureFlags, 8), 0);
       }},
      {"SetDeviceIdInputOf7", IOCTL_OP_SET_DEVICE_ID, 7, 8, None, STATUS_BUFFER_TOO_SMALL},
      {"SetDeviceIdWithoutTheFeature", IOCTL_OP_SET_DEVICE_ID, 8, 8, ClearFeature,
       STATUS_NOT_SUPPORTED, nullptr, 0, RestoreFeature},
      {"SetDeviceIdWithoutOutput", IOCTL_OP_SET_DEVICE_ID, 8, 0,
       [](UCHAR* in, StationExtension*) { StoreLe64(in, 0x0102030405060708ull); }, STATUS_SUCCESS,
       nullptr, 0,
       [](const UCHAR*, StationExtension* s) {
         EXPECT_EQ(LoadLe64(s->DeviceId), 0x0102030405060708ull) << "read back from the chip";
       }},
      {"RomSizeOutputOf3", IOCTL_OP_GET_ROM_SIZE, 0, 3, None, STATUS_BUFFER_TOO_SMALL},
      {"RomSizeWithoutTheFeature", IOCTL_OP_GET_ROM_SIZE, 0, 4, ClearFeature, STATUS_NOT_SUPPORTED,
       nullptr, 0, RestoreFeature},
      {"RomSize", IOCTL_OP_GET_ROM_SIZE, 0, 4,
       [](UCHAR*, StationExtension* s) { s->RomSize = 0x00800000; }, STATUS_SUCCESS, nullptr, 4,
       [](const UCHAR* out, StationExtension*) { EXPECT_EQ(LoadLe32(out), 0x00800000u); }},
      {"ReadRomWithoutTheFeature", IOCTL_OP_READ_ROM, 0, 64, ClearFeature, STATUS_NOT_SUPPORTED,
       nullptr, 0, RestoreFeature},
      {"ReadRom", IOCTL_OP_READ_ROM, 0, 64,
       [](UCHAR*, StationExtension* s) { s->RomReadSequence = 41; }, 0,
       [](StationExtension* s, UCHAR*) {
         // Prepare set 41, and the driver call must have used 42. The direct RomRead with 42 must
         // then report 0 bytes.
         EXPECT_EQ(s->RomReadSequence, 42) << "one sequence number per read";
         UCHAR out[64];
         ULONG bytes = 0;
         NTSTATUS status = RomRead(s, out, 0, 64, 42, &bytes);
         EXPECT_EQ(bytes, 0u);
         return status;
       },
       0},
      // 0x222420: the driver-wide model, written to the registry only when it changes.
      {"DriverModelInputOf11", IOCTL_OP_DRIVER_MODEL, 11, 12, None, STATUS_BUFFER_TOO_SMALL},
      {"DriverModelGetOutputOf11", IOCTL_OP_DRIVER_MODEL, 12, 11, None, STATUS_BUFFER_TOO_SMALL},
      {"DriverModelGet", IOCTL_OP_DRIVER_MODEL, 12, 12, None, STATUS_SUCCESS, nullptr, 12,
       [](const UCHAR* out, StationExtension*) { EXPECT_EQ(LoadLe32(out + 8), 1u); }},
      {"DriverModelSetUnchanged", IOCTL_OP_DRIVER_MODEL, 12, 12,
       [](UCHAR* in, StationExtension*) {
         // The model is already 1, so writing 1 is no change.
         in[0] = 1;
         StoreLe32(in + 8, 1);
         // The history is cleared after the station started, so the check sees only what the
         // control call wrote.
         kernel::registry::ClearHistory();
       },
       STATUS_SUCCESS, nullptr, 12,
       [](const UCHAR*, StationExtension*) {
         EXPECT_TRUE(kernel::registry::History().empty()) << "nothing written";
       }},
      {"DriverModelSetTwo", IOCTL_OP_DRIVER_MODEL, 12, 12,
       [](UCHAR* in, StationExtension*) {
         in[0] = 1;
         StoreLe32(in + 8, 2);
       },
       STATUS_SUCCESS, nullptr, 12,
       [](const UCHAR*, StationExtension*) {
         // The new model reaches both the global and the registry.
         EXPECT_EQ(g_StationGlobals->DriverModel, 2u);
         kernel::registry::Value v;
         ASSERT_TRUE(kernel::registry::GetValue(ParametersPath(), u"DriverModel", &v));
         EXPECT_EQ(v.type, REG_BINARY);
         // The registry value is the model as 4 little-endian bytes.
         EXPECT_EQ(v.data, (std::vector<uint8_t>{2, 0, 0, 0}));
         // The global outlives the test, so it is put back to 1.
         g_StationGlobals->DriverModel = 1;
       }},
      // 0x222424: an enumeration only with the station's model 2 and byte 0 set.
      {"EnumerateInputOf7", IOCTL_OP_ENUMERATE_FUNCTIONS, 7, 8, None, STATUS_BUFFER_TOO_SMALL},
      {"EnumerateWithModelOne", IOCTL_OP_ENUMERATE_FUNCTIONS, 8, 8,
       [](UCHAR* in, StationExtension*) { in[0] = 1; }, STATUS_UNSUCCESSFUL},
      {"EnumerateByteZero", IOCTL_OP_ENUMERATE_FUNCTIONS, 8, 8,
       [](UCHAR*, StationExtension* s) { s->DriverModel = 2; }, STATUS_NOT_IMPLEMENTED, nullptr, 0,
       [](const UCHAR*, StationExtension* s) { EXPECT_EQ(ReadFlag(s->EnumerateRequest), 0); }},
      {"Enumerate", IOCTL_OP_ENUMERATE_FUNCTIONS, 8, 8,
       [](UCHAR* in, StationExtension* s) {
         // The station's own model, not the driver-wide one. With model 2 and byte 0 set, the
         // request is accepted. Model 1 gives STATUS_UNSUCCESSFUL, and model 2 with byte 0 clear
         // gives STATUS_NOT_IMPLEMENTED.
         s->DriverModel = 2;
         in[0] = 1;
       },
       STATUS_SUCCESS, nullptr, 8,
       [](const UCHAR*, StationExtension* s) {
         // The flag returns to 0 once the worker takes the request.
         EXPECT_TRUE(WaitFor([&] { return ReadFlag(s->EnumerateRequest) == 0; }))
             << "the worker took the request";
         // Puts back the model this row's prepare changed.
         s->DriverModel = 1;
       }},
      // 0x222429-0x222438: NS requests and user events need NS mode; pass-through checks.
      {"NsReadInputOf7", IOCTL_OP_NS_VENDOR_READ, 7, 16, None, STATUS_BUFFER_TOO_SMALL},
      {"NsReadOutsideNsMode", IOCTL_OP_NS_VENDOR_READ, 8, 16, None, STATUS_INVALID_DEVICE_REQUEST,
       nullptr, 0, [](const UCHAR* out, StationExtension*) { EXPECT_EQ(out[0], kFill); },
       [](chip::Chip& chip) {
         // The fixture's worker skips discovery (TestFunctions), so the station read no
         // computer-information block: an NS read here would be the code's.
         EXPECT_EQ(chip.log().CountVendor(ReqNsRead), 0u) << "the code reached the chip";
       }},
      {"NsWriteOutsideNsMode", IOCTL_OP_NS_VENDOR_WRITE, 8, 16, None, STATUS_INVALID_DEVICE_REQUEST,
       nullptr, 0, nullptr,
       [](chip::Chip& chip) { EXPECT_EQ(chip.log().CountVendor(ReqNsWrite), 0u); }},
      {"SendMessageInputOf7", IOCTL_OP_SEND_MESSAGE, 7, 80, None, STATUS_BUFFER_TOO_SMALL},
      {"ControlTransferInputOf7", IOCTL_OP_CONTROL_TRANSFER, 7, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"ControlTransferOutputBelowWLength", IOCTL_OP_CONTROL_TRANSFER, 8, 15,
       [](UCHAR* in, StationExtension*) {
         // Byte 1 is the request and bytes 6 and 7 the little-endian length 16. An output of 15 is
         // one byte below it and is refused.
         in[1] = ReqCursorShape0;
         StoreLe16(in + 6, 16);
       },
       STATUS_BUFFER_TOO_SMALL},
      {"UserEventInputOf15", IOCTL_OP_USER_EVENT, 15, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"UserEventOutsideNsMode", IOCTL_OP_USER_EVENT, 16, 0,
       [](UCHAR* in, StationExtension*) {
         // Byte 0 at 1 with a 64-bit value of 4 at offset 8, refused because the station is not in
         // NS mode.
         in[0] = 1;
         StoreLe64(in + 8, 4);
       },
       STATUS_UNSUCCESSFUL},
      // 0x22243C: the driver's 64-bit debug word.
      {"DebugLevelOutputOf15", IOCTL_OP_DEBUG_LEVEL, 16, 15, None, STATUS_BUFFER_TOO_SMALL},
      {"DebugLevelSet", IOCTL_OP_DEBUG_LEVEL, 16, 16,
       [](UCHAR* in, StationExtension*) {
         // Byte 0 at 1 makes this a set of the 64-bit word at offset 8.
         in[0] = 1;
         StoreLe64(in + 8, 0x1122334455667788ull);
       },
       STATUS_SUCCESS, nullptr, 16,
       [](const UCHAR*, StationExtension*) {
         // The word splits in two. Its low half, 0x55667788, goes to DebugLevel; its high half,
         // 0x11223344, goes to DebugLevel2.
         EXPECT_EQ(g_DriverServices->DebugLevel, 0x55667788u);
         EXPECT_EQ(g_DriverServices->DebugLevel2, 0x11223344u);
         // Both globals are cleared so later tests start from 0.
         g_DriverServices->DebugLevel = g_DriverServices->DebugLevel2 = 0;
       }},
      {"DebugLevelGet", IOCTL_OP_DEBUG_LEVEL, 16, 16,
       [](UCHAR*, StationExtension*) {
         // The get joins DebugLevel2 as the high half and DebugLevel as the low half.
         g_DriverServices->DebugLevel = 0x55667788u;
         g_DriverServices->DebugLevel2 = 0x11223344u;
       },
       STATUS_SUCCESS, nullptr, 16,
       [](const UCHAR* out, StationExtension*) {
         // The joined word comes back at offset 8.
         EXPECT_EQ(LoadLe64(out + 8), 0x1122334455667788ull);
         g_DriverServices->DebugLevel = g_DriverServices->DebugLevel2 = 0;
       }},
      // 0x222440-0x222470: the panel operations; the version gate is the handlers' own.
      {"PanelGetInputOf3", IOCTL_OP_Get_PanelProperty, 3, 4, None, STATUS_BUFFER_TOO_SMALL},
      {"PanelGetOutputOf3", IOCTL_OP_Get_PanelProperty, 4, 3, None, STATUS_BUFFER_TOO_SMALL},
      {"PanelGet", IOCTL_OP_Get_PanelProperty, 4, 4, FirstU32(3), 0,
       [](StationExtension* s, UCHAR* in) { return GetPanelProperty(s, LoadLe32(in), in); }, 4},
      {"PanelSetInputOf15", IOCTL_OP_Set_PanelProperty, 15, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"PanelSet", IOCTL_OP_Set_PanelProperty, 16, 0,
       [](UCHAR* in, StationExtension*) {
         // Property 3 with the value 80. The handler receives the same 16 input bytes.
         StoreLe32(in, 3);
         StoreLe32(in + 4, 80);
       },
       0, [](StationExtension* s, UCHAR* in) { return SetPanelProperty(s, in); }, 0},
      {"PanelKeyOutputOf15", IOCTL_OP_Get_Panel_Security_Key, 0, 15, None, STATUS_BUFFER_TOO_SMALL},
      {"PanelKey", IOCTL_OP_Get_Panel_Security_Key, 0, 16, None, 0,
       [](StationExtension* s, UCHAR*) {
         // A local buffer, since only the status is compared.
         UCHAR out[16];
         return GetPanelSecurityKey(s, out);
       },
       16},
      {"LanguageGetInputOf3", IOCTL_OP_GET_LANGUAGE_INDEX, 3, 8, None, STATUS_BUFFER_TOO_SMALL},
      {"LanguageGetOutputOf7", IOCTL_OP_GET_LANGUAGE_INDEX, 4, 7, None, STATUS_BUFFER_TOO_SMALL},
      {"LanguageGet", IOCTL_OP_GET_LANGUAGE_INDEX, 4, 8, FirstU32(1), 0,
       [](StationExtension* s, UCHAR*) {
         UCHAR out[8];
         // Index 1, as written into the input by FirstU32(1).
         return GetLanguageIndex(s, 1, out);
       },
       8},
      {"LanguageSetInputOf3", IOCTL_OP_SET_LANGUAGE_INDEX, 3, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"LanguageSet", IOCTL_OP_SET_LANGUAGE_INDEX, 4, 0, FirstU32(2), 0,
       [](StationExtension* s, UCHAR*) { return SetLanguageIndex(s, 2); }, 0},
      {"LanguageDataInputOf3", IOCTL_OP_Set_Language_Data, 3, 16, None, STATUS_BUFFER_TOO_SMALL},
      {"LanguageData", IOCTL_OP_Set_Language_Data, 4, 16, FirstU32(2), 0,
       [](StationExtension* s, UCHAR*) {
         // Sixteen bytes of kFill, the same 16 kFill bytes Run gives the driver as this row's
         // output, with index 2 as in FirstU32(2).
         UCHAR data[16];
         std::memset(data, kFill, sizeof data);
         return SetLanguageData(s, 2, data, sizeof data);
       },
       0},
      {"LanguageSaveInputOf3", IOCTL_OP_Save_Language_Data, 3, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"LanguageSave", IOCTL_OP_Save_Language_Data, 4, 0, None, 0,
       [](StationExtension* s, UCHAR*) { return SaveLanguageData(s); }, 0},
      {"RomBusyOutputOf3", IOCTL_OP_IS_ROM_BUSY, 0, 3, None, STATUS_BUFFER_TOO_SMALL},
      {"RomBusyWhileTheEventIsSet", IOCTL_OP_IS_ROM_BUSY, 0, 4,
       [](UCHAR*, StationExtension* s) { KeSetEvent(&s->PanelBusyEvent, 0, FALSE); },
       STATUS_SUCCESS, nullptr, 4,
       [](const UCHAR* out, StationExtension*) { EXPECT_EQ(LoadLe32(out), 1u); }},
      {"RomBusyWhileTheEventIsClear", IOCTL_OP_IS_ROM_BUSY, 0, 4,
       [](UCHAR*, StationExtension* s) { KeClearEvent(&s->PanelBusyEvent); }, STATUS_SUCCESS,
       nullptr, 4,
       [](const UCHAR* out, StationExtension* s) {
         // A clear event reads as 0; the check sets the event again afterwards.
         EXPECT_EQ(LoadLe32(out), 0u);
         KeSetEvent(&s->PanelBusyEvent, 0, FALSE);
       }},
      {"NightLightInputOf3", IOCTL_OP_NIGHT_LIGHT_CONTROL, 3, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"NightLight", IOCTL_OP_NIGHT_LIGHT_CONTROL, 4, 0,
       [](UCHAR* in, StationExtension*) { in[1] = 2; }, 0,
       [](StationExtension* s, UCHAR* in) { return NightLightControl(s, in); }, 0},
      {"NightLightTablesInputOf771", IOCTL_OP_NIGHT_LIGHT_TABLES, 771, 0, None,
       STATUS_BUFFER_TOO_SMALL},
      {"NightLightTables", IOCTL_OP_NIGHT_LIGHT_TABLES, 772, 0, None, 0,
       [](StationExtension* s, UCHAR* in) { return SetNightLightTables(s, in); }, 0},
      {"ThirdPartyVersionOutputOf3", IOCTL_OP_DDI_GET_3rdPARTY_VERSION, 0, 3, None,
       STATUS_BUFFER_TOO_SMALL},
      {"ThirdPartyVersion", IOCTL_OP_DDI_GET_3rdPARTY_VERSION, 0, 4, None, 0,
       [](StationExtension* s, UCHAR*) {
         // A local buffer, since only the status is compared.
         UCHAR out[4];
         return GetThirdPartyVersion(s, out);
       },
       4},
      {"ResetInputOf3", IOCTL_OP_HOLLIN_DDI_RESET_VORN, 3, 0, None, STATUS_BUFFER_TOO_SMALL},
      {"ThirdPartyModeInputOf3", IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE, 3, 0, None,
       STATUS_BUFFER_TOO_SMALL},
      {"ThirdPartyMode", IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE, 4, 4, FirstU32(1), 0,
       [](StationExtension* s, UCHAR*) { return SetThirdPartyMode(s, 1); }, 4},
      // Codes the interface does not serve, a neighbour's method included.
      {"UnknownFunction", StationCode(0x1D, kMethodBuffered), 4, 4, None,
       STATUS_INVALID_DEVICE_REQUEST},
      {"KnownFunctionOtherMethod", StationCode(0x00, kMethodInDirect), 0, 40, None,
       STATUS_INVALID_DEVICE_REQUEST},
  };
  return rows;
}

class ControlCodeRowTest : public ControlCodeTest,
                           public ::testing::WithParamInterface<CodeCase> {};

// Every row starts its own station and opens the interface by the name "\\roothub".
TEST_P(ControlCodeRowTest, AnswersAsItsRowSays) {
  ASSERT_NO_FATAL_FAILURE(StartStation(u"\\roothub"));
  Run(GetParam());
}

// Row names become the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codes, ControlCodeRowTest, ::testing::ValuesIn(ControlCodeTest::Rows()),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                           return std::string(info.param.name);
                         });

// Every code of the interface has a row above.
TEST(ControlCodeTable, EveryCodeHasARow) {
  // Each code in kControlCodes must appear in at least one row.
  for (const ControlCodeInfo& info : kControlCodes) {
    bool listed = false;
    for (const CodeCase& c : ControlCodeTest::Rows()) listed |= c.code == info.Code;
    // The reset code is exempt here; ResetAnswersAsItsHandler covers it.
    EXPECT_TRUE(listed || info.Code == IOCTL_OP_HOLLIN_DDI_RESET_VORN) << info.Name;
  }
}

// The chip reset goes last: the chip model answers it, and nothing runs after it.
TEST_F(ControlCodeTest, ResetAnswersAsItsHandler) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  // This test opens the interface with an empty name, not "\\roothub".
  handle_ = Open(u"");
  ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  // Compared with ResetChip called directly right after the control call.
  Run({"Reset", IOCTL_OP_HOLLIN_DDI_RESET_VORN, 4, 4, None, 0,
       [](StationExtension* s, UCHAR*) { return ResetChip(s); }, 4});
}

}  // namespace
}  // namespace vorn::station::testing
