/*
 * Fills the driver object's dispatch table so that each major function lands in one routine. Read
 * and write are refused outright here. Internal device control is split between the station and
 * its children by the IsFdo byte of the shared extension head.
 */
#include "station/driver/dispatch.h"

#include "station/driver/device_extension.h"
#include "station/driver/driver_entry.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {

NTSTATUS DispatchReadWrite(DEVICE_OBJECT*, IRP* irp) {
  return CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
}

NTSTATUS DispatchInternalDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  // Any device whose extension is missing, or whose IsFdo byte is anything but 1, is handled as a
  // child. A child's extension must therefore never hold 1 at offset 28.
  if (!IsStationDevice(device)) return PdoInternalDeviceControl(device, irp);
  return PassDownToLowerDevice(device, irp);
}

void InstallDispatchRoutines(DRIVER_OBJECT* driver) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverUnload = StationUnload;
  driver->DriverExtension->AddDevice = StationAddDevice;
}

}  // namespace vorn::station
