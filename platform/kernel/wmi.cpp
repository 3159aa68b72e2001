/*
 * Plays both sides of WMI. The vorn::kernel::wmi calls build a Request whose WmiCall travels as
 * Parameters.WMI.Buffer of an IRP_MJ_SYSTEM_CONTROL IRP sent by Send. A provider's
 * WmiSystemControl reads that WmiCall and calls its WMILIB_CONTEXT routines, which answer through
 * WmiCompleteRequest; OnDone then hands the status back to the waiting sender. The registration
 * map, guarded by g_lock, holds one Provider per registered device. Send counts each request in
 * and out of that Provider, and deregistration waits on g_idle until the count reaches zero.
 */
#include "platform/kernel/wmi.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/irp_internal.h"
#include "platform/kernel/violations.h"
#include "platform/kernel/wmi_internal.h"

using vorn::kernel::ReportViolation;
using vorn::kernel::wmi::GuidInfo;

namespace {

// What the management side puts behind Parameters.WMI.Buffer.
struct WmiCall {
  GUID guid;
  ULONG item;
  ULONG size;
  PUCHAR data;
  ULONG instance_length;  // written by the provider's query routine
  ULONG buffer_used;      // given to WmiCompleteRequest
  // REGINFO answers.
  ULONG flags;
  WString registry_path, mof;
  DEVICE_OBJECT* pdo;
  std::vector<GuidInfo> guids;
};

struct Provider {
  // Counts Send calls between their admission check and LeaveProvider; deregistration waits for
  // zero.
  int in_flight = 0;
  bool leaving = false;  // deregistering: no more requests
  // Once set, Providers uses |guids| instead of asking again; a new registration starts from a
  // fresh Provider.
  bool known = false;    // its registration information was read
  std::vector<GuidInfo> guids;
};

std::mutex g_lock;
std::condition_variable g_idle;  // a provider's requests in flight went down
// Allocated once and never deleted, so the map is not destroyed at program exit.
std::map<DEVICE_OBJECT*, Provider>& Registered() {
  static auto* m = new std::map<DEVICE_OBJECT*, Provider>;
  return *m;
}

// One request of the management side. It lives on the heap: a request its driver never
// completes is given up and left to the driver, never freed under it.
struct Request {
  // Guards |done| and |status|, which OnDone writes on the completing thread.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  WmiCall call{};
  std::vector<UCHAR> data;  // exactly the size the provider is told
};

// How long Send waits for completion before leaving the request to the driver.
constexpr auto kAnswerBound = std::chrono::seconds(60);

// Completion callback that Send registers with the Request as |context|; it copies the IRP's final
// status and wakes the sender.
void OnDone(IRP* irp, void* context) {
  auto* r = static_cast<Request*>(context);
  std::lock_guard<std::mutex> guard(r->m);
  r->status = irp->IoStatus.Status;
  r->done = true;
  r->cv.notify_all();
}

// Undoes Send's in_flight increment. The entry may already be gone if the device was deleted
// meanwhile, hence the lookup. The notify wakes a deregistration waiting for zero.
void LeaveProvider(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Registered().find(device);
  if (it != Registered().end()) --it->second.in_flight;
  g_idle.notify_all();
}

// Sends |r| to the top of |device|'s stack and waits for its answer. On success the caller
// owns |r| again; when the driver does not answer in time |r| is released to it.
NTSTATUS Send(DEVICE_OBJECT* device, UCHAR minor, std::unique_ptr<Request>& r) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    ReportViolation("WMI request sent at IRQL %d", KeGetCurrentIrql());
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Registered().find(device);
    // The check and the count happen under one lock, so a deregistration that has set |leaving|
    // sees every request it must wait for and lets none through afterwards.
    if (it == Registered().end() || it->second.leaving) return STATUS_WMI_GUID_NOT_FOUND;
    ++it->second.in_flight;
  }
  // Sent to the top of the attached stack; each layer's WmiSystemControl reports IrpForward until
  // ProviderId matches its device.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  IRP* irp = vorn::kernel::internal::AllocateManagedIrp(top->StackSize, OnDone, r.get());
  if (!irp) {
    ObDereferenceObject(top);
    LeaveProvider(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Set only after MakeRequest has sized |data|, so the provider writes straight into
  // Request::data; |data| must not be resized while the IRP is out.
  r->call.data = r->data.data();
  r->call.size = static_cast<ULONG>(r->data.size());
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
  st->MinorFunction = minor;
  st->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(device);
  st->Parameters.WMI.DataPath = &r->call.guid;
  st->Parameters.WMI.BufferSize = r->call.size;
  st->Parameters.WMI.Buffer = &r->call;
  IoCallDriver(top, irp);
  bool answered;
  {
    std::unique_lock<std::mutex> lock(r->m);
    answered = r->cv.wait_for(lock, kAnswerBound, [&] { return r->done; });
  }
  // Counted out whether or not the driver answered, so an unanswered request does not hold up
  // deregistration.
  LeaveProvider(device);
  if (!answered) {
    ReportViolation("WMI request %u to %p not completed", minor, static_cast<void*>(device));
    // The driver may still complete the IRP, and OnDone would then write to the Request, so it is
    // not freed; callers see a null |r| and must not read it.
    r.release();
    return STATUS_IO_TIMEOUT;
  }
  ObDereferenceObject(top);
  IoFreeIrp(irp);
  return r->status;
}

// The provider works on this copy, not on the caller's buffer; a zero |size| gives an empty
// buffer.
std::unique_ptr<Request> MakeRequest(const GUID& guid, const void* data, ULONG size) {
  auto r = std::make_unique<Request>();
  r->call.guid = guid;
  r->data.resize(size);
  if (data && size) std::memcpy(r->data.data(), data, size);
  return r;
}

}  // namespace

// Registering a device whose entry is still leaving waits until deregistration or deletion erases
// it, then adds a fresh Provider; registering an active provider again changes nothing.
NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* device, ULONG action) {
  std::unique_lock<std::mutex> lock(g_lock);
  auto& registered = Registered();
  if (action == WMIREG_ACTION_REGISTER) {
    auto it = registered.find(device);
    if (it != registered.end() && !it->second.leaving) return STATUS_SUCCESS;
    // The wait releases g_lock while blocked, so the deregistering thread can finish and erase the
    // entry.
    g_idle.wait(lock, [&] { return registered.find(device) == registered.end(); });
    registered.emplace(device, Provider{});
    return STATUS_SUCCESS;
  }
  if (action == WMIREG_ACTION_DEREGISTER) {
    auto it = registered.find(device);
    if (it == registered.end() || it->second.leaving) return STATUS_INVALID_PARAMETER;
    // Set before waiting, so Send admits no new request while the count drains.
    it->second.leaving = true;
    g_idle.wait(lock, [&] {
      auto found = registered.find(device);
      // The entry may also disappear through WmiDeviceDeleted, which ends this wait as well.
      return found == registered.end() || found->second.in_flight == 0;
    });
    registered.erase(device);
    // Wakes a registration of the same device that is waiting for this entry to go.
    g_idle.notify_all();
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// Stores |buffer_used| in the WmiCall, where QueryDataBlock reads it as the size needed on
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS WmiCompleteRequest(DEVICE_OBJECT* device, IRP* irp, NTSTATUS status, ULONG buffer_used,
                            CCHAR boost) {
  auto* call = static_cast<WmiCall*>(IoGetCurrentIrpStackLocation(irp)->Parameters.WMI.Buffer);
  if (call) {
    call->buffer_used = buffer_used;
    // Only a successful answer is checked, since on failure |buffer_used| may name a larger size
    // that is needed.
    if (NT_SUCCESS(status) && buffer_used > call->size)
      ReportViolation("WMI provider %p used %u bytes of a %u-byte buffer",
                      static_cast<void*>(device), buffer_used, call->size);
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = buffer_used;
  IoCompleteRequest(irp, boost);
  return status;
}

NTSTATUS WmiSystemControl(WMILIB_CONTEXT* context, DEVICE_OBJECT* device, IRP* irp,
                          SYSCTL_IRP_DISPOSITION* disposition) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  if (st->MajorFunction != IRP_MJ_SYSTEM_CONTROL) {
    ReportViolation("WmiSystemControl given an IRP of major function %u", st->MajorFunction);
    *disposition = IrpNotWmi;
    return irp->IoStatus.Status;
  }
  if (st->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(device)) {
    *disposition = IrpForward;
    return irp->IoStatus.Status;
  }
  auto* call = static_cast<WmiCall*>(st->Parameters.WMI.Buffer);
  UCHAR minor = st->MinorFunction;
  // The library serves the data minors up to IRP_MN_CHANGE_SINGLE_ITEM and IRP_MN_REGINFO. Minors
  // between or above these, or a request with no WmiCall, are reported as not WMI.
  if (!call || minor > IRP_MN_REGINFO ||
      (minor > IRP_MN_CHANGE_SINGLE_ITEM && minor < IRP_MN_REGINFO)) {
    *disposition = IrpNotWmi;
    return irp->IoStatus.Status;
  }
  // Sets the status for the driver to complete the IRP; Information is zeroed because no data was
  // produced.
  auto not_completed = [&](NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    *disposition = IrpNotCompleted;
    return status;
  };
  // The library answers and completes registration requests itself, converting the routine's
  // strings into the WmiCall.
  if (minor == IRP_MN_REGINFO) {
    if (!context->QueryWmiRegInfo) {
      ReportViolation("WMI provider %p has no registration routine", static_cast<void*>(device));
      return not_completed(STATUS_INVALID_DEVICE_REQUEST);
    }
    ULONG flags = 0;
    UNICODE_STRING instance{}, mof{};
    PUNICODE_STRING path = nullptr;
    DEVICE_OBJECT* pdo = nullptr;
    NTSTATUS s = context->QueryWmiRegInfo(device, &flags, &instance, &path, &mof, &pdo);
    if (NT_SUCCESS(s)) {
      if ((flags & WMIREG_FLAG_INSTANCE_PDO) && !pdo)
        ReportViolation("WMI provider %p names its instances by PDO but gives none",
                        static_cast<void*>(device));
      if (!path || !path->Buffer)
        ReportViolation("WMI provider %p gives no registry path", static_cast<void*>(device));
      call->flags = flags;
      call->registry_path = path ? ToWString(*path) : WString();
      call->mof = ToWString(mof);
      call->pdo = pdo;
      // Null GUID entries are reported and left out, so the sender's list may be shorter than
      // GuidCount.
      for (ULONG i = 0; i < context->GuidCount; ++i) {
        const WMIGUIDREGINFO& g = context->GuidList[i];
        if (!g.Guid) {
          ReportViolation("WMI provider %p lists a null GUID", static_cast<void*>(device));
          continue;
        }
        call->guids.push_back(GuidInfo{*g.Guid, g.InstanceCount, g.Flags});
      }
    }
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    *disposition = IrpProcessed;
    return s;
  }
  // A linear search that skips null entries. The position found is the guid_index the routines
  // receive: for the list {A, null, B}, a request for B gets index 2.
  ULONG index = 0;
  while (index < context->GuidCount &&
         !(context->GuidList[index].Guid && *context->GuidList[index].Guid == call->guid))
    ++index;
  if (index == context->GuidCount) return not_completed(STATUS_WMI_GUID_NOT_FOUND);
  *disposition = IrpProcessed;
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE:
      // IRP_MN_QUERY_ALL_DATA is served like a single-instance query: instance 0, one instance,
      // with its length written to instance_length.
      if (!context->QueryWmiDataBlock) break;
      return context->QueryWmiDataBlock(device, irp, index, 0, 1, &call->instance_length,
                                        call->size, call->data);
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      if (!context->SetWmiDataBlock) break;
      return context->SetWmiDataBlock(device, irp, index, 0, call->size, call->data);
    case IRP_MN_CHANGE_SINGLE_ITEM:
      if (!context->SetWmiDataItem) break;
      return context->SetWmiDataItem(device, irp, index, 0, call->item, call->size, call->data);
  }
  // With no routine for the minor, a query reports the GUID as not found and a change reports the
  // block as read-only.
  return not_completed(minor == IRP_MN_QUERY_ALL_DATA || minor == IRP_MN_QUERY_SINGLE_INSTANCE
                           ? STATUS_WMI_GUID_NOT_FOUND
                           : STATUS_WMI_READ_ONLY);
}

namespace vorn::kernel::internal {

// Removes the entry of a deleted device and wakes waiters, so a pending deregistration or
// re-registration stops waiting on it.
void WmiDeviceDeleted(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Registered().find(device);
  if (it == Registered().end()) return;
  if (!it->second.leaving)
    ReportViolation("device %p deleted while registered as a WMI provider",
                    static_cast<void*>(device));
  Registered().erase(it);
  g_idle.notify_all();
}

}  // namespace vorn::kernel::internal

namespace vorn::kernel::wmi {

bool IsRegistered(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Registered().find(device);
  return it != Registered().end() && !it->second.leaving;
}

RegInfo QueryRegInfo(DEVICE_OBJECT* device) {
  auto r = MakeRequest(GUID{}, nullptr, 0);
  NTSTATUS s = Send(device, IRP_MN_REGINFO, r);
  // A null |r| means the request timed out and was left to the driver.
  if (!r || !NT_SUCCESS(s)) return RegInfo{s, 0, {}, {}, nullptr, {}};
  const WmiCall& c = r->call;
  return RegInfo{s, c.flags, c.registry_path, c.mof, c.pdo, c.guids};
}

// Queries each provider not yet known outside g_lock, because Send takes g_lock itself and may
// wait up to a minute. The answer is recorded only if the device is still registered and not
// already known. A failed query leaves the provider unknown, so the next call asks it again.
std::vector<DEVICE_OBJECT*> Providers(const GUID& guid) {
  std::vector<DEVICE_OBJECT*> unknown;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [device, p] : Registered())
      if (!p.known && !p.leaving) unknown.push_back(device);
  }
  for (DEVICE_OBJECT* device : unknown) {
    RegInfo info = QueryRegInfo(device);
    if (!NT_SUCCESS(info.status)) continue;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Registered().find(device);
    if (it == Registered().end() || it->second.known) continue;
    it->second.known = true;
    it->second.guids = info.guids;
  }
  std::vector<DEVICE_OBJECT*> out;
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto& [device, p] : Registered()) {
    if (p.leaving) continue;
    for (const GuidInfo& g : p.guids)
      if (g.guid == guid) {
        out.push_back(device);
        break;
      }
  }
  return out;
}

NTSTATUS QueryDataBlock(DEVICE_OBJECT* device, const GUID& guid, void* buffer, ULONG size,
                        ULONG* needed) {
  // Zeroed first, so every failure path, including a timeout, leaves 0.
  if (needed) *needed = 0;
  auto r = MakeRequest(guid, buffer, size);
  NTSTATUS s = Send(device, IRP_MN_QUERY_SINGLE_INSTANCE, r);
  if (!r) return s;
  if (s == STATUS_BUFFER_TOO_SMALL) {
    if (needed) *needed = r->call.buffer_used;
  } else if (NT_SUCCESS(s)) {
    if (r->call.instance_length > size)
      ReportViolation("WMI provider %p reports a %u-byte instance in a %u-byte buffer",
                      static_cast<void*>(device), r->call.instance_length, size);
    if (needed) *needed = r->call.instance_length;
    // Copies all |size| bytes rather than instance_length, so bytes the provider left unwritten
    // come back as the caller's own input.
    if (size) std::memcpy(buffer, r->data.data(), size);
  }
  return s;
}

NTSTATUS SetDataBlock(DEVICE_OBJECT* device, const GUID& guid, const void* data, ULONG size) {
  auto r = MakeRequest(guid, data, size);
  return Send(device, IRP_MN_CHANGE_SINGLE_INSTANCE, r);
}

NTSTATUS SetDataItem(DEVICE_OBJECT* device, const GUID& guid, ULONG item, const void* data,
                     ULONG size) {
  auto r = MakeRequest(guid, data, size);
  r->call.item = item;
  return Send(device, IRP_MN_CHANGE_SINGLE_ITEM, r);
}

}  // namespace vorn::kernel::wmi
