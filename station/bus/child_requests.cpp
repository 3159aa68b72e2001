// Internal device-control requests of a child device: the port requests and the URBs, which
// the station answers as the USB stack of a device that has no bus of its own. Runs on the
// caller's thread at the caller's IRQL and takes no lock; the module's operations decide
// whether the child accepts transfers at all.
#include <algorithm>
#include <cstring>

#include "station/bus/child_pdo_extension.h"
#include "station/bus/urb_handlers.h"
#include "station/driver/dispatch.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {
namespace {

// Page-priority bits that UrbBuffer ORs with the mask from the driver globals when it maps a
// caller's MDL.
constexpr ULONG kPagePriorityNormal = 0x10;

// Tolerates a null child so the lookups below can test for missing operations in one place; every
// caller still checks the individual operation it needs.
const FunctionModuleOps* OpsOf(ChildPdoExtension* child) { return child ? child->Ops : nullptr; }

// The caller's buffer of a transfer-shaped URB: TransferBuffer, else the system address of
// TransferBufferMDL; null when neither gives a valid address, or when the MDL describes fewer
// bytes than the URB's |length| (the transfer would read or write past the caller's buffer).
PVOID UrbBuffer(PVOID buffer, PMDL mdl, ULONG length) {
  // A non-null TransferBuffer wins and is used without consulting the MDL, so the length check
  // below applies only to the MDL path; the address validity check at the end covers both paths.
  PVOID address = buffer;
  if (!address && mdl) {
    if (MmGetMdlByteCount(mdl) < length) return nullptr;
    // An MDL already mapped to system space, or built over nonpaged pool, already has a usable
    // MappedSystemVa; only other MDLs are mapped here, and that mapping may fail and yield null.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
      address = mdl->MappedSystemVa;
    } else {
      ULONG mask = g_StationGlobals ? g_StationGlobals->MmAddressMask : 0;
      address = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, 0,
                                             mask | kPagePriorityNormal);
    }
  }
  // MmIsAddressValid tests only the page of the first byte, so this is a check on the start
  // address.
  if (address && !MmIsAddressValid(address)) return nullptr;
  return address;
}

// Writes the USB status and passes the NTSTATUS through, so a handler can set both and return in
// one statement, as in return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED).
NTSTATUS Fail(ULONG* usbd_status, USBD_STATUS usbd, NTSTATUS status) {
  *usbd_status = static_cast<ULONG>(usbd);
  return status;
}

// Reads the URB header's status as a plain ULONG so handlers can store USBD_STATUS values and
// DispatchUrb can test its top bit directly.
ULONG& StatusOf(URB* urb) { return reinterpret_cast<ULONG&>(urb->UrbHeader.Status); }

// Self-powered and remote wake-up bits of a GET_STATUS answer for the device.
UCHAR DeviceStatusBits(const ChildPdoExtension* child) {
  // Maps the configuration's bmAttributes (saved by UrbSelectConfiguration) to status bits: with
  // attributes 0x60 both tests pass and the answer is 0x03; before any configuration is selected
  // ConfigAttributes gives whatever it was initialised to.
  UCHAR bits = 0;
  if (child->ConfigAttributes & 0x40) bits |= 0x01;
  if (child->ConfigAttributes & 0x20) bits |= 0x02;
  return bits;
}

// Returns the module's own descriptor, not a copy; null when the child has no operations or the
// module offers no device descriptor.
const USB_DEVICE_DESCRIPTOR* DeviceDescriptorOf(ChildPdoExtension* child) {
  const FunctionModuleOps* ops = OpsOf(child);
  if (!ops || !ops->GetDeviceDescriptor) return nullptr;
  return reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(
      ops->GetDeviceDescriptor(child->ModuleContext));
}

// Copies the module's interface record over the caller's, keeping the caller's Length.
void CopyInterfaceRecord(USBD_INTERFACE_INFORMATION* to, const USBD_INTERFACE_INFORMATION* from) {
  // The caller's Length is saved first because memcpy overwrites it; restoring it keeps the record
  // size the caller allocated. For example, a caller Length of 40 and a module record of 56 copies
  // 40 bytes and leaves Length at 40.
  USHORT length = to->Length;
  std::memcpy(to, from, std::min(from->Length, length));
  to->Length = length;
}

// The byte count a caller record must have for its pipe records to lie inside it.
bool RecordHoldsItsPipes(const USBD_INTERFACE_INFORMATION* record, ULONG pipes) {
  // The product is widened to 64 bits so a large pipe count cannot wrap the sum and pass the test.
  return record->Length >= offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                               uint64_t{pipes} * sizeof(USBD_PIPE_INFORMATION);
}

}  // namespace

// Returns the smallest UrbHeader.Length each served function must carry before its fields are
// read; 0 marks a function this child does not serve, and DispatchUrb refuses it before touching
// any field past the header. Each function with a nonzero result has a case in DispatchUrb's
// switch.
USHORT MinimumUrbLength(USHORT function) {
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return 84;
    case URB_FUNCTION_SELECT_INTERFACE:
      return 56;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      return 40;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return 128;
    case URB_FUNCTION_ISOCH_TRANSFER:
      return 152;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return 136;
    default:
      return 0;
  }
}

// Every request that is not left pending is completed here with Information 0; a handler that
// returns pending owns the IRP from then on and must complete it itself.
NTSTATUS PdoInternalDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  auto* child = static_cast<ChildPdoExtension*>(device->DeviceExtension);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  PVOID argument = stack->Parameters.Others.Argument1;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  // A deleted child whose memory an interface reference still keeps takes no request: its
  // module is done with it and it is no longer listed (PdoPnp answers nothing either).
  if (child->State == kChildDeleted) return CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
  // Only URB submission and the module's own codes reach the module; the port requests are
  // answered here as a root port would for a device that is always attached.
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
      bool pending = false;
      status = DispatchUrb(child, irp, static_cast<URB*>(argument), &pending);
      // A pending transfer is returned without completion: the module completes the IRP later, so
      // completing it here as well would finish it twice.
      if (pending) return status;
      break;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
      status = STATUS_SUCCESS;
      break;
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      if (argument)
        *static_cast<ULONG*>(argument) =
            child->State == kChildStarted ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
      status = argument ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      break;
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS:
      // The caller's topology record is cleared to zeros, which describes no hub chain above the
      // child.
      if (argument) std::memset(argument, 0, 32);
      status = argument ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
      break;
    default:
      // Unknown codes are offered to the module; when it does not take the IRP as pending, the
      // request is completed as invalid whatever the module did with it.
      if (child->Ops && child->Ops->InternalIoctl) {
        bool pending = false;
        child->Ops->InternalIoctl(child->ModuleContext, irp, &pending);
        if (pending) return STATUS_PENDING;
      }
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  return CompleteIrp(irp, status, 0);
}

NTSTATUS DispatchUrb(ChildPdoExtension* child, IRP* irp, URB* urb, bool* pending) {
  // Returns before writing *pending; the callers here initialise it to false first.
  if (!urb) return STATUS_INVALID_DEVICE_REQUEST;
  *pending = false;
  // Set before any check so every path that does not write its own USB status reports the request
  // as not supported.
  StatusOf(urb) = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
  USHORT function = urb->UrbHeader.Function;
  USHORT minimum = MinimumUrbLength(function);
  // Functions not listed in MinimumUrbLength are refused with the USB status left at not
  // supported.
  if (minimum == 0) return STATUS_INVALID_DEVICE_REQUEST;
  if (urb->UrbHeader.Length < minimum)
    return Fail(&StatusOf(urb), USBD_STATUS_DATA_BUFFER_ERROR, STATUS_INVALID_DEVICE_REQUEST);
  // Every function with a nonzero minimum length lands in a case here; the default therefore only
  // sees the vendor and class functions.
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return UrbSelectConfiguration(child, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
      return UrbSelectInterface(child, urb);
    case URB_FUNCTION_ABORT_PIPE:
      return UrbPipeRequest(child, urb, kPipeActionAbort);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      return UrbPipeRequest(child, urb, kPipeActionResetAndClearStall);
    case URB_FUNCTION_SYNC_RESET_PIPE:
      return UrbPipeRequest(child, urb, kPipeActionReset);
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      return UrbPipeRequest(child, urb, kPipeActionClearStall);
    case URB_FUNCTION_CONTROL_TRANSFER:
      return UrbControlTransfer(child, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return UrbBulkOrInterruptTransfer(child, irp, urb, pending);
    case URB_FUNCTION_ISOCH_TRANSFER:
      return UrbIsochTransfer(child, irp, urb, pending);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return UrbGetDescriptor(child, urb);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
      return UrbGetStatus(child, urb);
    default:
      // Vendor and class requests. A failing NTSTATUS is returned as such, whatever the URB
      // status says; a URB status that still reads success is made a failure too.
      {
        NTSTATUS status = UrbVendorClassRequest(child, urb);
        if (!NT_SUCCESS(status) && (StatusOf(urb) & 0x80000000U) == 0)
          StatusOf(urb) = static_cast<ULONG>(USBD_STATUS_NOT_ACCESSED);
        return status;
      }
  }
}

// The handle must be one of the configuration descriptor addresses the module returns, which is
// exactly what UrbSelectConfiguration hands out as ConfigurationHandle; a handle that matches none
// is refused as not supported.
NTSTATUS FindInterfaceInfo(ChildPdoExtension* child, PVOID handle, UCHAR number, UCHAR alternate,
                           USBD_INTERFACE_INFORMATION** out, ULONG* usbd_status) {
  *usbd_status = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
  *out = nullptr;
  const FunctionModuleOps* ops = OpsOf(child);
  if (!ops || !ops->GetDeviceDescriptor || !ops->GetConfigDescriptor || !ops->GetInterfaceList)
    return STATUS_NOT_SUPPORTED;
  const USB_DEVICE_DESCRIPTOR* device = DeviceDescriptorOf(child);
  if (!device || !handle) return STATUS_NOT_SUPPORTED;
  const USB_CONFIGURATION_DESCRIPTOR* config = nullptr;
  for (UCHAR i = 0; i < device->bNumConfigurations; ++i) {
    auto* c = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(
        ops->GetConfigDescriptor(child->ModuleContext, i));
    if (c && c == handle) {
      config = c;
      break;
    }
  }
  if (!config) return STATUS_NOT_SUPPORTED;
  UCHAR count = 0;
  USBD_INTERFACE_INFORMATION** list = ops->GetInterfaceList(
      child->ModuleContext, static_cast<UCHAR>(config->bConfigurationValue - 1), &count);
  for (UCHAR i = 0; list && i < count; ++i) {
    if (list[i] && list[i]->InterfaceNumber == number && list[i]->AlternateSetting == alternate) {
      *out = list[i];
      *usbd_status = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
  }
  // An interface number and alternate setting that the selected configuration does not offer is
  // reported as insufficient resources.
  return Fail(usbd_status, USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES);
}

// Pipe handles are the PipeHandle values in the module's interface records; the search walks every
// configuration's list, not only the selected one, and stops at the first record whose handle
// matches.
NTSTATUS FindPipeInfo(ChildPdoExtension* child, PVOID handle,
                      USBD_INTERFACE_INFORMATION** interface_out, USBD_PIPE_INFORMATION** pipe_out,
                      ULONG* usbd_status) {
  *interface_out = nullptr;
  *pipe_out = nullptr;
  const FunctionModuleOps* ops = OpsOf(child);
  const USB_DEVICE_DESCRIPTOR* device = DeviceDescriptorOf(child);
  // Succeeds only when the module has operations, a device descriptor and a non-null handle, so a
  // caller that got STATUS_SUCCESS may use the child's Ops without testing it for null.
  if (ops && ops->GetInterfaceList && device && handle) {
    for (UCHAR c = 0; c < device->bNumConfigurations; ++c) {
      UCHAR count = 0;
      USBD_INTERFACE_INFORMATION** list = ops->GetInterfaceList(child->ModuleContext, c, &count);
      for (UCHAR i = 0; list && i < count; ++i) {
        USBD_INTERFACE_INFORMATION* info = list[i];
        for (ULONG p = 0; info && p < info->NumberOfPipes; ++p) {
          if (info->Pipes[p].PipeHandle == handle) {
            *interface_out = info;
            *pipe_out = &info->Pipes[p];
            *usbd_status = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
          }
        }
      }
    }
  }
  return Fail(usbd_status, USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES);
}

// A null ConfigurationDescriptor means the caller asks to deconfigure the device, which is
// accepted without involving the module.
NTSTATUS UrbSelectConfiguration(ChildPdoExtension* child, URB* urb) {
  auto& r = urb->UrbSelectConfiguration;
  ULONG& usbd = StatusOf(urb);
  if (!r.ConfigurationDescriptor) {
    usbd = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  const FunctionModuleOps* ops = OpsOf(child);
  // The caller's bConfigurationValue is turned into the module's 0-based index, the same
  // translation FindInterfaceInfo applies.
  UCHAR index = static_cast<UCHAR>(r.ConfigurationDescriptor->bConfigurationValue - 1);
  auto* config = ops && ops->GetConfigDescriptor
                     ? reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(
                           ops->GetConfigDescriptor(child->ModuleContext, index))
                     : nullptr;
  if (!config) return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
  UCHAR count = 0;
  USBD_INTERFACE_INFORMATION** list =
      ops->GetInterfaceList ? ops->GetInterfaceList(child->ModuleContext, index, &count) : nullptr;

  // Every caller record must lie inside the URB and hold its own header, so the walk never
  // leaves the caller's block nor stands still on a record of Length 0; and a record's Length
  // must keep the next record on its alignment, as the records hold handles.
  const ULONG urb_length = urb->UrbHeader.Length;
  // The caller's interface records follow the URB's fixed part back to back, each Length bytes
  // long, and this first pass checks the whole chain before anything is written.
  const ULONG first = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  const ULONG record_head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  ULONG offset = first;
  const UCHAR interfaces = r.ConfigurationDescriptor->bNumInterfaces;
  for (UCHAR i = 0; i < interfaces; ++i) {
    // The loop may end early by break, so reaching the end of the chain is recorded by setting
    // offset to ~0U after the last record: with three interfaces, only a third record that passes
    // both tests sets it.
    if (offset + record_head > urb_length || offset % alignof(USBD_INTERFACE_INFORMATION)) break;
    auto* record =
        reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(urb) + offset);
    if (record->Length < record_head || offset + record->Length > urb_length) break;
    offset += record->Length;
    if (i + 1 == interfaces) offset = ~0U;  // all checked
  }
  // A configuration with no interfaces skips the walk and is accepted as it is.
  if (interfaces && offset != ~0U)
    return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);

  // Only from here on is the caller's URB changed; the handle returned is the module's descriptor
  // address, which FindInterfaceInfo later compares against.
  child->ConfigAttributes = config->bmAttributes;
  r.ConfigurationHandle = const_cast<USB_CONFIGURATION_DESCRIPTOR*>(config);
  usbd = USBD_STATUS_SUCCESS;
  offset = first;
  // This second walk follows the same offsets as the first because CopyInterfaceRecord keeps each
  // caller Length, so every record reached here was already checked to lie inside the URB.
  for (UCHAR i = 0; i < interfaces; ++i) {
    auto* record =
        reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(urb) + offset);
    const USBD_INTERFACE_INFORMATION* found = nullptr;
    for (UCHAR k = 0; list && k < count && !found; ++k)
      if (list[k] && list[k]->InterfaceNumber == record->InterfaceNumber &&
          list[k]->AlternateSetting == record->AlternateSetting)
        found = list[k];
    // An interface in the caller's list that the module does not offer with that alternate setting
    // fails the whole request.
    if (!found) return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
    CopyInterfaceRecord(record, found);
    // The copied pipe count must not describe more pipe records than the caller's holds.
    if (!RecordHoldsItsPipes(record, record->NumberOfPipes))
      record->NumberOfPipes = (record->Length - record_head) / sizeof(USBD_PIPE_INFORMATION);
    offset += record->Length;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UrbSelectInterface(ChildPdoExtension* child, URB* urb) {
  auto& r = urb->UrbSelectInterface;
  ULONG& usbd = StatusOf(urb);
  const ULONG record_offset = offsetof(_URB_SELECT_INTERFACE, Interface);
  // The single interface record must hold its header and end inside the URB before any of its
  // fields are trusted.
  if (r.Interface.Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
      record_offset + r.Interface.Length > urb->UrbHeader.Length)
    return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  USBD_INTERFACE_INFORMATION* found = nullptr;
  ULONG ignored = 0;
  // The module's specific failure is dropped and reported as not supported.
  if (!NT_SUCCESS(FindInterfaceInfo(child, r.ConfigurationHandle, r.Interface.InterfaceNumber,
                                    r.Interface.AlternateSetting, &found, &ignored)))
    return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
  CopyInterfaceRecord(&r.Interface, found);
  if (!RecordHoldsItsPipes(&r.Interface, r.Interface.NumberOfPipes))
    r.Interface.NumberOfPipes = (r.Interface.Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) /
                                sizeof(USBD_PIPE_INFORMATION);
  const FunctionModuleOps* ops = OpsOf(child);
  // FindInterfaceInfo succeeded, so the child has operations; a module without SelectInterface
  // takes every offered alternate setting as selected.
  if (!ops->SelectInterface) {
    usbd = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  // The module receives the numbers from its own record, which equal those the caller asked for.
  return ops->SelectInterface(child->ModuleContext, &usbd, found->InterfaceNumber,
                              found->AlternateSetting);
}

NTSTATUS UrbPipeRequest(ChildPdoExtension* child, URB* urb, UCHAR action) {
  ULONG& usbd = StatusOf(urb);
  USBD_INTERFACE_INFORMATION* interface = nullptr;
  USBD_PIPE_INFORMATION* pipe = nullptr;
  // On failure FindPipeInfo has already written the USB status, so its result is returned
  // unchanged.
  NTSTATUS status = FindPipeInfo(child, urb->UrbPipeRequest.PipeHandle, &interface, &pipe, &usbd);
  if (!NT_SUCCESS(status)) return status;
  const FunctionModuleOps* ops = OpsOf(child);
  // The pipe lookup succeeded, so Ops is set; a module without PipeRequest treats abort, reset and
  // clear-stall as done.
  if (!ops->PipeRequest) {
    usbd = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  // The action is passed by address; the module receives a pointer to this local copy.
  return ops->PipeRequest(child->ModuleContext, &usbd, interface, pipe, &action);
}

// Vendor and class requests reach the chip through the control pipe, which waits for it:
// taken at DISPATCH_LEVEL (as a USB device accepts control URBs) such a request is refused
// with a clear status rather than waited for where no wait is allowed.
static bool RefusedAtDispatch(ULONG* usbd) {
  // Below DISPATCH_LEVEL the request may wait; at or above it the USB status is set and the caller
  // returns STATUS_INVALID_DEVICE_STATE itself.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) return false;
  Fail(usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_STATE);
  return true;
}

// The setup packet is decoded by hand; wValue, wIndex and wLength are copied with memcpy because
// the packet's bytes carry no alignment guarantee.
NTSTATUS UrbControlTransfer(ChildPdoExtension* child, URB* urb) {
  auto& r = urb->UrbControlTransfer;
  ULONG& usbd = StatusOf(urb);
  const UCHAR request_type = r.SetupPacket[0];
  const UCHAR request = r.SetupPacket[1];
  USHORT value, index, setup_length;
  std::memcpy(&value, &r.SetupPacket[2], 2);
  std::memcpy(&index, &r.SetupPacket[4], 2);
  std::memcpy(&setup_length, &r.SetupPacket[6], 2);
  PVOID buffer = r.TransferBufferLength
                     ? UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength)
                     : nullptr;
  // The low two bits of bmRequestType pick the recipient and index kVendorFunction: 0x40 is the
  // vendor type to device, and 0xC1 gives vendor type, recipient 1 and
  // URB_FUNCTION_VENDOR_INTERFACE.
  const UCHAR recipient = request_type & 3;

  // Only vendor requests are forwarded to the chip; class requests sent this way fall through to
  // the not-supported answer at the end.
  if ((request_type & 0x60) == 0x40) {
    // The setup's wLength is what the chip may write: it must fit the caller's buffer.
    if (setup_length > r.TransferBufferLength || (setup_length && !buffer))
      return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    const FunctionModuleOps* ops = OpsOf(child);
    if (!ops || !ops->ControlRequest)
      return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
    if (RefusedAtDispatch(&usbd)) return STATUS_INVALID_DEVICE_STATE;
    // Translates the recipient into the vendor function the module's ControlRequest expects, so
    // the chip sees the same request it would get through a vendor URB.
    static constexpr USHORT kVendorFunction[4] = {
        URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
        URB_FUNCTION_VENDOR_OTHER};
    return ops->ControlRequest(child->ModuleContext, &usbd, r.TransferFlags,
                               kVendorFunction[recipient], request, value, index, 0, buffer,
                               setup_length, &r.TransferBufferLength);
  }
  // Standard GET_STATUS (request 0, device to host) is answered locally: the buffer is cleared
  // first, the device recipient gets its power and wake-up bits in the first byte, interface and
  // endpoint recipients get zeros, and the remaining recipient is refused.
  if ((request_type & 0x60) == 0 && request == 0 && (request_type & 0x80)) {
    if (buffer) std::memset(buffer, 0, r.TransferBufferLength);
    if (recipient == 0) {
      if (!buffer || r.TransferBufferLength < 2)
        return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
      static_cast<UCHAR*>(buffer)[0] = DeviceStatusBits(child);
    } else if (recipient == 3) {
      return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
    }
    usbd = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
}

// Unlike UrbControlTransfer, this path passes the URB's own function, reserved bits and transfer
// length to the module, and a buffer that cannot be reached fails the request before the module is
// asked.
NTSTATUS UrbVendorClassRequest(ChildPdoExtension* child, URB* urb) {
  auto& r = urb->UrbControlVendorClassRequest;
  ULONG& usbd = StatusOf(urb);
  PVOID buffer = nullptr;
  if (r.TransferBufferLength) {
    buffer = UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength);
    if (!buffer) return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  const FunctionModuleOps* ops = OpsOf(child);
  if (!ops || !ops->ControlRequest)
    return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
  if (RefusedAtDispatch(&usbd)) return STATUS_INVALID_DEVICE_STATE;
  return ops->ControlRequest(child->ModuleContext, &usbd, r.TransferFlags, r.Hdr.Function,
                             r.Request, r.Value, r.Index, r.Reserved1, buffer,
                             r.TransferBufferLength, &r.TransferBufferLength);
}

// A zero-length transfer gets no buffer and is therefore refused here, with insufficient
// resources, before the pipe is looked up.
NTSTATUS UrbBulkOrInterruptTransfer(ChildPdoExtension* child, IRP* irp, URB* urb, bool* pending) {
  auto& r = urb->UrbBulkOrInterruptTransfer;
  ULONG& usbd = StatusOf(urb);
  PVOID buffer = r.TransferBufferLength
                     ? UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength)
                     : nullptr;
  if (!buffer)
    return Fail(&usbd, USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES);
  USBD_INTERFACE_INFORMATION* interface = nullptr;
  USBD_PIPE_INFORMATION* pipe = nullptr;
  NTSTATUS status = FindPipeInfo(child, r.PipeHandle, &interface, &pipe, &usbd);
  if (!NT_SUCCESS(status)) return status;
  const FunctionModuleOps* ops = OpsOf(child);
  // Ops is known to be set because the pipe lookup succeeded.
  if (!ops->BulkTransfer) return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
  // The module sees the URB's transfer through the IRP; it reads the direction from the flags.
  return ops->BulkTransfer(child->ModuleContext, irp, &usbd, pending, interface, pipe, buffer,
                           r.TransferBufferLength, &r.TransferBufferLength);
}

NTSTATUS UrbIsochTransfer(ChildPdoExtension* child, IRP* irp, URB* urb, bool* pending) {
  auto& r = urb->UrbIsochronousTransfer;
  ULONG& usbd = StatusOf(urb);
  // The packet records the caller declares must lie inside its URB.
  const uint64_t needed = offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                          uint64_t{r.NumberOfPackets} * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  // A transfer without packets is refused along with one whose packet records would run past the
  // URB.
  if (r.NumberOfPackets == 0 || needed > urb->UrbHeader.Length)
    return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  PVOID buffer = r.TransferBufferLength
                     ? UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength)
                     : nullptr;
  if (!buffer)
    return Fail(&usbd, USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES);
  USBD_INTERFACE_INFORMATION* interface = nullptr;
  USBD_PIPE_INFORMATION* pipe = nullptr;
  NTSTATUS status = FindPipeInfo(child, r.PipeHandle, &interface, &pipe, &usbd);
  if (!NT_SUCCESS(status)) return status;
  const FunctionModuleOps* ops = OpsOf(child);
  if (!ops->IsochTransfer) return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
  // The module gets the whole URB so it can fill each packet record; it may leave the IRP pending
  // through *pending.
  return ops->IsochTransfer(child->ModuleContext, irp, urb, pending, interface, pipe, buffer);
}

NTSTATUS UrbGetDescriptor(ChildPdoExtension* child, URB* urb) {
  auto& r = urb->UrbControlDescriptorRequest;
  ULONG& usbd = StatusOf(urb);
  // The caller's original length is kept here because the answers below overwrite
  // TransferBufferLength.
  const ULONG length = r.TransferBufferLength;
  auto* buffer = static_cast<UCHAR*>(
      length ? UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength) : nullptr);
  if (!buffer) return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  const FunctionModuleOps* ops = OpsOf(child);
  // Each answer reports the bytes it wrote in TransferBufferLength, never more.
  switch (r.DescriptorType) {
    // A device descriptor is returned whole or not at all: a buffer shorter than the descriptor
    // fails with buffer too small.
    case USB_DEVICE_DESCRIPTOR_TYPE: {
      if (length < sizeof(USB_DEVICE_DESCRIPTOR))
        return Fail(&usbd, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL);
      const USB_DEVICE_DESCRIPTOR* device = DeviceDescriptorOf(child);
      if (!device) return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
      std::memcpy(buffer, device, sizeof *device);
      r.TransferBufferLength = sizeof *device;
      usbd = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
    case USB_CONFIGURATION_DESCRIPTOR_TYPE: {
      if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return Fail(&usbd, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL);
      // Here the URB's Index is passed straight to the module as the 0-based configuration index,
      // without the minus-one used for bConfigurationValue in the select paths.
      auto* config = ops && ops->GetConfigDescriptor
                         ? reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(
                               ops->GetConfigDescriptor(child->ModuleContext, r.Index))
                         : nullptr;
      if (!config) return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
      // When the buffer holds the whole configuration set, wTotalLength bytes are copied;
      // otherwise only the configuration header goes back, so the caller can read wTotalLength and
      // ask again. With wTotalLength 34, a buffer of 255 receives 34 bytes and a buffer of 16 only
      // the header.
      ULONG bytes = length >= config->wTotalLength ? config->wTotalLength
                                                   : ULONG{sizeof(USB_CONFIGURATION_DESCRIPTOR)};
      std::memcpy(buffer, config, bytes);
      r.TransferBufferLength = bytes;
      usbd = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
    case USB_STRING_DESCRIPTOR_TYPE: {
      // The whole buffer is cleared before any check, so even a refused request leaves zeros
      // rather than stale data.
      std::memset(buffer, 0, length);
      if (length < 2) return Fail(&usbd, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL);
      if (!ops || !ops->GetStringDescriptor)
        return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL);
      // String index 0 is the language list, answered here with a single language id; a buffer of
      // 2 or 3 bytes gets only the header, whose bLength of 4 tells the caller how much to ask
      // for.
      if (r.Index == 0) {
        buffer[0] = 4;
        buffer[1] = USB_STRING_DESCRIPTOR_TYPE;
        if (length >= 4) {
          buffer[2] = 0x09;
          buffer[3] = 0x04;
          r.TransferBufferLength = 4;
        } else {
          r.TransferBufferLength = 2;
        }
        usbd = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
      }
      const WCHAR* text = nullptr;
      ULONG bytes = 0;
      // The module returns the text and its byte count; on failure its USB status is kept and its
      // NTSTATUS returned.
      NTSTATUS status = ops->GetStringDescriptor(child->ModuleContext, &usbd, r.Index, r.LanguageId,
                                                 &text, &bytes);
      if (!NT_SUCCESS(status)) return status;
      // bLength is one byte: a text that does not fit one descriptor is refused rather than
      // announced with a wrapped length.
      if (bytes + 2 > 0xFF || (bytes && !text))
        return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
      // A 252-byte text gives bLength 254; 254 bytes would need 256, which one byte cannot hold,
      // so it is refused above.
      const ULONG descriptor_length = bytes + 2;
      buffer[0] = static_cast<UCHAR>(descriptor_length);
      buffer[1] = USB_STRING_DESCRIPTOR_TYPE;
      // A buffer too short for the text receives just the two-byte header carrying the full
      // length, so the caller can repeat the request with a larger buffer.
      if (length >= descriptor_length) {
        std::memcpy(buffer + 2, text, bytes);
        r.TransferBufferLength = descriptor_length;
      } else {
        r.TransferBufferLength = 2;
      }
      usbd = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
    default:
      return Fail(&usbd, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
  }
}

// Only the device recipient writes an answer, and it needs a buffer of at least two bytes;
// interface and endpoint requests succeed without touching the caller's buffer.
NTSTATUS UrbGetStatus(ChildPdoExtension* child, URB* urb) {
  auto& r = urb->UrbControlGetStatusRequest;
  ULONG& usbd = StatusOf(urb);
  if (r.Hdr.Function == URB_FUNCTION_GET_STATUS_FROM_DEVICE) {
    auto* buffer = static_cast<UCHAR*>(
        r.TransferBufferLength >= 2
            ? UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength)
            : nullptr);
    if (!buffer) return Fail(&usbd, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // Only the first byte is written; the second keeps whatever the caller's buffer held.
    buffer[0] = DeviceStatusBits(child);
  }
  usbd = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
