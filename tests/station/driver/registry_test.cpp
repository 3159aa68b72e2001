/*
 * Tests the registry helpers under the driver's own service key, which SetUp loads so that
 * RegistryPath is set. Reads copy at most the caller's width and refuse values more than four
 * bytes longer than that width. Missing values leave the caller's data untouched, and arguments
 * are checked before any key opens. Station values live under a four-hex-digit subkey of
 * Parameters, and firmware values under a key built from a 16-byte project code. Pool failures
 * must return an error without leaving a key handle open.
 */
#include "station/driver/registry.h"

#include <cstring>

#include "station/device/station_start.h"
#include "tests/station/station_fixture.h"

namespace vorn::station::testing {
namespace {

using kernel::registry::Value;

class RegistryTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
  }
  // The service key path kept in g_DriverServices, used as the root the helpers take.
  const UNICODE_STRING* Root() { return &g_DriverServices->RegistryPath; }
};

TEST_F(RegistryTest, ReadCopiesAtMostTheCallersWidthAndRefusesLongValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    ULONG type;
    ULONG width;
    NTSTATUS status;
    std::vector<uint8_t> after;  // the caller's bytes, pre-filled with 0xAA
  };
  const std::vector<uint8_t> aa4(4, 0xAA);
  // At width 4, eight stored bytes (4 + 4) are allowed, while nine are refused with
  // STATUS_BUFFER_OVERFLOW and the caller's 0xAA bytes stay.
  const Case cases[] = {
      {"dword into one byte", {0x07, 0x01, 0, 0}, REG_DWORD, 1, STATUS_SUCCESS, {0x07}},
      {"one byte into a dword", {0x01}, REG_BINARY, 4, STATUS_SUCCESS, {0x01, 0xAA, 0xAA, 0xAA}},
      {"width + 4 fits", {1, 2, 3, 4, 5, 6, 7, 8}, REG_BINARY, 4, STATUS_SUCCESS, {1, 2, 3, 4}},
      {"width + 5 refused",
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       REG_BINARY,
       4,
       STATUS_BUFFER_OVERFLOW,
       aa4},
      {"12 bytes refused", std::vector<uint8_t>(12, 1), REG_BINARY, 4, STATUS_BUFFER_OVERFLOW, aa4},
      {"text taken as bytes", {'A', 0, 'B', 0, 0, 0}, REG_SZ, 4, STATUS_SUCCESS, {'A', 0, 'B', 0}},
      {"empty value", {}, REG_BINARY, 4, STATUS_SUCCESS, aa4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::registry::SetValue(ParametersPath(), u"Setting", c.type, c.stored.data(),
                               c.stored.size());
    std::vector<uint8_t> data(c.width, 0xAA);
    // REG_NONE is passed for every row, yet DWORD, binary and text values all read, so the type
    // argument does not filter reads here.
    EXPECT_EQ(ReadParameter(u"Setting", REG_NONE, c.width, data.data()), c.status);
    EXPECT_EQ(data, c.after);
  }
}

TEST_F(RegistryTest, MissingValuesAndKeysLeaveTheCallersDataAlone) {
  ULONG data = 0x12345678;
  EXPECT_EQ(ReadParameter(u"Absent", REG_DWORD, 4, &data), STATUS_OBJECT_NAME_NOT_FOUND);
  // A read under a missing station key fails without creating that key, unlike the delete tested
  // further down.
  EXPECT_EQ(ReadStationValue(0x80, u"HalState", REG_DWORD, 4, &data), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(data, 0x12345678u);
  EXPECT_FALSE(kernel::registry::KeyExists(ParametersPath() + u"\\0080"));
}

TEST_F(RegistryTest, ArgumentsAreCheckedBeforeAnyKeyIsOpened) {
  ULONG data = 0;
  UNICODE_STRING empty{};
  // An empty name, a null name, null data, and a write of zero bytes are each refused.
  EXPECT_EQ(AccessRegistryValue(false, Root(), nullptr, u"", REG_DWORD, 4, &data),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AccessRegistryValue(false, Root(), nullptr, nullptr, REG_DWORD, 4, &data),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AccessRegistryValue(false, Root(), nullptr, u"X", REG_DWORD, 4, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AccessRegistryValue(true, Root(), nullptr, u"X", REG_DWORD, 0, &data),
            STATUS_INVALID_PARAMETER);
  // An empty or null root gives STATUS_UNSUCCESSFUL rather than the argument status.
  EXPECT_EQ(AccessRegistryValue(false, &empty, nullptr, u"X", REG_DWORD, 4, &data),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AccessRegistryValue(false, nullptr, nullptr, u"X", REG_DWORD, 4, &data),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(DeleteRegistryValue(Root(), nullptr, u""), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(DeleteRegistryValue(&empty, nullptr, u"X"), STATUS_UNSUCCESSFUL);
  // A key path too long for a counted string is refused, not cut.
  WString deep(40000, u'k');
  // 40000 characters need 80000 bytes, beyond the 65535 that the 16-bit length of a UNICODE_STRING
  // can hold.
  EXPECT_EQ(AccessRegistryValue(false, Root(), deep.c_str(), u"X", REG_DWORD, 4, &data),
            STATUS_OBJECT_NAME_INVALID);
  // A size that would wrap the query buffer is refused.
  EXPECT_EQ(AccessRegistryValue(false, Root(), nullptr, u"X", REG_DWORD, 0xFFFFFFF8u, &data),
            STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, StationValuesLiveUnderTheirIndexKey) {
  char16_t key[kStationKeyChars];
  // 0x8A is written as four uppercase hex digits, 008A.
  FormatStationKey(0x8A, key);
  EXPECT_EQ(WString(key), u"Parameters\\008A");

  const ULONG state = 14;
  ASSERT_EQ(WriteStationValue(0x8A, u"HalState", REG_DWORD, 4, &state), STATUS_SUCCESS);
  ULONG stored = 0;
  // The key is looked up as 008a and the value read back as halstate, so both names match
  // regardless of case.
  ASSERT_TRUE(kernel::registry::GetDword(ParametersPath() + u"\\008a", u"HalState", &stored));
  EXPECT_EQ(stored, 14u);
  ULONG read = 0;
  EXPECT_EQ(ReadStationValue(0x8A, u"halstate", REG_DWORD, 4, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 14u);

  EXPECT_EQ(DeleteStationValue(0x8A, u"HalState"), STATUS_SUCCESS);
  EXPECT_FALSE(kernel::registry::GetDword(ParametersPath() + u"\\008A", u"HalState", &stored));
}

TEST_F(RegistryTest, DeletingUnderAMissingStationKeyCreatesTheKeyAndReportsTheMissingValue) {
  // The delete creates the station key to open it, so the key exists afterwards even though the
  // value was missing.
  EXPECT_EQ(DeleteStationValue(0x81, u"HalError"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(kernel::registry::KeyExists(ParametersPath() + u"\\0081"));
}

TEST_F(RegistryTest, WritesStoreTheTypeAndBytesGiven) {
  const char16_t text[] = u"\\??\\USB#VID_1234";
  ASSERT_EQ(WriteParameter(u"Link", REG_SZ, sizeof text, text), STATUS_SUCCESS);
  Value v;
  ASSERT_TRUE(kernel::registry::GetValue(ParametersPath(), u"Link", &v));
  EXPECT_EQ(v.type, REG_SZ);
  ASSERT_EQ(v.data.size(), sizeof text);
  EXPECT_EQ(std::memcmp(v.data.data(), text, sizeof text), 0);

  // A root of its own (the device's Enum key) with no subkey.
  UNICODE_STRING enum_root;
  // kEnumPath serves as a root of its own, and the empty subkey makes the write land directly
  // under it.
  RtlInitUnicodeString(&enum_root, kernel::registry::kEnumPath);
  const UCHAR flag = 1;
  ASSERT_EQ(
      AccessRegistryValue(true, &enum_root, u"", u"Flag", REG_BINARY, 1, const_cast<UCHAR*>(&flag)),
      STATUS_SUCCESS);
  ASSERT_TRUE(kernel::registry::GetValue(kernel::registry::kEnumPath, u"Flag", &v));
  EXPECT_EQ(v.data, std::vector<uint8_t>{1});

  // Writes under Parameters fail with STATUS_ACCESS_DENIED, which WriteParameter returns
  // unchanged. The hook is reset to 0 afterwards.
  kernel::registry::FailWritesUnder(ParametersPath(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(WriteParameter(u"Link", REG_SZ, sizeof text, text), STATUS_ACCESS_DENIED);
  kernel::registry::FailWritesUnder(ParametersPath(), 0);
}

TEST_F(RegistryTest, FirmwareKeysTakeTheProjectCodeUpToItsFirstZeroOrSixteenBytes) {
  WCHAR key[kFirmwareKeyPathChars];
  const UCHAR full[kProjectCodeBytes] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                         'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  ASSERT_TRUE(FormatFirmwareKeyPath(full, key));
  EXPECT_EQ(WString(key), u"Parameters\\Firmware\\ABCDEFGHIJKLMNOP");
  // The code stops at its first zero, at index 3, so the trailing X bytes are not part of the key.
  const UCHAR short_code[kProjectCodeBytes] = {'Q', 'R', '7', 0, 'X', 'X'};
  ASSERT_TRUE(FormatFirmwareKeyPath(short_code, key));
  EXPECT_EQ(WString(key), u"Parameters\\Firmware\\QR7");

  kernel::registry::CreateKey(ParametersPath() + u"\\Firmware");
  const UCHAR flags = 3;
  ASSERT_EQ(WriteFirmwareValue(key, u"RomAutoUpdateFlags", REG_BINARY, 1, &flags), STATUS_SUCCESS);
  UCHAR read = 0;
  EXPECT_EQ(ReadFirmwareValue(key, u"RomAutoUpdateFlags", REG_BINARY, 1, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 3);
}

TEST_F(RegistryTest, PoolExhaustionFailsCleanly) {
  const ULONG v = 9;
  ASSERT_EQ(WriteParameter(u"Value", REG_DWORD, 4, &v), STATUS_SUCCESS);
  ULONG data = 1;
  kernel::pool::FailNthAllocation(kTagRegistry, 1);  // the key path
  EXPECT_EQ(ReadParameter(u"Value", REG_DWORD, 4, &data), STATUS_INSUFFICIENT_RESOURCES);
  kernel::pool::FailNthAllocation(kTagRegistry, 2);  // the query buffer
  EXPECT_EQ(ReadParameter(u"Value", REG_DWORD, 4, &data), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(data, 1u);
  // The count matches the fixture's handles_, so neither allocation failure left a key handle
  // open.
  EXPECT_EQ(kernel::OpenHandleCount(), handles_);
}

}  // namespace
}  // namespace vorn::station::testing
