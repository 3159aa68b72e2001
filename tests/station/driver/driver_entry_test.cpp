/*
 * Loads the station driver through the fixture's Load and checks what its entry routine leaves
 * behind: the defaults in StationGlobals and g_DriverServices, the four values it publishes under
 * Parameters, its dispatch table, and how registry values of any type and length become settings.
 * Each test stores its parameters with SetParameter before Load, because the entry reads them only
 * while loading. Tests that loop call Unload before the next Load. Failures are forced through the
 * pool hooks and the OS version through kernel::SetOsVersion. The last test loads the built module
 * through its exported DriverEntry.
 */
#include <dlfcn.h>

#include <cstring>

#include "station/bus/function_modules.h"
#include "station/driver/device_extension.h"
#include "station/driver/dispatch.h"
#include "station/driver/os_version.h"
#include "tests/station/station_fixture.h"

namespace vorn::station::testing {
namespace {

using kernel::registry::Value;

class DriverEntryTest : public StationTest {
 protected:
  // Reads a value under ParametersPath. A missing value fails the test and returns a default
  // Value, and callers then check its empty data.
  Value Parameter(WStringView name) {
    Value v;
    EXPECT_TRUE(kernel::registry::GetValue(ParametersPath(), name, &v)) << ToNarrow(name);
    return v;
  }
  // Decodes DriverContext as an 8-byte address. Any other size, a missing value included, gives
  // ~0, which equals neither zero nor a real globals address, so checks against either value
  // cannot pass by chance.
  uint64_t DriverContext() {
    Value v = Parameter(u"DriverContext");
    EXPECT_EQ(v.type, REG_BINARY);
    uint64_t address = ~0ull;
    if (v.data.size() == 8) std::memcpy(&address, v.data.data(), 8);
    return address;
  }
  // Reads through the global pointer on every call, so each call sees the globals of the most
  // recent Load.
  const StationGlobals& G() { return *g_StationGlobals; }
};

TEST_F(DriverEntryTest, LoadWithEmptyParametersKeepsEveryDefaultAndPublishesItself) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const StationGlobals& g = G();
  // No parameter is stored, so every setting here keeps the value it has before any registry read.
  EXPECT_EQ(g.BulkDebugLevel, 0u);
  EXPECT_EQ(g.DriverModel, 1u);
  EXPECT_EQ(g.MaximumTransferSize, 0xFF000u);
  EXPECT_EQ(g.RomMaxBlockSize, 0u);
  EXPECT_EQ(g.RomXferTimeout, 2500u);
  EXPECT_EQ(g.RomBurnTimeout, 30000u);
  EXPECT_EQ(g.DeviceNamePolicy, 2);
  EXPECT_EQ(g.MmAddressMask, 0x40000000u);
  EXPECT_EQ(g.ForcedSlicing, 0);
  EXPECT_EQ(g.RomAutoUpdateFlags, 7);
  EXPECT_EQ(g.ForcedUpdateFW, 0);
  EXPECT_EQ(g.ValidateRomSection, 1);
  EXPECT_EQ(g.CEPM_RetryCount, 5);
  EXPECT_EQ(g.AudioJackDetection, 3);
  EXPECT_EQ(g.StandaloneMic, 1);
  EXPECT_EQ(g.SupportNS, 1);
  EXPECT_EQ(g.VirtualNS, 0);
  EXPECT_EQ(g.SupportPDOs, 0x109u);
  EXPECT_EQ(g.Dummy, 0u);
  EXPECT_EQ(g.PerformanceFrequency, clock::kPerformanceFrequency);
  // The per-channel defaults come from the protocol table, indexed the same way as the global
  // arrays.
  for (size_t i = 0; i < kChannelCount; ++i) {
    EXPECT_EQ(g.MaxSliceSizeHS[i], protocol::kBusChannelDefaults[i].MaxSliceSizeHS) << i;
    EXPECT_EQ(g.MaxSliceSizeSS[i], protocol::kBusChannelDefaults[i].MaxSliceSizeSS) << i;
    EXPECT_EQ(g.PriorityLevel[i], protocol::kBusChannelDefaults[i].PriorityLevel) << i;
  }
  EXPECT_EQ(g_DriverServices->DebugLevel, 3u);
  EXPECT_EQ(g_DriverServices->DebugLevel2, 0u);
  EXPECT_EQ(g_DriverServices->DriverObject, driver_);
  EXPECT_EQ(ToWString(g_DriverServices->RegistryPath), ServicePath());

  // The published DriverContext is the address of g_StationGlobals itself.
  EXPECT_EQ(DriverContext(), reinterpret_cast<uintptr_t>(g_StationGlobals));
  WString version;
  ASSERT_TRUE(kernel::registry::GetString(ParametersPath(), u"DriverVersion", &version));
  EXPECT_EQ(version, u"1.0.22.921");
  EXPECT_EQ(Parameter(u"DriverVersion").data.size(), 22u);  // the text and its terminator
  // The interface versions go to the registry and to the globals, and the two must agree.
  ULONG usbdi = 0, usbs = 0;
  ASSERT_TRUE(kernel::registry::GetDword(ParametersPath(), u"USBDIVersion", &usbdi));
  ASSERT_TRUE(kernel::registry::GetDword(ParametersPath(), u"USBSVersion", &usbs));
  EXPECT_EQ(usbdi, 0x600u);
  EXPECT_EQ(usbs, 0x200u);
  EXPECT_EQ(g.USBDIVersion, usbdi);
  EXPECT_EQ(g.USBSVersion, usbs);

  // Entry reads and writes nothing else: the only writes are the four published values.
  std::vector<WString> written;
  // Only set-value writes are collected, in the order they happened, so the expected list also
  // fixes the order of publication.
  for (const auto& w : kernel::registry::History())
    if (w.kind == kernel::registry::Write::kSetValue) written.push_back(w.name);
  EXPECT_EQ(written, (std::vector<WString>{u"DriverContext", u"DriverVersion", u"USBDIVersion",
                                           u"USBSVersion"}));

  // Unload rewrites DriverContext as eight zero bytes, which decode to 0 rather than ~0. It also
  // frees the copied registry path.
  Unload();
  EXPECT_EQ(DriverContext(), 0u);
  EXPECT_EQ(g_DriverServices->RegistryPath.Buffer, nullptr);
}

TEST_F(DriverEntryTest, DispatchRoutinesAreInstalled) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  // READ and WRITE share one routine.
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_CREATE], &DispatchCreate);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_CLOSE], &DispatchClose);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_READ], &DispatchReadWrite);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_WRITE], &DispatchReadWrite);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL], &DispatchDeviceControl);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL], &DispatchInternalDeviceControl);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_CLEANUP], &DispatchCleanup);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_POWER], &DispatchPower);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL], &DispatchSystemControl);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_PNP], &DispatchPnp);
  // The unload routine and the AddDevice hook are installed along with the major functions.
  EXPECT_EQ(driver_->DriverUnload, &StationUnload);
  EXPECT_EQ(driver_->DriverExtension->AddDevice, &StationAddDevice);
}

// Stops a completed request before the kernel frees it, so the test can read its status.
NTSTATUS KeepIrp(DEVICE_OBJECT*, IRP*, PVOID context) {
  *static_cast<bool*>(context) = true;
  // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion processing, so the IRP stays
  // allocated until the test frees it with IoFreeIrp.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(DriverEntryTest, ReadAndWriteRequestsFailAtOnce) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver_, sizeof(DeviceExtensionHead), nullptr, FILE_DEVICE_UNKNOWN, 0,
                           FALSE, &device),
            STATUS_SUCCESS);
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
    IRP* irp = IoAllocateIrp(device->StackSize + 1, FALSE);
    ASSERT_NE(irp, nullptr);
    // Success and 123 are preset so the checks below prove the driver overwrote both: the status
    // with STATUS_UNSUCCESSFUL and Information with 0.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 123;
    bool completed = false;
    IoSetCompletionRoutine(irp, KeepIrp, &completed, TRUE, TRUE, TRUE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    // The failure is both returned by the call and set in the completed IRP, and KeepIrp records
    // the completion through |completed|.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(completed);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    IoFreeIrp(irp);
  }
  IoDeleteDevice(device);
}

// The width rules: a value is taken whatever its type, min(stored, width) bytes over the
// default; a value more than four bytes longer than the setting is refused.
TEST_F(DriverEntryTest, ValuesAreCutToTheirSettingsWidth) {
  const ULONG dword_0x107 = 0x107;
  // DeviceNamePolicy is one byte wide. Four stored bytes are within 1 + 4, so the value is taken,
  // and only its first little-endian byte, 0x07, is copied.
  SetParameter(u"DeviceNamePolicy", REG_DWORD, &dword_0x107, 4);
  const UCHAR one = 1;
  SetParameter(u"SupportPDOs", REG_BINARY, &one, 1);
  const char16_t two_chars[] = u"AB";
  // Six bytes of text, "AB" and its terminator, go into a 4-byte setting. Six is within 4 + 4, so
  // 'A' and 'B' as 0x0041 and 0x0042 fill it, giving 0x00420041.
  SetParameter(u"MaximumTransferSize", REG_SZ, two_chars, sizeof two_chars);
  const UCHAR twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Twelve bytes exceed 4 + 4, so the whole value is refused and the default 2500 stays.
  SetParameter(u"RomXferTimeout", REG_BINARY, twelve, sizeof twelve);
  const UCHAR eight[8] = {0x10, 0x27, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
  // Eight bytes are exactly 4 + 4 and are allowed. The bytes 0x10, 0x27 read little-endian give
  // 0x2710, which is 10000, and the 0xEE bytes are dropped.
  SetParameter(u"RomBurnTimeout", REG_BINARY, eight, sizeof eight);
  const ULONG five = 5;
  SetParameter(u"CEPM_RetryCount", REG_DWORD, &five, 4);
  const ULONG dword_0x17 = 0x17;
  // DebugLevel lands in g_DriverServices, not in StationGlobals.
  SetParameter(u"DebugLevel", REG_DWORD, &dword_0x17, 4);
  const ULONG model = 2;
  SetParameter(u"DriverModel", REG_DWORD, &model, 4);
  const UCHAR empty = 0;
  SetParameter(u"StandaloneMic", REG_BINARY, &empty, 0);

  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const StationGlobals& g = G();
  EXPECT_EQ(g.DeviceNamePolicy, 0x07);            // first byte of 0x00000107
  EXPECT_EQ(g.SupportPDOs, 0x101u);               // only the low byte of 0x109 replaced
  EXPECT_EQ(g.MaximumTransferSize, 0x00420041u);  // the first two UTF-16 code units
  EXPECT_EQ(g.RomXferTimeout, 2500u);             // 12 bytes for a 4-byte setting: refused
  EXPECT_EQ(g.RomBurnTimeout, 10000u);            // 8 bytes: the first four taken
  EXPECT_EQ(g.CEPM_RetryCount, 5);
  EXPECT_EQ(g.DriverModel, 2u);
  EXPECT_EQ(g.StandaloneMic, 1);  // an empty value copies nothing
  EXPECT_EQ(g_DriverServices->DebugLevel, 0x17u);
}

TEST_F(DriverEntryTest, ChannelSettingsRefuseValuesThatWouldStallTheBulkPipe) {
  const ULONG zero = 0, slice = 4096;
  // A zero slice size for channel 0 is refused while 4096 for channel 2 is taken, so the check is
  // on the value, not on which channel it names.
  SetParameter(u"MaxSliceSizeHS0", REG_DWORD, &zero, 4);
  SetParameter(u"MaxSliceSizeSS2", REG_DWORD, &slice, 4);
  // Priority 4 is accepted for channel 1. Priority 9 is refused, leaving channel 3 at its default.
  const UCHAR priority_high = 4, priority_bad = 9;
  SetParameter(u"PriorityLevel1", REG_BINARY, &priority_high, 1);
  SetParameter(u"PriorityLevel3", REG_BINARY, &priority_bad, 1);
  SetParameter(u"MaximumTransferSize", REG_DWORD, &zero, 4);

  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const StationGlobals& g = G();
  EXPECT_EQ(g.MaxSliceSizeHS[0], 25600u);  // 0 would slice without progress
  EXPECT_EQ(g.MaxSliceSizeSS[2], 4096u);
  EXPECT_EQ(g.PriorityLevel[1], 4);
  EXPECT_EQ(g.PriorityLevel[3], 4);            // 9 names no queue: default kept
  EXPECT_EQ(g.MaximumTransferSize, 0xFF000u);  // 0 would move no byte per transfer
}

// One row: the version set on the simulated kernel, whether RtlGetVersion is available, the
// expected packed word and the expected MmAddressMask.
struct OsCase {
  ULONG major, minor, build;
  bool has_get_version;
  ULONG word;
  ULONG mask;
};

TEST_F(DriverEntryTest, OsVersionDecidesTheMappingMask) {
  // The word packs major into the top byte, minor into the next, and the build's low 16 bits
  // below. For example, 6.1.7601 gives 0x06011DB1 because 7601 is 0x1DB1. Only 6.2 and later
  // reported through RtlGetVersion expect the 0x40000000 mask, and every other row expects 0.
  const OsCase cases[] = {
      {6, 1, 7601, true, 0x06011DB1, 0},
      {6, 2, 9200, true, 0x060223F0, 0x40000000},
      {10, 0, 19045, true, 0x0A004A65, 0x40000000},
      {10, 0, 0x12345, true, 0x0A002345, 0x40000000},  // only the build's low 16 bits
      // Without RtlGetVersion the WDM probe answers, and knows no minor version past 6.0.
      {6, 3, 9600, false, 0x06000000, 0},
      {5, 2, 3790, false, 0x05020000, 0},
      {5, 1, 2600, false, 0x05010000, 0},
      {5, 0, 2195, false, 0x05000000, 0},
      {4, 0, 1381, false, 0x03010000, 0},
  };
  for (const OsCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor << "." << c.build);
    kernel::SetOsVersion(c.major, c.minor, c.build, c.has_get_version);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The same word is seen through g_DriverServices and GetOsVersion, and QueryOsVersion returns
    // it with the build bits cleared.
    EXPECT_EQ(g_DriverServices->OsVersion, c.word);
    EXPECT_EQ(GetOsVersion(), c.word);
    EXPECT_EQ(QueryOsVersion(), c.word & 0xFFFF0000);
    EXPECT_EQ(G().MmAddressMask, c.mask);
    // Unloading before the next row makes each Load read again the version set for that row.
    Unload();
  }
}

TEST_F(DriverEntryTest, AFailedPathCopyFailsTheLoadAndLeavesNothing) {
  // The first allocation under kTagServiceKey fails, so the load stops before it creates the
  // Parameters key or keeps a copy of the path.
  kernel::pool::FailNthAllocation(kTagServiceKey, 1);
  EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(driver_, nullptr);
  EXPECT_FALSE(kernel::registry::KeyExists(ParametersPath()));
  EXPECT_EQ(g_DriverServices->RegistryPath.Buffer, nullptr);
}

TEST_F(DriverEntryTest, EveryRegistryBufferFailingStillLoadsWithDefaults) {
  const ULONG model = 2;
  SetParameter(u"DriverModel", REG_DWORD, &model, 4);
  // With every kTagRegistry allocation failing, no parameter can be read. The stored DriverModel
  // of 2 is ignored, the defaults stay and the load still succeeds. Failures are switched off
  // right after Load so the reads below work.
  kernel::pool::FailAllAllocations(kTagRegistry, true);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  kernel::pool::FailAllAllocations(kTagRegistry, false);
  EXPECT_EQ(G().DriverModel, 1u);
  EXPECT_EQ(G().SupportPDOs, 0x109u);
}

TEST_F(DriverEntryTest, FunctionModulesFollowSupportPdos) {
  struct Case {
    ULONG support;
    bool display, audio;
  };
  // Only modules 0, 3 and 8 follow SupportPDOs. The 0x001 bit alone registers module 0, the 0x108
  // part registers modules 3 and 8 together, and the default 0x109 registers all three.
  for (const Case& c : {Case{0x109, true, true}, Case{0x001, true, false}, Case{0x108, false, true},
                        Case{0x000, false, false}}) {
    SCOPED_TRACE(c.support);
    SetParameter(u"SupportPDOs", REG_DWORD, &c.support, 4);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(g_FunctionModules[0].Registered, c.display);
    EXPECT_EQ(g_FunctionModules[3].Registered, c.audio);
    EXPECT_EQ(g_FunctionModules[8].Registered, c.audio);
    EXPECT_EQ(g_FunctionModules[8].Enabled, g_FunctionModules[3].Enabled);
    for (size_t i : {1, 2, 4, 5, 6, 7, 9}) EXPECT_EQ(g_FunctionModules[i].Registered, 0) << i;
    Unload();
    // Unload clears Enabled on every module, whether registered or not.
    for (const FunctionModuleEntry& e : g_FunctionModules) EXPECT_EQ(e.Enabled, 0);
  }
}

TEST_F(DriverEntryTest, TheModuleLoadsByItsExportedEntry) {
  // RTLD_NOW resolves every symbol when the module opens, so an unresolved import fails here
  // rather than at a later call.
  void* module = dlopen(HOLLIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
  ASSERT_NE(entry, nullptr);
  // Load runs the resolved exported entry instead of its default, so the same publication checks
  // apply to the built module.
  ASSERT_EQ(Load(entry), STATUS_SUCCESS);
  EXPECT_NE(DriverContext(), 0u);
  Unload();
  EXPECT_EQ(DriverContext(), 0u);
  dlclose(module);
}

}  // namespace
}  // namespace vorn::station::testing
