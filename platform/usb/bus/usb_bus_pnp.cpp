// Plug and Play and power of the root hub and of each device's PDO.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"
#include "platform/usb/bus/usb_bus_internal.h"

namespace vorn::usb {
namespace {

constexpr ULONG kIdTag = PoolTag("UsbI");

// A pool copy of |strings| as a multi-string (|multi|) or a single string.
ULONG_PTR PoolStrings(const std::vector<WString>& strings, bool multi) {
  // The initial 1 is the extra NUL that ends a multi-string. {"ab","c"} needs 1+3+2 = 6 chars:
  // "ab\0c\0\0".
  size_t chars = 1;
  for (auto& s : strings) chars += s.size() + 1;
  // A single string needs only its own characters and one NUL. An empty list gives one NUL.
  if (!multi) chars = strings.empty() ? 1 : strings[0].size() + 1;
  auto* out = static_cast<WCHAR*>(
      ExAllocatePoolWithTag(PagedPool | POOL_ZERO_ALLOCATION, chars * 2, kIdTag));
  if (!out) return 0;
  WCHAR* p = out;
  for (auto& s : strings) {
    std::memcpy(p, s.data(), s.size() * 2);
    p += s.size() + 1;
    // In single mode only the first string is copied, matching the size worked out above.
    if (!multi) break;
  }
  return reinterpret_cast<ULONG_PTR>(out);
}

WString Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[96];
  snprintf(text, sizeof(text), format, a, b, c);
  return ToWString(text);
}

NTSTATUS RootPnp(DeviceExtension* ext, IRP* irp) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  UsbBus::Impl* bus = ext->bus;
  switch (st->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      DEVICE_OBJECT* root = bus->root;
      // The root pointer is read before the IRP completes, and the device object is deleted only
      // after completion.
      CompleteNow(irp, STATUS_SUCCESS);
      IoDeleteDevice(root);
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      // Other relation types take the default path, which leaves the request's status as it came.
      if (st->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      std::lock_guard<std::mutex> guard(bus->lock);
      ULONG count = 0;
      for (Port* p : bus->ports) count += p->reported ? 1 : 0;
      // At least one slot is allocated, so a bus with no reported device still gets a valid, empty
      // relations block.
      auto* rel = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(
          PagedPool,
          offsetof(DEVICE_RELATIONS, Objects) + sizeof(DEVICE_OBJECT*) * (count ? count : 1),
          kIdTag));
      if (!rel) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
      rel->Count = 0;
      for (Port* p : bus->ports) {
        if (!p->reported) continue;
        // Each listed PDO gets a reference, which the receiver of the relations list releases.
        ObReferenceObject(p->pdo);
        rel->Objects[rel->Count++] = p->pdo;
      }
      return CompleteNow(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
    }
    case IRP_MN_QUERY_ID: {
      BUS_QUERY_ID_TYPE type = st->Parameters.QueryId.IdType;
      if (type == BusQueryDeviceID || type == BusQueryHardwareIDs) {
        // The hardware IDs are a multi-string, while the device ID is a single string.
        ULONG_PTR s = PoolStrings({u"USB\\ROOT_HUB"}, type == BusQueryHardwareIDs);
        return CompleteNow(irp, s ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, s);
      }
      if (type == BusQueryInstanceID) {
        ULONG_PTR s = PoolStrings({u"0"}, false);
        return CompleteNow(irp, s ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, s);
      }
      break;
    }
    default:
      break;
  }
  // Requests not handled above are completed with the status they already carry.
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PdoCapabilities(Port* port, IRP* irp) {
  DEVICE_CAPABILITIES* caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  // Only version 1 of the structure, at least as large as this code expects, is filled in.
  if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
    return CompleteNow(irp, STATUS_UNSUCCESSFUL);
  caps->Removable = 1;
  caps->SurpriseRemovalOK = 1;
  caps->UniqueID = 0;
  caps->DeviceD1 = 0;
  caps->DeviceD2 = 1;
  // Wake support follows AttachOptions. A device that is not capable reports no wake state, system
  // or device.
  caps->WakeFromD2 = port->options.remote_wakeup_capable;
  caps->Address = static_cast<ULONG>(port->number);
  caps->UINumber = static_cast<ULONG>(port->number);
  caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
  caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
  caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
  caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
  caps->SystemWake =
      port->options.remote_wakeup_capable ? PowerSystemSleeping3 : PowerSystemUnspecified;
  caps->DeviceWake = port->options.remote_wakeup_capable ? PowerDeviceD2 : PowerDeviceUnspecified;
  // The attach-time hook runs last, so it can override any default set above.
  if (port->options.capabilities) port->options.capabilities(*caps);
  return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS PdoPnp(DEVICE_OBJECT* pdo, Port* port, IRP* irp) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  const USB_DEVICE_DESCRIPTOR& d = port->device_descriptor;
  switch (st->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // Clears the removed mark, so a PDO started again after a remove (while still reported)
      // serves URBs again.
      port->removed = false;
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_EJECT:
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
      // On surprise removal, requests in flight are cancelled without waiting for them.
      port->bus->CancelAll(port, false);
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      // Marked removed before cancelling, so URBs arriving from here on are refused instead of
      // queued.
      port->removed = true;
      port->bus->CancelAll(port, true);
      port->bus->PurgeChaos(port);
      // The pending wait-wake is taken from the port with an atomic exchange. Only one of this
      // path and WaitWakeCancel gets a non-null IRP and completes it.
      if (auto* ww = static_cast<IRP*>(InterlockedExchangePointer(&port->wait_wake, nullptr))) {
        TakeBackFromCancel(ww);
        PoStartNextPowerIrp(ww);
        CompleteNow(ww, STATUS_CANCELLED);
      }
      UsbBus::Impl* bus = port->bus;
      bool gone;
      {
        std::lock_guard<std::mutex> guard(bus->lock);
        // A port still reported keeps its PDO and record, so the PnP manager can start it again.
        // Only a detached port is dropped from the bus.
        gone = !port->reported;
        if (gone) bus->ports.erase(std::find(bus->ports.begin(), bus->ports.end(), port));
      }
      CompleteNow(irp, STATUS_SUCCESS);
      if (gone) {
        IoDeleteDevice(pdo);
        // The port is freed only after the IRP has completed and its PDO is deleted, since the
        // PDO's extension points at it.
        delete port;
      }
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_CAPABILITIES:
      return PdoCapabilities(port, irp);
    case IRP_MN_QUERY_ID: {
      WString device_id = Format("USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
      std::vector<WString> ids;
      bool multi = true;
      switch (st->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          ids = {device_id};
          multi = false;
          break;
        case BusQueryHardwareIDs:
          ids = {Format("USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice),
                 device_id};
          break;
        case BusQueryCompatibleIDs: {
          // All wildcards return the first interface in the configuration. Its class is used when
          // the device leaves its class at 0 and defines it per interface.
          auto* i = USBD_ParseConfigurationDescriptorEx(
              reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(port->config.data()), nullptr, -1, -1,
              -1, -1, -1);
          unsigned c = d.bDeviceClass, s = d.bDeviceSubClass, p = d.bDeviceProtocol;
          if (c == 0 && i)
            c = i->bInterfaceClass, s = i->bInterfaceSubClass, p = i->bInterfaceProtocol;
          // IDs run from most to least specific. Class 3, subclass 1, protocol 2 gives
          // Class_03&SubClass_01&Prot_02, then Class_03&SubClass_01, then Class_03.
          ids = {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", c, s, p),
                 Format("USB\\Class_%02X&SubClass_%02X", c, s), Format("USB\\Class_%02X", c)};
          break;
        }
        case BusQueryInstanceID:
          // Without a configured instance ID, the decimal port number serves.
          ids = {port->options.instance_id.empty()
                     ? Format("%u", static_cast<unsigned>(port->number))
                     : port->options.instance_id};
          multi = false;
          break;
        default: {
          NTSTATUS status = irp->IoStatus.Status;
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return status;
        }
      }
      ULONG_PTR s = PoolStrings(ids, multi);
      return CompleteNow(irp, s ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, s);
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      WString text = st->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                         ? WString(u"USB Composite Device")
                         : Format("Port_#%04u.Hub_#0001", static_cast<unsigned>(port->number));
      ULONG_PTR s = PoolStrings({text}, false);
      return CompleteNow(irp, s ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, s);
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* info = static_cast<PNP_BUS_INFORMATION*>(
          ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kIdTag));
      if (!info) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
      *info = PNP_BUS_INFORMATION{GUID_BUS_TYPE_USB, PNPBus, 0};
      return CompleteNow(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (st->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) break;
      auto* rel = static_cast<DEVICE_RELATIONS*>(
          ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kIdTag));
      if (!rel) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
      rel->Count = 1;
      // The target relation is the PDO itself, referenced for the receiver to release.
      rel->Objects[0] = pdo;
      ObReferenceObject(pdo);
      return CompleteNow(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
    }
    default:
      break;
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void WaitWakeCancel(DEVICE_OBJECT* pdo, IRP* irp) {
  // A cancel routine is entered holding the cancel spin lock, which is released first, before
  // anything else.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Port* port = Ext(pdo)->port;
  // Whoever takes the request back from the port completes it.
  if (InterlockedCompareExchangePointer(&port->wait_wake, nullptr, irp) == irp) {
    PoStartNextPowerIrp(irp);
    CompleteNow(irp, STATUS_CANCELLED);
  }
}

}  // namespace

NTSTATUS BusPnp(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = Ext(device);
  // The root and each PDO share these dispatch routines, and the extension's is_root flag tells
  // them apart.
  if (ext->is_root) return RootPnp(ext, irp);
  return PdoPnp(device, ext->port, irp);
}

NTSTATUS BusPower(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = Ext(device);
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  // The next power IRP is started before any branch, so every return path below has already done
  // it.
  PoStartNextPowerIrp(irp);
  switch (st->MinorFunction) {
    case IRP_MN_SET_POWER:
      // Only device power changes are recorded. System power requests just succeed.
      if (st->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, st->Parameters.Power.State);
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
      return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE: {
      if (ext->is_root) break;
      Port* port = ext->port;
      // Refused when the device cannot wake, or when the requested system state is deeper than the
      // deepest state it can wake from.
      if (!port->options.remote_wakeup_capable ||
          st->Parameters.WaitWake.PowerState > PowerSystemSleeping3)
        return CompleteNow(irp, STATUS_INVALID_DEVICE_STATE);
      // Marked pending before the IRP is published in the port, because from then on another
      // thread may complete it.
      IoMarkIrpPending(irp);
      if (InterlockedCompareExchangePointer(&port->wait_wake, irp, nullptr) != nullptr) {
        // Only one wait-wake may be held per port. A second one is completed busy but still
        // returns STATUS_PENDING, since it was already marked pending.
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
      }
      IoSetCancelRoutine(irp, WaitWakeCancel);
      // Handles an IoCancelIrp that ran before the cancel routine was set and so called none. If
      // the routine is still ours and the port still holds the IRP, it completes here. Otherwise
      // WaitWakeCancel or the remove path completes it.
      if (Cancelled(irp) && IoSetCancelRoutine(irp, nullptr) &&
          InterlockedCompareExchangePointer(&port->wait_wake, nullptr, irp) == irp) {
        CompleteNow(irp, STATUS_CANCELLED);
      }
      return STATUS_PENDING;
    }
    default:
      break;
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace vorn::usb
