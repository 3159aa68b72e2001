/*
 * Emulates the power manager for device stacks. Requested power IRPs are built, recorded and sent
 * to the top of the stack on a worker, and RequestDone runs the caller's completion and frees
 * everything. PoCallDriver records each call and sends it, on a worker when a pagable device is
 * called at raised IRQL. System transitions query and then set power on every started node, tell
 * registered listeners, and are serialized by TransitionLock. Shared records, device states and
 * the system state sit in P() under one mutex. A successful wait-wake while the system is not
 * working queues a transition back to working.
 */
#include "platform/kernel/power.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/kernel/irp_internal.h"
#include "platform/kernel/pnp_internal.h"
#include "platform/kernel/violations.h"
#include "platform/kernel/workitem.h"

namespace vorn::kernel::power::internal {
// Runs a system transition; with |only_when_sleeping| a return to the working state that
// another transition already made does nothing.
NTSTATUS Transition(SYSTEM_POWER_STATE state, bool only_when_sleeping);
}  // namespace vorn::kernel::power::internal

namespace {

using vorn::kernel::power::CallRecord;
using vorn::kernel::power::RequestRecord;
using vorn::kernel::power::TransitionListener;

// Shared state, guarded by lock. devices holds the last state each device reported through
// PoSetPowerState.
struct PowerState {
  std::mutex lock;
  std::map<DEVICE_OBJECT*, DEVICE_POWER_STATE> devices;
  SYSTEM_POWER_STATE system = PowerSystemWorking;
  std::map<int, TransitionListener> listeners;
  int next_listener = 1;
  // Records; a request's record is found by its sequence number (records may be cleared).
  std::vector<RequestRecord> requests;
  // Matches requests index by index. A RequestContext keeps its id after ClearRecords, so lookups
  // go by id and simply find nothing once the records are cleared.
  std::vector<uint64_t> request_ids;
  uint64_t next_request = 1;
  std::vector<CallRecord> calls;
  int wake_ups = 0;  // queued or running
  std::condition_variable wake_ups_cv;
};
PowerState& P() {
  static PowerState* p = new PowerState;
  return *p;
}

// One system transition at a time; held across the whole transition.
std::mutex& TransitionLock() {
  // Never destroyed, like the state in P().
  static std::mutex* m = new std::mutex;
  return *m;
}

// Linear scan; the caller must hold P().lock.
RequestRecord* FindRecord(uint64_t id) {
  for (size_t i = 0; i < P().request_ids.size(); ++i)
    if (P().request_ids[i] == id) return &P().requests[i];
  return nullptr;
}

// A wait-wake that woke the device while the system sleeps wakes the system.
void QueueWakeUp() {
  {
    // Counted before the work is posted, so WaitWakeUpsDone cannot return between the post and the
    // work running.
    std::lock_guard<std::mutex> guard(P().lock);
    ++P().wake_ups;
  }
  vorn::kernel::internal::PostWork([] {
    // Passing true makes this a no-op when another transition has already returned the system to
    // working.
    vorn::kernel::power::internal::Transition(PowerSystemWorking, true);
    std::lock_guard<std::mutex> guard(P().lock);
    --P().wake_ups;
    P().wake_ups_cv.notify_all();
  });
}

// Owned by the IRP's completion and deleted in RequestDone, which also drops the device reference
// taken in PoRequestPowerIrp.
struct RequestContext {
  DEVICE_OBJECT* device;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
  uint64_t id;
};

void RequestDone(IRP* irp, void* ctx) {
  auto* r = static_cast<RequestContext*>(ctx);
  // Copied because the IRP is freed at the end of this function.
  IO_STATUS_BLOCK status = irp->IoStatus;
  bool sleeping;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    if (RequestRecord* record = FindRecord(r->id)) {
      record->done = true;
      record->status = status.Status;
    }
    // Sampled at completion; the wake-up is queued only after the caller's completion has run.
    sleeping = P().system != PowerSystemWorking;
  }
  if (r->completion) r->completion(r->device, r->minor, r->state, r->context, &status);
  if (r->minor == IRP_MN_WAIT_WAKE && NT_SUCCESS(status.Status) && sleeping) QueueWakeUp();
  ObDereferenceObject(r->device);
  delete r;
  IoFreeIrp(irp);
}

}  // namespace

NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, IRP** out) {
  // Cleared first, so every failing return leaves *out null.
  if (out) *out = nullptr;
  if (!device) return STATUS_INVALID_PARAMETER_1;
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER_2;
  // Returns the top of the stack with a reference, which is dropped after the send or on
  // allocation failure.
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
  auto* r = new RequestContext{device, minor, state, completion, context, 0};
  ObReferenceObject(device);
  IRP* irp = vorn::kernel::internal::AllocateManagedIrp(top->StackSize, RequestDone, r);
  if (!irp) {
    ObDereferenceObject(device);
    ObDereferenceObject(top);
    delete r;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // An IRP that no driver handles completes with this status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_POWER;
  st->MinorFunction = minor;
  if (minor == IRP_MN_WAIT_WAKE) {
    st->Parameters.WaitWake.PowerState = state.SystemState;
  } else {
    st->Parameters.Power.Type = DevicePowerState;
    st->Parameters.Power.State = state;
  }
  if (out) *out = irp;
  uint64_t id;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    // The record is added before the IRP is posted, so RequestDone and the worker find it unless
    // ClearRecords runs first.
    id = r->id = P().next_request++;
    P().requests.push_back(RequestRecord{device, minor, state, false, false, STATUS_PENDING});
    P().request_ids.push_back(id);
  }
  // Always sent on a worker, so the caller gets STATUS_PENDING and learns the result only through
  // its completion. sent is set after IoCallDriver returns, which can be after RequestDone has set
  // done.
  vorn::kernel::internal::PostWork([top, irp, id] {
    IoCallDriver(top, irp);
    ObDereferenceObject(top);
    std::lock_guard<std::mutex> guard(P().lock);
    if (RequestRecord* record = FindRecord(id)) record->sent = true;
  });
  return STATUS_PENDING;
}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  // Recorded only when CurrentLocation > 1, meaning there is a next stack location to read from.
  if (device && irp && irp->CurrentLocation > 1) {
    const IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
    CallRecord record{device, st->MinorFunction, st->Parameters.Power.Type,
                      st->Parameters.Power.State};
    // Wait-wake keeps a system state in other parameters, so the record is rewritten to show it.
    if (st->MinorFunction == IRP_MN_WAIT_WAKE) {
      record.type = SystemPowerState;
      record.state.SystemState = st->Parameters.WaitWake.PowerState;
    }
    std::lock_guard<std::mutex> guard(P().lock);
    P().calls.push_back(record);
  }
  // A pagable driver is not called at DISPATCH_LEVEL or above: the call moves to a worker and the
  // caller gets STATUS_PENDING.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL && (device->Flags & DO_POWER_PAGABLE)) {
    ObReferenceObject(device);
    vorn::kernel::internal::PostWork([device, irp] {
      IoCallDriver(device, irp);
      ObDereferenceObject(device);
    });
    return STATUS_PENDING;
  }
  return IoCallDriver(device, irp);
}

// No-op: nothing here holds back later power IRPs.
void PoStartNextPowerIrp(IRP*) {}

// The first report for a device returns a zero-valued state. For SystemPowerState the current
// system state is returned and nothing changes.
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
  std::lock_guard<std::mutex> guard(P().lock);
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    auto& d = P().devices[device];
    previous.DeviceState = d;
    d = state.DeviceState;
  } else {
    previous.SystemState = P().system;
  }
  return previous;
}

namespace vorn::kernel::power {

// Sent synchronously to the top of the node's stack. Every non-working state uses
// PowerActionSleep.
NTSTATUS SendSystemPower(pnp::DevNode* node, UCHAR minor, SYSTEM_POWER_STATE state) {
  return kernel::internal::SendAndWait(
      pnp::Top(node), IRP_MJ_POWER, minor,
      [&](IO_STACK_LOCATION* st) {
        st->Parameters.Power.Type = SystemPowerState;
        st->Parameters.Power.State.SystemState = state;
        st->Parameters.Power.ShutdownType =
            state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
      },
      nullptr, STATUS_SUCCESS);
}

NTSTATUS SetSystemState(SYSTEM_POWER_STATE state) { return internal::Transition(state, false); }

namespace internal {

NTSTATUS Transition(SYSTEM_POWER_STATE state, bool only_when_sleeping) {
  // Held for the whole transition, so a wake-up queued during a sleep transition runs only after
  // that transition ends.
  std::lock_guard<std::mutex> transition(TransitionLock());
  std::vector<TransitionListener> listeners;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    if (only_when_sleeping && P().system == PowerSystemWorking) return STATUS_SUCCESS;
    // Listeners are copied so callbacks run without P().lock; one added during a transition is not
    // told about it.
    for (const auto& [id, l] : P().listeners) listeners.push_back(l);
  }
  std::vector<pnp::DevNode*> nodes;
  for (pnp::DevNode* n : pnp::AllNodes())
    if (pnp::Info(n).state == pnp::NodeState::kStarted) nodes.push_back(n);
  bool sleeping = state != PowerSystemWorking;
  // Going to sleep, nodes are handled in the reverse of AllNodes order; waking, in that order.
  if (sleeping) std::reverse(nodes.begin(), nodes.end());
  NTSTATUS result = STATUS_SUCCESS;
  if (sleeping) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Example: with three nodes, if node 1 refuses, nodes 0 and 1 get SET_POWER working and the
      // refusal is returned; node 2 is never asked and the system state does not change.
      NTSTATUS s = SendSystemPower(nodes[i], IRP_MN_QUERY_POWER, state);
      if (NT_SUCCESS(s)) continue;
      // A refused query is called off: every stack that was asked is told the system stays
      // working, so whatever it did for the query (held I/O, a disarmed wake) is undone.
      for (size_t j = 0; j <= i; ++j)
        SendSystemPower(nodes[j], IRP_MN_SET_POWER, PowerSystemWorking);
      return s;
    }
    {
      // From here on the system counts as sleeping: a wake-up during the transition brings it
      // back once the transition is over.
      std::lock_guard<std::mutex> guard(P().lock);
      P().system = state;
    }
    // Sleeping listeners run before any stack receives SET_POWER.
    for (const TransitionListener& l : listeners)
      if (l.sleeping) l.sleeping(state);
  }
  for (pnp::DevNode* n : nodes) {
    NTSTATUS s = SendSystemPower(n, IRP_MN_SET_POWER, state);
    // A failed set does not stop the loop; the first failure status is returned.
    if (!NT_SUCCESS(s) && NT_SUCCESS(result)) result = s;
  }
  if (!sleeping) {
    {
      std::lock_guard<std::mutex> guard(P().lock);
      // On waking, the state changes and woken listeners run only after every stack has been set
      // to working.
      P().system = state;
    }
    for (const TransitionListener& l : listeners)
      if (l.woken) l.woken(state);
  }
  return result;
}

}  // namespace internal

int AddTransitionListener(TransitionListener listener) {
  std::lock_guard<std::mutex> guard(P().lock);
  // Ids start at 1 and are never reused, so removing one cannot remove a later listener.
  int id = P().next_listener++;
  P().listeners[id] = std::move(listener);
  return id;
}

void RemoveTransitionListener(int id) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().listeners.erase(id);
}

void WaitWakeUpsDone() {
  std::unique_lock<std::mutex> lock(P().lock);
  // Waits until every queued wake-up has finished its transition.
  P().wake_ups_cv.wait(lock, [] { return P().wake_ups == 0; });
}

std::vector<RequestRecord> Requests() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().requests;
}

std::vector<CallRecord> Calls() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().calls;
}

void ClearRecords() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().requests.clear();
  P().request_ids.clear();
  P().calls.clear();
}

DEVICE_POWER_STATE ReportedDeviceState(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> guard(P().lock);
  auto it = P().devices.find(device);
  // PowerDeviceUnspecified for a device that never reported a state.
  return it == P().devices.end() ? PowerDeviceUnspecified : it->second;
}

SYSTEM_POWER_STATE CurrentSystemState() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().system;
}

}  // namespace vorn::kernel::power
