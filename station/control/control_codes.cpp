// The control codes of the station's control interface: one table row per code with its
// buffer checks, in the order they run, the handler and the Information of a success.
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/control_codes.h"
#include "protocol/ddi_version.h"
#include "protocol/gamma.h"
#include "station/control/control_interface.h"
#include "station/control/panel_ops.h"
#include "station/device/station_start.h"
#include "station/device/worker.h"
#include "station/driver/dispatch.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"
#include "station/driver/registry.h"
#include "station/rom/rom.h"

namespace vorn::station {
namespace {

using namespace protocol;

// How long EnumerateFunctions waits in WaitStop after waking the worker; the handler returns
// STATUS_SUCCESS whatever that wait ends with.
constexpr ULONG kEnumerateWaitMilliseconds = 800;
// A ROM path record is laid out as byte 0 (set when non-zero, else get), byte 1 (the selector
// handed on), the project at 8 and the path at 24; 24 + 500 path bytes = 524, the record's end.
constexpr ULONG kRomPathRecordBytes = 524;
constexpr ULONG kRomPathProjectOffset = 8;
constexpr ULONG kRomPathPathOffset = 24;
constexpr ULONG kRomPathPathBytes = 500;
constexpr UCHAR kDeviceIdFeature = 0x01;  // FeatureFlags bit 0: device id and ROM read
// The only driver model under which EnumerateFunctions acts; any other value answers
// STATUS_UNSUCCESSFUL.
constexpr ULONG kDriverModelOnRequest = 2;

// One call as the table sees it. |system| is the system buffer (input, and output of the
// buffered codes); |direct| the caller's mapped output buffer of the in-direct codes.
struct ControlCall {
  IRP* irp;
  FILE_OBJECT* file;
  ULONG code;
  // Input buffer length from the stack location.
  ULONG in;
  // Output buffer length; it also caps the Information reported on completion.
  ULONG out;
  UCHAR* system;
  UCHAR* direct;
  // Byte count of the IRP's MDL, 0 when there is no MDL.
  ULONG direct_length;
  ULONG_PTR information;  // the table's value; a handler may set another
};

// Station state a row needs, checked in RunRow after the length checks, so a short buffer is
// reported before a missing feature or mode.
enum class Gate : UCHAR {
  kNone,
  kDeviceIdFeature,  // FeatureFlags bit 0, else STATUS_NOT_SUPPORTED
  kNsMode,           // NS mode, else STATUS_INVALID_DEVICE_REQUEST
};

using Handler = NTSTATUS (*)(StationExtension* station, ControlCall& call);

struct ControlRow {
  ULONG code;
  ULONG in_min;            // input length at least, else STATUS_BUFFER_TOO_SMALL
  ULONG out_min;           // output length at least, else STATUS_BUFFER_TOO_SMALL
  bool direct_covers_out;  // the mapped buffer holds the whole output, else STATUS_BUFFER_TOO_SMALL
  Gate gate;
  Handler handler;
  // Information of a success before DispatchDeviceControl cuts it to the output length.
  ULONG information;
};

// Little-endian 32-bit read, used for the selector word at the start of the panel codes' buffers.
ULONG U32(const UCHAR* p) { return LoadLe32(p); }

// The record is zeroed first, so bytes no field covers go back as zero; the fields are version at
// 0, build at 4, index at 6, the low byte of HwPlatform at 7, the boot and image versions at 8 and
// 12, PrjCode at 16 and DeviceId at 32.
NTSTATUS DdiVersion(StationExtension* station, ControlCall& call) {
  UCHAR* out = call.system;
  std::memset(out, 0, kDdiVersionInfoSize);
  StoreLe32(out + 0, kDdiInterfaceVersion);
  StoreLe16(out + 4, kDdiInterfaceBuild);
  out[6] = station->StationIndex;
  out[7] = static_cast<UCHAR>(station->HwPlatform & 0xFF);
  StoreLe32(out + 8, station->BootCodeVersion);
  StoreLe32(out + 12, station->ImageCodeVersion);
  std::memcpy(out + 16, station->PrjCode, sizeof station->PrjCode);
  std::memcpy(out + 32, station->DeviceId, sizeof station->DeviceId);
  return STATUS_SUCCESS;
}

// Byte 0 non-zero sets the flags of selector byte 1 to byte 2; zero reads them back into byte 2 of
// the same buffer.
NTSTATUS RomAutoUpdateFlags(StationExtension* station, ControlCall& call) {
  UCHAR* b = call.system;
  if (b[0]) return SetRomAutoUpdateFlags(station, b[1], b[2]);
  return GetRomAutoUpdateFlags(station, b[1], &b[2]);
}

NTSTATUS RomResult(StationExtension* station, ControlCall& call) {
  return GetRomResult(station, call.system);
}

// A set reports Information 1 in place of the record; a get rewrites the record in place, so it
// also needs the output to hold all 524 bytes.
NTSTATUS RomPath(StationExtension* station, ControlCall& call) {
  UCHAR* b = call.system;
  const UCHAR* project = b + kRomPathProjectOffset;
  auto* path = reinterpret_cast<WCHAR*>(b + kRomPathPathOffset);
  if (b[0]) {
    call.information = 1;
    return SetRomPath(station, b[1], project, path, kRomPathPathBytes);
  }
  if (call.out < kRomPathRecordBytes) return STATUS_BUFFER_TOO_SMALL;
  return GetRomPath(station, b[1], project, path, kRomPathPathBytes);
}

NTSTATUS FeatureFlags(StationExtension* station, ControlCall& call) {
  std::memcpy(call.system, station->FeatureFlags, sizeof station->FeatureFlags);
  return STATUS_SUCCESS;
}

// The 8 id bytes are copied into a local before WriteDeviceId uses them.
NTSTATUS SetDeviceId(StationExtension* station, ControlCall& call) {
  UCHAR id[8];
  std::memcpy(id, call.system, sizeof id);
  return WriteDeviceId(station, id);
}

NTSTATUS RomSize(StationExtension* station, ControlCall& call) {
  StoreLe32(call.system, station->RomSize);
  return STATUS_SUCCESS;
}

// The model is a driver-wide global, not the station's; a set that matches it writes nothing to
// the registry, and a get needs 12 output bytes for the word at offset 8.
NTSTATUS DriverModel(StationExtension*, ControlCall& call) {
  UCHAR* b = call.system;
  if (b[0]) {
    const ULONG model = U32(b + 8);
    if (model == g_StationGlobals->DriverModel) return STATUS_SUCCESS;
    g_StationGlobals->DriverModel = model;
    return WriteParameter(u"DriverModel", REG_BINARY, sizeof model, &model);
  }
  if (call.out < 12) return STATUS_BUFFER_TOO_SMALL;
  StoreLe32(b + 8, g_StationGlobals->DriverModel);
  return STATUS_SUCCESS;
}

// Only under the on-request model and with byte 0 set: it raises the enumerate flag, wakes the
// worker, then waits up to 800 ms.
NTSTATUS EnumerateFunctions(StationExtension* station, ControlCall& call) {
  if (station->DriverModel != kDriverModelOnRequest) return STATUS_UNSUCCESSFUL;
  if (!call.system[0]) return STATUS_NOT_IMPLEMENTED;
  WriteFlag(station->EnumerateRequest, 1);
  KeSetEvent(&station->WorkerKickEvent, 0, FALSE);
  WaitStop(station, kEnumerateWaitMilliseconds);
  return STATUS_SUCCESS;
}

// Bytes 0-1 are wValue and 2-3 wIndex; the output length is the read's length.
NTSTATUS NsRead(StationExtension* station, ControlCall& call) {
  return NsVendorRead(call.irp, station, LoadLe16(call.system), LoadLe16(call.system + 2),
                      call.out);
}

// Same record as NsRead; the data written comes from the mapped output buffer.
NTSTATUS NsWrite(StationExtension* station, ControlCall& call) {
  return NsVendorWrite(station, LoadLe16(call.system), LoadLe16(call.system + 2), call.out,
                       call.direct);
}

// On STATUS_PENDING the IRP is the pipe's and DispatchDeviceControl returns without completing it.
NTSTATUS SendMessage(StationExtension* station, ControlCall& call) {
  NTSTATUS status = SendUserMessage(call.irp, station, call.direct, call.out);
  if (status == STATUS_PENDING) call.information = 0;
  return status;
}

NTSTATUS ControlTransfer(StationExtension* station, ControlCall& call) {
  // The record's wLength (bytes 6-7) must fit the output length: wLength 64 with 32 output bytes
  // gives STATUS_BUFFER_TOO_SMALL.
  if (call.out < LoadLe16(call.system + 6)) return STATUS_BUFFER_TOO_SMALL;
  return UserControlTransfer(call.irp, station, call.system, call.direct);
}

// Byte 0 picks register or unregister, byte 1 the slot, bytes 8-15 the handle.
NTSTATUS UserEvent(StationExtension* station, ControlCall& call) {
  const UCHAR* b = call.system;
  const ULONGLONG handle = LoadLe64(b + 8);
  if (b[0]) return RegisterUserEvent(station, call.file, b[1], handle);
  return UnregisterUserEvent(station, call.file, b[1], handle);
}

// The 64-bit word at offset 8 carries DebugLevel in its low half and DebugLevel2 in its high half:
// setting 0x0000000200000005 gives DebugLevel 5 and DebugLevel2 2, and a get packs them back the
// same way.
NTSTATUS DebugLevel(StationExtension*, ControlCall& call) {
  UCHAR* b = call.system;
  DriverServices* services = g_DriverServices;
  if (b[0]) {
    const ULONGLONG word = LoadLe64(b + 8);
    services->DebugLevel = static_cast<ULONG>(word);
    services->DebugLevel2 = static_cast<ULONG>(word >> 32);
  } else {
    StoreLe64(b + 8, ULONGLONG{services->DebugLevel2} << 32 | services->DebugLevel);
  }
  return STATUS_SUCCESS;
}

// A panel code runs with its IRP cancellable: a cancel (the caller's CancelIoEx, say) ends the
// request the chip holds instead of leaving the caller to its time-outs.
template <class Run>
NTSTATUS Cancellable(ControlCall& call, Run run) {
  PanelCancel cancel;
  // When arming fails the request is not run and the code answers STATUS_CANCELLED.
  if (!ArmPanelCancel(call.irp, &cancel)) return STATUS_CANCELLED;
  const NTSTATUS status = run(&cancel.event);
  // Disarmed once run returns, before the local |cancel| goes out of scope.
  DisarmPanelCancel(call.irp);
  return status;
}

// A ROM read may wait for the chip's replies without limit (no transfer time-out set): its
// caller's cancel ends the wait.
NTSTATUS ReadRom(StationExtension* station, ControlCall& call) {
  // fetch_add returns the value before the increment, so reads that run at once each take a
  // different number, cut to 16 bits.
  const USHORT sequence = __atomic_fetch_add(&station->RomReadSequence, 1, __ATOMIC_SEQ_CST);
  ULONG bytes = 0;
  NTSTATUS status = Cancellable(call, [&](KEVENT* c) {
    return RomRead(station, call.system, 0, call.out, sequence, &bytes, c);
  });
  // The byte count is reported whatever the status, and DispatchDeviceControl caps it at the
  // output length.
  call.information = bytes;
  return status;
}

NTSTATUS PanelPropertyGet(StationExtension* station, ControlCall& call) {
  return Cancellable(
      call, [&](KEVENT* c) { return GetPanelProperty(station, U32(call.system), call.system, c); });
}
NTSTATUS PanelPropertySet(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) { return SetPanelProperty(station, call.system, c); });
}
NTSTATUS PanelKey(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) { return GetPanelSecurityKey(station, call.system, c); });
}
NTSTATUS LanguageIndexGet(StationExtension* station, ControlCall& call) {
  return Cancellable(
      call, [&](KEVENT* c) { return GetLanguageIndex(station, U32(call.system), call.system, c); });
}
NTSTATUS LanguageIndexSet(StationExtension* station, ControlCall& call) {
  return Cancellable(call,
                     [&](KEVENT* c) { return SetLanguageIndex(station, U32(call.system), c); });
}
NTSTATUS LanguageData(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) {
    return SetLanguageData(station, U32(call.system), call.direct, call.out, c);
  });
}
NTSTATUS LanguageSave(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) { return SaveLanguageData(station, c); });
}
// Reads only the event's state, so it needs no cancel: 1 when PanelBusyEvent is signalled, else 0.
NTSTATUS RomBusy(StationExtension* station, ControlCall& call) {
  StoreLe32(call.system, KeReadStateEvent(&station->PanelBusyEvent) ? 1 : 0);
  return STATUS_SUCCESS;
}
NTSTATUS NightLight(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) { return NightLightControl(station, call.system, c); });
}
NTSTATUS NightLightTables(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) { return SetNightLightTables(station, call.system, c); });
}
NTSTATUS ThirdPartyVersion(StationExtension* station, ControlCall& call) {
  return Cancellable(call,
                     [&](KEVENT* c) { return GetThirdPartyVersion(station, call.system, c); });
}
NTSTATUS Reset(StationExtension* station, ControlCall& call) {
  return Cancellable(call, [&](KEVENT* c) { return ResetChip(station, c); });
}
NTSTATUS ThirdPartyMode(StationExtension* station, ControlCall& call) {
  return Cancellable(call,
                     [&](KEVENT* c) { return SetThirdPartyMode(station, U32(call.system), c); });
}

// Rows follow kControlCodes index by index, as the two static_asserts below require; the columns
// are code, input minimum, output minimum, direct-buffer check, gate, handler and success
// Information.
constexpr ControlRow kRows[] = {
    {IOCTL_OP_DDI_GET_DDI_VERSION, 0, kDdiVersionInfoSize, false, Gate::kNone, DdiVersion, 40},
    {IOCTL_OP_ROM_AUTO_UPDATE_FLAGS, 8, 0, false, Gate::kNone, RomAutoUpdateFlags, 8},
    {IOCTL_OP_GET_ROM_RESULT, 0, 16, false, Gate::kNone, RomResult, 16},
    {IOCTL_OP_ROM_PATH, kRomPathRecordBytes, 0, false, Gate::kNone, RomPath, kRomPathRecordBytes},
    {IOCTL_OP_GET_FEATURE_FLAGS, 0, 8, false, Gate::kNone, FeatureFlags, 8},
    {IOCTL_OP_SET_DEVICE_ID, 8, 0, false, Gate::kDeviceIdFeature, SetDeviceId, 8},
    {IOCTL_OP_GET_ROM_SIZE, 0, 4, false, Gate::kDeviceIdFeature, RomSize, 4},
    {IOCTL_OP_READ_ROM, 0, 0, false, Gate::kDeviceIdFeature, ReadRom, 0},
    {IOCTL_OP_DRIVER_MODEL, 12, 0, false, Gate::kNone, DriverModel, 12},
    {IOCTL_OP_ENUMERATE_FUNCTIONS, 8, 0, false, Gate::kNone, EnumerateFunctions, 8},
    {IOCTL_OP_NS_VENDOR_READ, 8, 0, true, Gate::kNsMode, NsRead, 8},
    {IOCTL_OP_NS_VENDOR_WRITE, 8, 0, true, Gate::kNsMode, NsWrite, 8},
    {IOCTL_OP_SEND_MESSAGE, 8, 0, false, Gate::kNone, SendMessage, 8},
    {IOCTL_OP_CONTROL_TRANSFER, 8, 0, false, Gate::kNone, ControlTransfer, 8},
    {IOCTL_OP_USER_EVENT, 16, 0, false, Gate::kNone, UserEvent, 16},
    {IOCTL_OP_DEBUG_LEVEL, 16, 16, false, Gate::kNone, DebugLevel, 16},
    {IOCTL_OP_Get_PanelProperty, 4, 4, false, Gate::kNone, PanelPropertyGet, 4},
    {IOCTL_OP_Set_PanelProperty, 16, 0, false, Gate::kNone, PanelPropertySet, 0},
    {IOCTL_OP_Get_Panel_Security_Key, 0, 16, false, Gate::kNone, PanelKey, 16},
    {IOCTL_OP_GET_LANGUAGE_INDEX, 4, 8, false, Gate::kNone, LanguageIndexGet, 8},
    {IOCTL_OP_SET_LANGUAGE_INDEX, 4, 0, false, Gate::kNone, LanguageIndexSet, 0},
    {IOCTL_OP_Set_Language_Data, 4, 0, true, Gate::kNone, LanguageData, 0},
    {IOCTL_OP_Save_Language_Data, 4, 0, false, Gate::kNone, LanguageSave, 0},
    {IOCTL_OP_IS_ROM_BUSY, 0, 4, false, Gate::kNone, RomBusy, 4},
    {IOCTL_OP_NIGHT_LIGHT_CONTROL, 4, 0, false, Gate::kNone, NightLight, 0},
    {IOCTL_OP_NIGHT_LIGHT_TABLES, kGammaRampSize, 0, false, Gate::kNone, NightLightTables, 0},
    {IOCTL_OP_DDI_GET_3rdPARTY_VERSION, 0, 4, false, Gate::kNone, ThirdPartyVersion, 4},
    {IOCTL_OP_HOLLIN_DDI_RESET_VORN, 4, 0, false, Gate::kNone, Reset, 4},
    {IOCTL_OP_HOLLIN_DDI_SET_3rdPARTY_MODE, 4, 0, false, Gate::kNone, ThirdPartyMode, 4},
};
static_assert(sizeof kRows / sizeof kRows[0] == kControlCodeCount);

// Evaluated at compile time: any row whose code differs from the code table's entry at the same
// index fails the build.
constexpr bool RowsFollowTheCodeTable() {
  for (size_t i = 0; i < kControlCodeCount; ++i)
    if (kRows[i].code != kControlCodes[i].Code) return false;
  return true;
}
static_assert(RowsFollowTheCodeTable());

// Linear scan; a code with no row gives null, which DispatchDeviceControl answers with
// STATUS_INVALID_DEVICE_REQUEST.
const ControlRow* FindRow(ULONG code) {
  for (const ControlRow& row : kRows)
    if (row.code == code) return &row;
  return nullptr;
}

// The station serves control codes from a finished start until its stop; a gone device is
// left to the handlers, which each answer it with STATUS_DEVICE_NOT_CONNECTED.
bool ServesControlCodes(const StationExtension* station) {
  // All three must hold: state started, the start flagged a success, and the control pipe object
  // present.
  return __atomic_load_n(&station->FdoState, __ATOMIC_SEQ_CST) == kFdoStarted &&
         ReadFlag(station->StartSucceeded) && station->Pipes[kControlPipe].Object != nullptr;
}

// The caller's output buffer of an in-direct code, mapped into the kernel; null without an
// MDL or when it cannot be mapped.
UCHAR* MapDirectBuffer(IRP* irp, ULONG* length) {
  *length = 0;
  // No MDL leaves the length 0 and the pointer null, which RunRow tells apart from a failed
  // mapping through irp->MdlAddress.
  MDL* mdl = irp->MdlAddress;
  if (!mdl) return nullptr;
  *length = MmGetMdlByteCount(mdl);
  return static_cast<UCHAR*>(
      MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | g_StationGlobals->MmAddressMask));
}

// Checks run in a fixed order, lengths then direct coverage then gate then mapping; for example
// NsRead with 16 output bytes but an 8-byte MDL stops at the second check with
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS RunRow(StationExtension* station, const ControlRow& row, ControlCall& call) {
  if (call.in < row.in_min || call.out < row.out_min) return STATUS_BUFFER_TOO_SMALL;
  if (row.direct_covers_out && call.direct_length < call.out) return STATUS_BUFFER_TOO_SMALL;
  if (row.gate == Gate::kDeviceIdFeature && !(station->FeatureFlags[0] & kDeviceIdFeature))
    return STATUS_NOT_SUPPORTED;
  if (row.gate == Gate::kNsMode && !ReadFlag(station->NsMode)) return STATUS_INVALID_DEVICE_REQUEST;
  // The handlers use the whole output whenever its length is not zero: without a buffer
  // behind it (no MDL, or one that could not be mapped) they are not called.
  if (ControlCodeMethod(row.code) == kMethodInDirect && call.out && !call.direct)
    return call.irp->MdlAddress ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_USER_BUFFER;
  // Set before the handler runs, so the handler can replace it, as RomPath, ReadRom and
  // SendMessage do.
  call.information = row.information;
  return row.handler(station, call);
}

}  // namespace

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  if (!IsStationDevice(device)) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  StationExtension* station = Station(device);
  // Held across the row's run and released at 458 on every path that gets past the device check.
  AcquireIoCount(station);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ControlCall call{};
  call.irp = irp;
  call.file = stack->FileObject;
  call.code = stack->Parameters.DeviceIoControl.IoControlCode;
  call.in = stack->Parameters.DeviceIoControl.InputBufferLength;
  call.out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  call.system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  const ControlRow* row = FindRow(call.code);
  // Mapped for every in-direct row before the state checks; a code with no row never maps.
  if (row && ControlCodeMethod(row->code) == kMethodInDirect)
    call.direct = MapDirectBuffer(irp, &call.direct_length);

  NTSTATUS status;
  if (!row) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (!ServesControlCodes(station) || !EnterPipeCall(station)) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else {
    // Inside the pipes' gate: a start that fails after making the pipes destroys them in its
    // cleanup, which waits for the calls inside but not for the I/O count the start holds.
    status = RunRow(station, *row, call);
    LeavePipeCall(station);
  }
  ReleaseIoCount(station);
  // A pending IRP is left to whoever completes it and is not touched here.
  if (status == STATUS_PENDING) return status;
  // Information never reports more than the caller's output can hold.
  ULONG_PTR information = call.information;
  // DdiVersion's 40 with 100 output bytes stays 40, while ReadRom reporting 600 bytes into 512
  // output bytes is cut to 512.
  if (information > call.out) information = call.out;
  return CompleteIrp(irp, status, information);
}

}  // namespace vorn::station
