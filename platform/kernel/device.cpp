// Driver and device objects, device stacks, driver loading.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/device_internal.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/violations.h"
#include "platform/kernel/wmi_internal.h"

using vorn::kernel::ReportViolation;
using namespace vorn::kernel::internal;

namespace {

std::mutex g_stack_lock;  // guards AttachedDevice links and driver device lists
// Rises in IoCreateDevice and falls only in DestroyDevice, so a deleted device that is still
// referenced keeps counting.
std::atomic<size_t> g_live_devices{0};

// LoadDriver puts this in every MajorFunction slot: it completes the IRP at once with no
// information and returns the same status it stored.
NTSTATUS InvalidRequest(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Destroy callback given to RegisterObject: it checks that no timer or DPC lies inside the
// device's bytes, then frees the record and the single calloc block holding object and extension.
void DestroyDevice(void* p) {
  auto* device = static_cast<DEVICE_OBJECT*>(p);
  vorn::kernel::internal::CheckNoTimerOrDpcIn(device, Record(device)->bytes);
  delete Record(device);
  std::free(device);
  --g_live_devices;
}

// Reached through DriverStart; ServiceKeyName points into service_name, so the record must outlive
// every use of the driver object.
struct DriverRecord {
  WString service_path;
  WString service_name;
};

}  // namespace

namespace vorn::kernel::internal {
std::mutex& IdsLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The stack lock is released inside StackBottom before IdsLock is taken; the shared pointer keeps
// the identity alive for the caller even if the PDO's ids are replaced later.
std::shared_ptr<const DeviceIds> IdsOf(DEVICE_OBJECT* device) {
  DEVICE_OBJECT* pdo = StackBottom(device);
  std::lock_guard<std::mutex> guard(IdsLock());
  return Record(pdo)->ids;
}

// A device that was never attached is its own bottom.
DEVICE_OBJECT* StackBottom(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(g_stack_lock);
  while (Record(device)->lower) device = Record(device)->lower;
  return device;
}
}  // namespace vorn::kernel::internal

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, PUNICODE_STRING,
                        ULONG device_type, ULONG characteristics, BOOLEAN, DEVICE_OBJECT** device) {
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  // Rounds the object size up to 16 so the extension is aligned: 100 bytes gives (100+15)&~15 =
  // 112.
  size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
  auto* d = static_cast<DEVICE_OBJECT*>(std::calloc(1, head + extension_size));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->Type = 3;
  d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
  d->DriverObject = driver;
  d->DeviceType = device_type;
  d->Characteristics = characteristics;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->StackSize = 1;
  // With no extension, the pointer is null rather than the address past the object.
  d->DeviceExtension = extension_size ? reinterpret_cast<char*>(d) + head : nullptr;
  d->Internal = new DeviceRecord;
  Record(d)->bytes = head + extension_size;
  RegisterObject(d, *IoDeviceObjectType, DestroyDevice);
  ++g_live_devices;
  {
    std::lock_guard<std::mutex> guard(g_stack_lock);
    // The newest device goes to the head of the driver's list.
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
  }
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  WmiDeviceDeleted(device);
  {
    std::lock_guard<std::mutex> guard(g_stack_lock);
    DeviceRecord* r = Record(device);
    // A second delete returns before unlinking or dereferencing, so the reference is never dropped
    // twice.
    if (r->deleted) {
      ReportViolation("device %p deleted twice", static_cast<void*>(device));
      return;
    }
    r->deleted = true;
    // A PDO is deleted in its REMOVE while the FDO above still sits on it; the FDO detaches
    // right after, and the memory lives until the last reference goes.
    if (r->lower)
      ReportViolation("device %p deleted without detaching from %p", static_cast<void*>(device),
                      static_cast<void*>(r->lower));
    // Walks the NextDevice links; a device that is not found leaves the list unchanged.
    DEVICE_OBJECT** link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) link = &(*link)->NextDevice;
    if (*link) *link = device->NextDevice;
  }
  // Drops the creation reference; DestroyDevice runs once every other reference is gone too.
  ObDereferenceObject(device);
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  std::lock_guard<std::mutex> guard(g_stack_lock);
  DEVICE_OBJECT* top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  // Attaches above the current top, not the given target, and refuses when that top is deleted; on
  // a PDO of StackSize 1 the new device gets 2.
  if (Record(top)->deleted) return nullptr;
  top->AttachedDevice = source;
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  Record(source)->lower = top;
  return top;
}

void IoDetachDevice(DEVICE_OBJECT* lower) {
  std::lock_guard<std::mutex> guard(g_stack_lock);
  DEVICE_OBJECT* upper = lower->AttachedDevice;
  if (!upper) {
    ReportViolation("IoDetachDevice on %p, which has nothing attached", static_cast<void*>(lower));
    return;
  }
  // Clearing lower lets StackBottom stop at the detached upper device.
  Record(upper)->lower = nullptr;
  lower->AttachedDevice = nullptr;
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(g_stack_lock);
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Same walk as IoGetAttachedDevice, plus a reference the caller must release.
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device) {
  DEVICE_OBJECT* top = IoGetAttachedDevice(device);
  ObReferenceObject(top);
  return top;
}

namespace vorn::kernel {

DRIVER_OBJECT* LoadDriver(WStringView name, PDRIVER_INITIALIZE entry, NTSTATUS* status) {
  auto* driver = new DRIVER_OBJECT{};
  auto* record =
      new DriverRecord{WString(registry::kServicesPath) + u"\\" + WString(name), WString(name)};
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverStart = record;
  driver->DriverExtension = new DRIVER_EXTENSION{};
  driver->DriverExtension->DriverObject = driver;
  RtlInitUnicodeString(&driver->DriverExtension->ServiceKeyName, record->service_name.c_str());
  driver->DriverInit = entry;
  for (auto& slot : driver->MajorFunction) slot = InvalidRequest;
  registry::CreateKey(record->service_path);
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, record->service_path.c_str());
  // A null entry counts as success; on failure everything allocated here is freed, and the status
  // is still written to *status.
  NTSTATUS s = entry ? entry(driver, &path) : STATUS_SUCCESS;
  if (status) *status = s;
  if (!NT_SUCCESS(s)) {
    if (driver->DeviceObject) ReportViolation("driver entry failed and left device objects behind");
    delete driver->DriverExtension;
    delete record;
    delete driver;
    return nullptr;
  }
  return driver;
}

void UnloadDriver(DRIVER_OBJECT* driver) {
  if (!driver) return;
  if (driver->DeviceObject) ReportViolation("driver unloaded while it still has device objects");
  // Remaining devices are only reported; DriverUnload runs before the record behind ServiceKeyName
  // is freed.
  if (driver->DriverUnload) driver->DriverUnload(driver);
  delete static_cast<DriverRecord*>(driver->DriverStart);
  delete driver->DriverExtension;
  delete driver;
}

WString ServiceKeyPath(DRIVER_OBJECT* driver) {
  // Valid only for a driver made by LoadDriver, whose DriverStart holds a DriverRecord.
  return static_cast<DriverRecord*>(driver->DriverStart)->service_path;
}

size_t LiveDeviceCount() { return g_live_devices.load(); }

}  // namespace vorn::kernel
