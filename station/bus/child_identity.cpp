// What makes a child look like a USB device on a hub: its capabilities (from the station's
// own), ids, texts and bus information, and the interfaces it hands out on QUERY_INTERFACE
// (the location interface, the USB bus interface versions 0 to 3, the private child
// interface). Every answer is a fresh pool copy the caller frees.
#include <cstring>

#include "platform/kernel/sync.h"
#include "platform/kernel/usb.h"
#include "protocol/guids.h"
#include "station/bus/child_pdo_extension.h"
#include "station/bus/child_pdos.h"
#include "station/device/station_extension.h"
#include "station/device/station_start.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {
namespace {

// Flag bits taken out of the parent's capability flags in PdoQueryCapabilities before
// kCapabilitiesSet is ORed in.
constexpr ULONG kCapabilitiesCleared =
    0x74C2;  // D2, UniqueID, SilentInstall, wake from D0/D2/D3, disabled
constexpr ULONG kCapabilitiesSet = 0xA19;  // D1, eject, removable, surprise removal, wake from D1
// Size, in characters, of the pool buffer PdoQueryId allocates for the instance id, whose first
// four characters it fills with hex digits.
constexpr ULONG kInstanceIdChars = 16;

// Indexed by the requested interface version, so the entry count bounds the versions BusInterface
// accepts (0 to 3), and each entry is the least record size the caller must supply.
constexpr USHORT kBusInterfaceSizes[] = {
    sizeof(USB_BUS_INTERFACE_USBDI_V0), sizeof(USB_BUS_INTERFACE_USBDI_V1),
    sizeof(USB_BUS_INTERFACE_USBDI_V2), sizeof(USB_BUS_INTERFACE_USBDI_V3)};

// Recovers the child from the context pointer every interface hands out, which is always the
// ChildPdoExtension.
ChildPdoExtension* Child(PVOID context) { return static_cast<ChildPdoExtension*>(context); }

// |size| is in bytes, not characters; returns null when the pool is exhausted, leaving the caller
// to report it.
WCHAR* PoolCopy(const WCHAR* text, ULONG size, POOL_TYPE type = NonPagedPoolNx) {
  auto* p = static_cast<WCHAR*>(AllocatePool(type, size, kTagChild));
  if (p) std::memcpy(p, text, size);
  return p;
}

// A missing or empty text fails the request instead of answering with an empty string; on success
// the caller's IRP carries the pool copy in Information.
NTSTATUS AnswerCopy(IRP* irp, const WCHAR* text, ULONG size) {
  if (!text || !size) return STATUS_INVALID_DEVICE_REQUEST;
  WCHAR* copy = PoolCopy(text, size);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
  return STATUS_SUCCESS;
}

// The USB bus interface routines. They run on the upper drivers' threads at up to
// DISPATCH_LEVEL and touch only the child's LastBusTime and the station's clock.
void BusGetUSBDIVersion(PVOID, USBD_VERSION_INFORMATION* version, ULONG* hcd_capabilities) {
  if (version) USBD_GetUSBDIVersion(version);
  if (hcd_capabilities) *hcd_capabilities = 1;
}

// The bus frame is the station's millisecond count truncated to 32 bits, so it wraps after 2^32
// ms. It is stored atomically because these routines run on other drivers' threads alongside
// readers of LastBusTime.
NTSTATUS BusQueryBusTime(PVOID context, ULONG* current_frame) {
  if (!current_frame) return STATUS_INVALID_PARAMETER;
  ChildPdoExtension* child = Child(context);
  auto frame = static_cast<ULONG>(MillisecondsSinceStart(Station(child->ParentFdo)));
  __atomic_store_n(&child->LastBusTime, frame, __ATOMIC_SEQ_CST);
  *current_frame = frame;
  return STATUS_SUCCESS;
}

NTSTATUS BusSubmitIsoOutUrb(PVOID, URB*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS BusQueryBusInformation(PVOID, ULONG, PVOID, ULONG*, ULONG*) {
  return STATUS_INVALID_PARAMETER;
}

// True only for exactly 0x0200: a child whose emulated descriptor reports 0x0210 or 0x0110 answers
// false.
BOOLEAN BusIsDeviceHighSpeed(PVOID context) { return Child(context)->EmulatedBcdUsb == 0x0200; }

NTSTATUS BusEnumLogEntry(PVOID, ULONG, ULONG, ULONG, ULONG) { return STATUS_NOT_IMPLEMENTED; }

// All seven out pointers are required; a single null one fails the call with nothing written.
NTSTATUS BusQueryControllerType(PVOID, ULONG* option_flags, USHORT* vendor_id, USHORT* device_id,
                                UCHAR* class_code, UCHAR* subclass, UCHAR* revision,
                                UCHAR* programming_interface) {
  if (!option_flags || !vendor_id || !device_id || !class_code || !subclass || !revision ||
      !programming_interface)
    return STATUS_INVALID_PARAMETER;
  *vendor_id = 0x5D19;
  *device_id = 0x4B2E;
  *class_code = 0x0C;
  *subclass = 0x03;
  *revision = 0;
  *programming_interface = 0x20;
  return STATUS_SUCCESS;
}

// The version is echoed back as the caller gave it; only the size is checked.
NTSTATUS LocationInterface(ChildPdoExtension* child, IO_STACK_LOCATION* st) {
  if (st->Parameters.QueryInterface.Size < sizeof(PNP_LOCATION_INTERFACE))
    return STATUS_INVALID_PARAMETER;
  auto* out = reinterpret_cast<PNP_LOCATION_INTERFACE*>(st->Parameters.QueryInterface.Interface);
  out->Size = sizeof(PNP_LOCATION_INTERFACE);
  out->Version = st->Parameters.QueryInterface.Version;
  out->Context = child;
  out->InterfaceReference = ChildInterfaceReference;
  out->InterfaceDereference = ChildInterfaceDereference;
  out->GetLocationString = PdoGetLocationString;
  return STATUS_SUCCESS;
}

// The full V3 record is built zeroed on the stack whatever the version. For version 1, Size
// becomes sizeof V1, so only the V1 prefix reaches the caller, and QueryBusTimeEx and
// QueryControllerType are cut off. A version of 4 or more, or a record smaller than its version's
// size, is refused.
NTSTATUS BusInterface(ChildPdoExtension* child, IO_STACK_LOCATION* st) {
  const USHORT version = st->Parameters.QueryInterface.Version;
  if (version >= sizeof kBusInterfaceSizes / sizeof kBusInterfaceSizes[0] ||
      st->Parameters.QueryInterface.Size < kBusInterfaceSizes[version])
    return STATUS_INVALID_PARAMETER;
  USB_BUS_INTERFACE_USBDI_V3 bus{};
  bus.Size = kBusInterfaceSizes[version];
  bus.Version = version;
  bus.BusContext = child;
  bus.InterfaceReference = ChildInterfaceReference;
  bus.InterfaceDereference = ChildInterfaceDereference;
  bus.GetUSBDIVersion = BusGetUSBDIVersion;
  bus.QueryBusTime = BusQueryBusTime;
  bus.SubmitIsoOutUrb = BusSubmitIsoOutUrb;
  bus.QueryBusInformation = BusQueryBusInformation;
  bus.IsDeviceHighSpeed = BusIsDeviceHighSpeed;
  bus.EnumLogEntry = BusEnumLogEntry;
  bus.QueryBusTimeEx = BusQueryBusTime;
  bus.QueryControllerType = BusQueryControllerType;
  // Only as much as the version asked for: the caller's record may be no larger.
  std::memcpy(st->Parameters.QueryInterface.Interface, &bus, bus.Size);
  return STATUS_SUCCESS;
}

// Unlike the bus interface, only the one exact version is accepted.
NTSTATUS PrivateInterface(ChildPdoExtension* child, IO_STACK_LOCATION* st) {
  if (st->Parameters.QueryInterface.Version != kStationChildInterfaceVersion ||
      st->Parameters.QueryInterface.Size < sizeof(StationChildInterface))
    return STATUS_INVALID_PARAMETER;
  StationChildInterface out{};
  out.Size = sizeof(StationChildInterface);
  out.Version = st->Parameters.QueryInterface.Version;
  out.Context = child;
  out.InterfaceReference = ChildInterfaceReference;
  out.InterfaceDereference = ChildInterfaceDereference;
  std::memcpy(st->Parameters.QueryInterface.Interface, &out, sizeof out);
  return STATUS_SUCCESS;
}

}  // namespace

// Asks the top of the station's own stack for its capabilities and waits for the answer. Because
// it waits, the caller must be at PASSIVE_LEVEL. Address and UINumber are preset to all ones, as a
// capabilities request expects before a lower driver fills them.
NTSTATUS QueryParentCapabilities(StationExtension* station, DEVICE_CAPABILITIES* out) {
  std::memset(out, 0, sizeof *out);
  out->Size = sizeof(DEVICE_CAPABILITIES);
  out->Version = 1;
  out->Address = out->UINumber = 0xFFFFFFFF;
  // The reference taken here on the top device is dropped on both the failure path and the success
  // path.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(station->DeviceObject);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io_status{};
  IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &io_status);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A PnP request must start as STATUS_NOT_SUPPORTED, so a stack that ignores it leaves that
  // status for the caller.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  st->Parameters.DeviceCapabilities.Capabilities = out;
  IoCallDriver(top, irp);
  // The event is set when the request completes, whether or not it was pended.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = io_status.Status;
  ObDereferenceObject(top);
  return status;
}

// The parent's power mapping is copied and then tightened. S0 always maps to D0, S1 becomes D1,
// and S2 and S3 become D3, except where the parent already maps a sleep state to D0, which is
// kept.
NTSTATUS PdoQueryCapabilities(ChildPdoExtension* child, IRP* irp) {
  DEVICE_CAPABILITIES* caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  // The caller's record must be version 1 and at least the full structure size, or nothing is
  // filled.
  if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
    return STATUS_UNSUCCESSFUL;
  DEVICE_CAPABILITIES parent;
  NTSTATUS status = QueryParentCapabilities(Station(child->ParentFdo), &parent);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(caps->DeviceState, parent.DeviceState, sizeof caps->DeviceState);
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  if (caps->DeviceState[PowerSystemSleeping1] != PowerDeviceD0)
    caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  for (SYSTEM_POWER_STATE s : {PowerSystemSleeping2, PowerSystemSleeping3})
    if (caps->DeviceState[s] != PowerDeviceD0) caps->DeviceState[s] = PowerDeviceD3;
  caps->DeviceWake = PowerDeviceD1;
  caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
  caps->Flags = (parent.Flags & ~kCapabilitiesCleared) | kCapabilitiesSet;
  // Example: station index 2 and the audio function 3 give 0x203 for both Address and UINumber.
  caps->Address = caps->UINumber = child->ChildKey;
  return STATUS_SUCCESS;
}

// The device id and the hardware ids get the same multi-string, whose first entry is the
// USB\VID_&PID_ id.
NTSTATUS PdoQueryId(ChildPdoExtension* child, IRP* irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
      return AnswerCopy(irp, child->HardwareIds, child->HardwareIdsSize);
    case BusQueryCompatibleIDs:
      return AnswerCopy(irp, child->CompatibleIds, child->CompatibleIdsSize);
    case BusQueryInstanceID: {
      auto* id = static_cast<WCHAR*>(
          AllocatePool(NonPagedPoolNx, kInstanceIdChars * sizeof(WCHAR), kTagChild));
      if (!id) return STATUS_INSUFFICIENT_RESOURCES;
      static const char kHex[] = "0123456789ABCDEF";
      // Only the low 16 bits of ChildKey become the id, high byte first: key 0x0203 gives the
      // digits "0203".
      const UCHAR parts[] = {static_cast<UCHAR>(child->ChildKey >> 8),
                             static_cast<UCHAR>(child->ChildKey)};
      for (int i = 0; i < 2; ++i) {
        id[2 * i] = static_cast<WCHAR>(kHex[parts[i] >> 4]);
        id[2 * i + 1] = static_cast<WCHAR>(kHex[parts[i] & 0xF]);
      }
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
      return STATUS_SUCCESS;
    }
    // Unhandled id types return the IRP's existing status, so PdoPnp completes them unchanged.
    default:
      return irp->IoStatus.Status;
  }
}

NTSTATUS PdoQueryDeviceText(ChildPdoExtension* child, IRP* irp) {
  const WCHAR* text = nullptr;
  ULONG size = 0;
  // Read as a number: the request may carry a text type this build has no name for.
  ULONG type;
  std::memcpy(&type, &IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType,
              sizeof type);
  switch (type) {
    case DeviceTextDescription:
      text = child->DeviceText;
      size = child->DeviceTextSize;
      break;
    case DeviceTextLocationInformation:
      text = child->LocationText;
      size = child->LocationTextSize;
      break;
    default:
      return irp->IoStatus.Status;
  }
  if (irp->IoStatus.Information) return STATUS_SUCCESS;  // a filter above answered
  if (!text || !size) return irp->IoStatus.Status;
  // The device text copy comes from paged pool, unlike the id copies.
  WCHAR* copy = PoolCopy(text, size, PagedPool);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
  return STATUS_SUCCESS;
}

// A missing GUID or output buffer fails the request. An unknown GUID passes the request through
// with its status untouched and takes no reference.
NTSTATUS PdoQueryInterface(ChildPdoExtension* child, IRP* irp) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  const GUID* type = st->Parameters.QueryInterface.InterfaceType;
  if (!type || !st->Parameters.QueryInterface.Interface) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  if (*type == GUID_PNP_LOCATION_INTERFACE)
    status = LocationInterface(child, st);
  else if (*type == USB_BUS_INTERFACE_USBDI_GUID)
    status = BusInterface(child, st);
  else if (*type == protocol::kChildInterfaceGuid)
    status = PrivateInterface(child, st);
  else
    return irp->IoStatus.Status;
  // Each interface handed out holds one interface reference, which also raises LifeReferences. The
  // child's memory therefore stays until the holder calls InterfaceDereference.
  if (NT_SUCCESS(status)) ChildInterfaceReference(child);
  return status;
}

NTSTATUS PdoQueryBusInformation(ChildPdoExtension* child, IRP* irp) {
  auto* info = static_cast<PNP_BUS_INFORMATION*>(
      AllocatePool(PagedPool, sizeof(PNP_BUS_INFORMATION), kTagChild));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  info->BusTypeGuid = GUID_BUS_TYPE_USB;
  info->LegacyBusType = PNPBus;
  // The bus number is the station-index byte of ChildKey: 0x0203 gives 2.
  info->BusNumber = (child->ChildKey >> 8) & 0xFF;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
  return STATUS_SUCCESS;
}

// The caller owns the returned buffer, which is LocationTextSize bytes of "STA(..)SESS(..)" text.
// It is tagged kTagLocation, not kTagChild.
NTSTATUS PdoGetLocationString(PVOID context, WCHAR** location_strings) {
  if (!location_strings || !context) return STATUS_INVALID_PARAMETER;
  ChildPdoExtension* child = Child(context);
  auto* copy =
      static_cast<WCHAR*>(AllocatePool(NonPagedPoolNx, child->LocationTextSize, kTagLocation));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  if (child->LocationText) std::memcpy(copy, child->LocationText, child->LocationTextSize);
  *location_strings = copy;
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
