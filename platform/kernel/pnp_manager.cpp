/*
 * Keeps a tree of DevNodes, one per physical device object, and moves each device through
 * identification, driver attachment, start, stop and removal. It does this by sending PnP IRPs to
 * the top of the device's stack and waiting for each one. Public operations and queued jobs share
 * one recursive lock, so nested calls such as Remove into QueryRemove do not deadlock. Requests
 * that may come from any thread (invalidations, eject, closed files) take a reference on the PDO
 * and are posted to one worker thread. A vanished or failed device is surprise-removed first, and
 * gets REMOVE only when its subtree has no open files.
 */
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/kernel/device_change.h"
#include "platform/kernel/device_internal.h"
#include "platform/kernel/irp_internal.h"
#include "platform/kernel/pnp_internal.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/violations.h"
#include "platform/nt/scheduling.h"

using vorn::kernel::ReportViolation;
namespace internal = vorn::kernel::internal;

namespace vorn::kernel::pnp {
struct DevNode {
  // Holds one reference on the PDO, which DeleteNode releases.
  DEVICE_OBJECT* pdo = nullptr;
  DevNode* parent = nullptr;
  std::vector<DevNode*> children;
  NodeInfo info;
  // The state the node had before QUERY_REMOVE; a cancel restores it.
  NodeState previous = NodeState::kEnumerated;
  bool reported = true;         // still in its parent's relations
  bool remove_waiting = false;  // surprise-removed, REMOVE waits for open files
  bool failed = false;          // reported itself failed: left failed once removed
};
}  // namespace vorn::kernel::pnp

namespace {

using vorn::kernel::pnp::DevNode;
using vorn::kernel::pnp::NodeInfo;
using vorn::kernel::pnp::NodeState;
namespace registry = vorn::kernel::registry;

// A class key for the driver keys of the devices this manager installs.
constexpr char16_t kDriverClass[] = u"{C9A1F3E2-7B4D-4A6E-9F1C-2D3E4F5A6B7C}";

struct Manager {
  std::recursive_mutex lock;
  // Kept in registration order. MatchDriver takes the first pattern that matches, so an earlier
  // registration for an id wins over a later one.
  std::vector<std::pair<WString, DRIVER_OBJECT*>> drivers;
  // Every live node, in creation order. Alive checks this list before trusting a node pointer kept
  // on a device record.
  std::vector<DevNode*> nodes;
  unsigned next_driver_key = 0;
  std::vector<std::string> log;
  // Work for the manager's thread.
  std::mutex queue_lock;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  // Stays true while a job runs with queue_lock released, so WaitIdle cannot see an empty queue
  // between the pop and the job's end.
  bool busy = false;
  bool started = false;
};

Manager& M() {
  static Manager* m = new Manager;
  return *m;
}

// These names appear in the log. Minor codes not listed here, such as QUERY_INTERFACE, are logged
// as "PNP".
const char* MinorName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE:
      return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return "CANCEL_REMOVE";
    case IRP_MN_STOP_DEVICE:
      return "STOP";
    case IRP_MN_QUERY_STOP_DEVICE:
      return "QUERY_STOP";
    case IRP_MN_CANCEL_STOP_DEVICE:
      return "CANCEL_STOP";
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return "QUERY_RELATIONS";
    case IRP_MN_QUERY_CAPABILITIES:
      return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_DEVICE_TEXT:
      return "QUERY_TEXT";
    case IRP_MN_EJECT:
      return "EJECT";
    case IRP_MN_QUERY_ID:
      return "QUERY_ID";
    case IRP_MN_QUERY_BUS_INFORMATION:
      return "QUERY_BUS_INFORMATION";
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      return "QUERY_PNP_STATE";
    case IRP_MN_SURPRISE_REMOVAL:
      return "SURPRISE_REMOVAL";
    default:
      return "PNP";
  }
}

// Runs forever on a detached thread. Each job runs without queue_lock held, so a job can Post more
// work. The notify after each job wakes WaitIdle.
void Worker() {
  vorn::nt::RequestPromptWakeups();
  Manager& m = M();
  std::unique_lock<std::mutex> lock(m.queue_lock);
  for (;;) {
    m.queue_cv.wait(lock, [&] { return !m.queue.empty(); });
    auto job = std::move(m.queue.front());
    m.queue.pop_front();
    m.busy = true;
    lock.unlock();
    job();
    lock.lock();
    m.busy = false;
    m.queue_cv.notify_all();
  }
}

void Post(std::function<void()> job) {
  Manager& m = M();
  std::lock_guard<std::mutex> guard(m.queue_lock);
  // The worker starts on the first Post. The check is made under queue_lock, so only one thread is
  // ever created.
  if (!m.started) {
    m.started = true;
    std::thread(Worker).detach();
  }
  m.queue.push_back(std::move(job));
  m.queue_cv.notify_all();
}

NTSTATUS SendPnp(DevNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION*)>& prepare,
                 ULONG_PTR* information) {
  {
    // The log entry is written before the request is sent. While a new node's device id is still
    // unknown, as during its first QUERY_ID, the entry shows "?".
    std::string id = ToNarrow(node->info.device_id);
    M().log.push_back(std::string(MinorName(minor)) + " " + (id.empty() ? "?" : id));
  }
  // The status is preset to STATUS_NOT_SUPPORTED, so a request that no driver in the stack handles
  // returns that status.
  return internal::SendAndWait(IoGetAttachedDevice(node->pdo), IRP_MJ_PNP, minor, prepare,
                               information, STATUS_NOT_SUPPORTED);
}

// A wide multi-string (or, with |multi| false, one string) that a driver returned in pool;
// read no further than the block and freed here.
std::vector<WString> TakeStrings(ULONG_PTR information, bool multi) {
  std::vector<WString> out;
  auto* p = reinterpret_cast<const WCHAR*>(information);
  if (!p) return out;
  // The pool block size limits the read, so a string without a terminator ends at the end of the
  // block.
  size_t chars = vorn::kernel::pool::BlockSize(p) / 2;
  if (chars == 0) {
    ReportViolation("PnP answer %p is not a pool block", static_cast<const void*>(p));
    return out;
  }
  size_t i = 0;
  // Example: the six chars A,B,0,C,0,0 give "AB" and "C", and reading stops at the empty string at
  // index 5. With multi false, only "AB" is returned.
  while (i < chars && p[i]) {
    WString s;
    while (i < chars && p[i]) s.push_back(p[i++]);
    ++i;
    out.push_back(s);
    if (!multi) break;
  }
  // The block is freed only on this path; a pointer that is not a pool block is reported and left
  // alone.
  ExFreePool(reinterpret_cast<PVOID>(information));
  return out;
}

WString QueryId(DevNode* node, BUS_QUERY_ID_TYPE type) {
  ULONG_PTR info = 0;
  NTSTATUS s = SendPnp(
      node, IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION* st) { st->Parameters.QueryId.IdType = type; },
      &info);
  // A failed query or a null Information gives an empty string, and StartNode treats an empty
  // device id as a device without a name.
  if (!NT_SUCCESS(s) || !info) return {};
  auto v = TakeStrings(info, false);
  return v.empty() ? WString() : v[0];
}

std::vector<WString> QueryIds(DevNode* node, BUS_QUERY_ID_TYPE type) {
  ULONG_PTR info = 0;
  NTSTATUS s = SendPnp(
      node, IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION* st) { st->Parameters.QueryId.IdType = type; },
      &info);
  if (!NT_SUCCESS(s) || !info) return {};
  return TakeStrings(info, true);
}

WString QueryText(DevNode* node, DEVICE_TEXT_TYPE type) {
  ULONG_PTR info = 0;
  NTSTATUS s = SendPnp(
      node, IRP_MN_QUERY_DEVICE_TEXT,
      [&](IO_STACK_LOCATION* st) {
        st->Parameters.QueryDeviceText.DeviceTextType = type;
        st->Parameters.QueryDeviceText.LocaleId = 0x409;
      },
      &info);
  if (!NT_SUCCESS(s) || !info) return {};
  auto v = TakeStrings(info, false);
  return v.empty() ? WString() : v[0];
}

NTSTATUS QueryCaps(DevNode* node, DEVICE_CAPABILITIES* caps) {
  // Fields that no driver in the stack sets keep these values: zero, with Size and Version filled
  // in and Address and UINumber set to all ones.
  std::memset(caps, 0, sizeof(*caps));
  caps->Size = sizeof(DEVICE_CAPABILITIES);
  caps->Version = 1;
  caps->Address = caps->UINumber = 0xFFFFFFFF;
  return SendPnp(
      node, IRP_MN_QUERY_CAPABILITIES,
      [&](IO_STACK_LOCATION* st) { st->Parameters.DeviceCapabilities.Capabilities = caps; },
      nullptr);
}

DRIVER_OBJECT* MatchDriver(const DevNode* node) {
  // Hardware ids are tried before compatible ids, each in its listed order. Example: with hardware
  // ids {A, B} and drivers registered for B and then A, A's driver is chosen.
  for (const auto& ids : {node->info.hardware_ids, node->info.compatible_ids})
    for (const WString& id : ids)
      for (auto& [pattern, driver] : M().drivers)
        if (EqualNoCase(id, pattern)) return driver;
  return nullptr;
}

void QueryRelations(DevNode* node);

// A stack that failed its START is taken down at once: its interfaces are disabled and its
// drivers get REMOVE, so the function driver lets go of the device, which stays failed.
void TakeDownFailedStart(DevNode* node) {
  internal::DisableInterfacesOf(node->pdo);
  // REMOVE goes out even though START failed, and only then is the node marked failed.
  SendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
  node->info.state = NodeState::kFailed;
}

NTSTATUS StartNode(DevNode* node) {
  Manager& m = M();
  // Clearing the flag lets Start bring back a device that had reported itself failed.
  node->failed = false;
  // A device whose id could not be read (its bus refused the query or ran out of memory) has
  // no name: no Enum key, no instance path for its interfaces. It stays unstarted, with a
  // problem, as the system leaves it.
  if (node->parent && node->info.device_id.empty()) {
    node->info.state = NodeState::kFailed;
    m.log.push_back("NO_DEVICE_ID");
    return STATUS_UNSUCCESSFUL;
  }
  node->info.driver = MatchDriver(node);
  // A device needs its function driver, unless it says it runs raw; a bus's root is its own.
  if (!node->info.driver && node->parent && !node->info.capabilities.RawDeviceOK) {
    node->info.state = NodeState::kEnumerated;
    m.log.push_back("NO_DRIVER " + ToNarrow(node->info.device_id));
    return STATUS_UNSUCCESSFUL;
  }
  // A raw device, or a root with no driver, skips AddDevice and gets START from the drivers
  // already in its stack.
  if (node->info.driver && node->info.driver->DriverExtension->AddDevice) {
    NTSTATUS s = node->info.driver->DriverExtension->AddDevice(node->info.driver, node->pdo);
    if (!NT_SUCCESS(s)) {
      node->info.state = NodeState::kFailed;
      m.log.push_back("ADD_DEVICE_FAILED " + ToNarrow(node->info.device_id));
      return s;
    }
    DEVICE_OBJECT* top = IoGetAttachedDevice(node->pdo);
    if (top->Flags & DO_DEVICE_INITIALIZING)
      ReportViolation("AddDevice left DO_DEVICE_INITIALIZING set on %p", static_cast<void*>(top));
  }
  NTSTATUS s = SendPnp(node, IRP_MN_START_DEVICE, nullptr, nullptr);
  if (!NT_SUCCESS(s)) {
    TakeDownFailedStart(node);
    return s;
  }
  node->info.state = NodeState::kStarted;
  // Capabilities are queried again because a started stack may report different ones. The
  // relations query then enumerates and starts children recursively, on this thread, under the
  // lock.
  QueryCaps(node, &node->info.capabilities);
  QueryRelations(node);
  return s;
}

void Enumerate(DevNode* parent, DEVICE_OBJECT* pdo) {
  Manager& m = M();
  auto* node = new DevNode;
  node->pdo = pdo;  // holds the reference the relations list carried
  node->parent = parent;
  // The node is linked to the device record before any query, so lookups by PDO made during
  // identification already find it.
  internal::Record(pdo)->node = node;
  m.nodes.push_back(node);
  if (parent) parent->children.push_back(node);
  NodeInfo& info = node->info;
  info.device_id = QueryId(node, BusQueryDeviceID);
  info.instance_id = QueryId(node, BusQueryInstanceID);
  info.hardware_ids = QueryIds(node, BusQueryHardwareIDs);
  info.compatible_ids = QueryIds(node, BusQueryCompatibleIDs);
  info.description = QueryText(node, DeviceTextDescription);
  info.location = QueryText(node, DeviceTextLocationInformation);
  QueryCaps(node, &info.capabilities);
  ULONG_PTR bus = 0;
  if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &bus)) && bus) {
    info.bus = *reinterpret_cast<PNP_BUS_INFORMATION*>(bus);
    info.has_bus_information = true;
    ExFreePool(reinterpret_cast<PVOID>(bus));
  }
  // The device's Enum key, as an installer leaves it.
  char16_t number[8];
  // The counter gives four digits: for example, 42 becomes "0042", making the key kDriverClass
  // followed by \0042.
  unsigned n = m.next_driver_key++;
  for (int i = 3; i >= 0; --i, n /= 10) number[i] = static_cast<char16_t>(u'0' + n % 10);
  number[4] = 0;
  info.driver_key = WString(kDriverClass) + u"\\" + number;
  {
    // A snapshot is published under IdsLock, so IoGetDeviceProperty can read it from any thread
    // without taking the manager's lock.
    auto ids = std::make_shared<internal::DeviceIds>();
    ids->device_id = info.device_id;
    ids->instance_id = info.instance_id;
    ids->description = info.description;
    ids->location = info.location;
    ids->hardware_ids = info.hardware_ids;
    ids->compatible_ids = info.compatible_ids;
    ids->driver_key = info.driver_key;
    std::lock_guard<std::mutex> guard(internal::IdsLock());
    internal::Record(pdo)->ids = ids;  // for property and interface look-ups on any thread
  }
  // Without a device id there is no Enum key path, so no key is written.
  if (!info.device_id.empty()) {
    WString key = WString(registry::kEnumPath) + u"\\" + info.device_id + u"\\" + info.instance_id;
    registry::CreateKey(key);
    registry::SetString(key, u"Driver", info.driver_key);
  }
  // Identification always ends in a start attempt; StartNode decides whether the device can run.
  StartNode(node);
}

void DeleteNode(DevNode* node) {
  Manager& m = M();
  if (node->parent) {
    auto& siblings = node->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  }
  m.nodes.erase(std::remove(m.nodes.begin(), m.nodes.end(), node), m.nodes.end());
  // The record's link is cleared only while the PDO is still a registered object and the link
  // still points at this node.
  if (internal::IsRegistered(node->pdo)) {
    if (internal::Record(node->pdo)->node == node) internal::Record(node->pdo)->node = nullptr;
  }
  // Drops the reference that came with the relations list, or the one AddRootDevice took.
  ObDereferenceObject(node->pdo);
  delete node;
}

int SubtreeFiles(DevNode* node) {
  // open_files is read atomically without the manager's lock and summed over the whole subtree.
  int n = internal::Record(node->pdo)->open_files.load();
  for (DevNode* c : node->children) n += SubtreeFiles(c);
  return n;
}

void DeleteTree(DevNode* node) {
  // Iterates over a copy, because DeleteNode erases each child from this node's children vector.
  for (DevNode* c : std::vector<DevNode*>(node->children)) DeleteTree(c);
  DeleteNode(node);
}

// REMOVE for the subtree, children first. Nodes no longer reported by their parent go away,
// and so do the children of a removed device: its driver has deleted them.
void RemoveSubtree(DevNode* node) {
  // Children are removed first, so a bus driver hears REMOVE for its children before its own.
  for (DevNode* c : std::vector<DevNode*>(node->children)) RemoveSubtree(c);
  internal::DisableInterfacesOf(node->pdo);
  // A device removed while still reported gets a second REMOVE once its parent no longer
  // reports it, so its bus driver can delete it.
  if (node->info.state != NodeState::kRemoved || !node->reported) {
    SendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    node->info.state = NodeState::kRemoved;
  }
  // A device that reported itself failed stays so: a new relations query does not start it.
  if (node->failed && node->reported) node->info.state = NodeState::kFailed;
  // Clearing the flag stops later FileClosed jobs from treating this node as a pending removal.
  node->remove_waiting = false;
  for (DevNode* c : std::vector<DevNode*>(node->children)) DeleteTree(c);
  // A node that is still reported stays in the tree, as removed or failed, and can be started
  // again.
  if (!node->reported) DeleteNode(node);
}

void SurpriseSubtree(DevNode* node) {
  // Children are handled first, so each child gets SURPRISE_REMOVAL before its parent.
  for (DevNode* c : node->children) SurpriseSubtree(c);
  if (node->info.state != NodeState::kRemoved && node->info.state != NodeState::kSurpriseRemoved) {
    internal::DisableInterfacesOf(node->pdo, false);  // so the user-mode side lets go of it
    SendPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
    node->info.state = NodeState::kSurpriseRemoved;
  }
  for (DevNode* c : node->children) c->reported = false;  // a gone parent takes its children
}

void Vanish(DevNode* node) {
  node->reported = false;
  // An enumerated, failed or removed device has no started stack, so it gets no SURPRISE_REMOVAL
  // and goes straight to REMOVE.
  bool was_running = node->info.state != NodeState::kEnumerated &&
                     node->info.state != NodeState::kFailed &&
                     node->info.state != NodeState::kRemoved;
  if (was_running) SurpriseSubtree(node);
  for (DevNode* c : node->children) c->reported = false;
  // While files are open, REMOVE waits; a FileClosed job completes it once the subtree count
  // reaches zero.
  if (SubtreeFiles(node) == 0)
    RemoveSubtree(node);
  else
    node->remove_waiting = true;
}

void QueryRelations(DevNode* node) {
  if (node->info.state != NodeState::kStarted) return;
  ULONG_PTR info = 0;
  NTSTATUS s = SendPnp(
      node, IRP_MN_QUERY_DEVICE_RELATIONS,
      [](IO_STACK_LOCATION* st) { st->Parameters.QueryDeviceRelations.Type = BusRelations; },
      &info);
  // A failed query leaves the children as they are. A successful query with null Information means
  // no children, so every child vanishes.
  if (!NT_SUCCESS(s)) return;
  auto* rel = reinterpret_cast<DEVICE_RELATIONS*>(info);
  std::vector<DEVICE_OBJECT*> reported;
  if (rel) {
    reported.assign(rel->Objects, rel->Objects + rel->Count);
    ExFreePool(rel);
  }
  // Children that are gone are handled before new ones are added. The loop runs over a copy
  // because Vanish can delete nodes.
  for (DevNode* c : std::vector<DevNode*>(node->children))
    if (c->reported && std::find(reported.begin(), reported.end(), c->pdo) == reported.end())
      Vanish(c);
  for (DEVICE_OBJECT* pdo : reported) {
    DevNode* known = nullptr;
    for (DevNode* c : node->children)
      if (c->pdo == pdo) known = c;
    if (known) {
      ObDereferenceObject(pdo);  // the node holds its own reference
      // A device that was removed while present comes back when reported again.
      if (known->info.state == NodeState::kRemoved && known->reported) StartNode(known);
      continue;
    }
    // A new PDO becomes a new node, which keeps the reference that came with the relations list.
    Enumerate(node, pdo);
  }
}

bool Alive(DevNode* node) {
  auto& nodes = M().nodes;
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// Builds the list in post-order, children before their parent. QueryRemove uses this order, and
// CancelRemove reverses it.
void CollectSubtree(DevNode* node, std::vector<DevNode*>* out) {
  for (DevNode* c : node->children) CollectSubtree(c, out);
  out->push_back(node);
}

}  // namespace

namespace vorn::kernel::internal {

NTSTATUS SendAndWait(DEVICE_OBJECT* device, UCHAR major, UCHAR minor,
                     const std::function<void(IO_STACK_LOCATION*)>& prepare, ULONG_PTR* information,
                     NTSTATUS initial_status) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    ReportViolation("PnP request sent at IRQL %d", KeGetCurrentIrql());
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  auto on_done = [](IRP*, void* ctx) { KeSetEvent(static_cast<KEVENT*>(ctx), 0, FALSE); };
  IRP* irp = AllocateManagedIrp(device->StackSize, on_done, &done);
  // Stop, removal and the cancels are notices a driver cannot refuse, so the manager may not
  // fail to send them either: it tries again rather than leave the device half stopped or
  // removed (a single injected failure costs one try; a pool that fails every time is a
  // broken kernel, reported as such).
  const bool must_send = major == IRP_MJ_PNP &&
                         (minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_REMOVE_DEVICE ||
                          minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_CANCEL_STOP_DEVICE ||
                          minor == IRP_MN_CANCEL_REMOVE_DEVICE);
  // Up to eight more tries are made, so at most nine allocations in all, and only for minor codes
  // that may not fail.
  for (int attempt = 0; !irp && must_send && attempt < 8; ++attempt)
    irp = AllocateManagedIrp(device->StackSize, on_done, &done);
  if (!irp) {
    if (must_send) ReportViolation("no IRP for PnP request %d that may not fail", minor);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Set before IoCallDriver, so a driver that passes the IRP on untouched leaves this status in
  // place.
  irp->IoStatus.Status = initial_status;
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = major;
  st->MinorFunction = minor;
  if (prepare) prepare(st);
  IoCallDriver(device, irp);
  // Blocks until the completion callback sets the event; the IRP is freed here only after its
  // status and Information are read.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  if (information) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

// An atomic increment made without the manager's lock, matching the decrement in FileClosed.
void FileOpened(DEVICE_OBJECT* pdo) { ++Record(pdo)->open_files; }

void FileClosed(DEVICE_OBJECT* pdo) {
  // Counted without the manager's lock (a closing thread never waits for PnP work); the
  // removal that may have been waiting for this file is checked on the manager's thread.
  --Record(pdo)->open_files;
  // The reference keeps the PDO alive until the posted job has run.
  ObReferenceObject(pdo);
  Post([pdo] {
    {
      std::lock_guard<std::recursive_mutex> g(M().lock);
      auto* node = static_cast<DevNode*>(Record(pdo)->node);
      DevNode* root = node && Alive(node) ? node : nullptr;
      while (root && !root->remove_waiting) root = root->parent;
      if (root && SubtreeFiles(root) == 0) RemoveSubtree(root);
    }
    ObDereferenceObject(pdo);
  });
}

}  // namespace vorn::kernel::internal

void IoInvalidateDeviceRelations(DEVICE_OBJECT* pdo, DEVICE_RELATION_TYPE type) {
  // Only bus relations are tracked; other relation types are ignored.
  if (type != BusRelations) return;
  ObReferenceObject(pdo);
  Post([pdo] {
    {
      std::lock_guard<std::recursive_mutex> guard(M().lock);
      auto* node = static_cast<DevNode*>(internal::Record(pdo)->node);
      // The node may have been deleted before the job runs, so its pointer is used only if it is
      // still alive.
      if (node && Alive(node)) QueryRelations(node);
    }
    ObDereferenceObject(pdo);
  });
}

void IoInvalidateDeviceState(DEVICE_OBJECT* pdo) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    ReportViolation("IoInvalidateDeviceState at IRQL %d", KeGetCurrentIrql());
  ObReferenceObject(pdo);
  Post([pdo] {
    {
      std::lock_guard<std::recursive_mutex> guard(M().lock);
      auto* node = static_cast<DevNode*>(internal::Record(pdo)->node);
      // Only a started device is asked for its state.
      if (node && Alive(node) && node->info.state == NodeState::kStarted) {
        ULONG_PTR state = 0;
        NTSTATUS s = SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &state);
        // A device that failed while started is taken down as one that left: the system sends
        // SURPRISE_REMOVAL, then REMOVE once its files are closed; it stays on its bus, failed.
        if (NT_SUCCESS(s) && (state & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED))) {
          M().log.push_back("DEVICE_FAILED " + ToNarrow(node->info.device_id));
          // The flag makes RemoveSubtree leave the node failed instead of removed while its bus
          // still reports it.
          node->failed = true;
          SurpriseSubtree(node);
          if (SubtreeFiles(node) == 0)
            RemoveSubtree(node);
          else
            node->remove_waiting = true;
        }
      }
    }
    ObDereferenceObject(pdo);
  });
}

void IoRequestDeviceEject(DEVICE_OBJECT* pdo) {
  ObReferenceObject(pdo);
  Post([pdo] {
    {
      std::lock_guard<std::recursive_mutex> guard(M().lock);
      auto* node = static_cast<DevNode*>(internal::Record(pdo)->node);
      // EJECT is sent only after QUERY_REMOVE and REMOVE of the whole subtree succeeded.
      if (node && Alive(node) && NT_SUCCESS(vorn::kernel::pnp::Remove(node)))
        SendPnp(node, IRP_MN_EJECT, nullptr, nullptr);
    }
    ObDereferenceObject(pdo);
  });
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                             PVOID buffer, ULONG* result_length) {
  if (!device || !result_length) return STATUS_INVALID_PARAMETER;
  *result_length = 0;
  auto ids = internal::IdsOf(device);
  // A device gets its ids only during enumeration, so an unenumerated device has none.
  if (!ids) return STATUS_INVALID_DEVICE_REQUEST;
  auto multi = [](const std::vector<WString>& list) {
    WString text;
    // Example: the ids {"A", "BC"} give "A\0BC\0". The terminator added when copying makes it end
    // in a double null, 12 bytes in all.
    for (auto& id : list) text += id + WString(1, u'\0');
    return text;
  };
  WString value;
  switch (property) {
    case DevicePropertyDeviceDescription:
      value = ids->description;
      break;
    case DevicePropertyHardwareID:
      value = multi(ids->hardware_ids);
      break;
    case DevicePropertyCompatibleIDs:
      value = multi(ids->compatible_ids);
      break;
    case DevicePropertyDriverKeyName:
      value = ids->driver_key;
      break;
    case DevicePropertyLocationInformation:
      value = ids->location;
      break;
    case DevicePropertyEnumeratorName:
      // Example: the device id "ROOT\X" gives "ROOT". An id without a backslash is returned whole.
      value = ids->device_id.substr(0, ids->device_id.find(u'\\'));
      break;
    default:
      return STATUS_INVALID_PARAMETER_2;
  }
  // Example: the description "Disk" needs (4 + 1) * 2 = 10 bytes.
  ULONG needed = static_cast<ULONG>((value.size() + 1) * 2);
  *result_length = needed;
  // The needed size is already in result_length, so a caller can pass a null buffer to learn it
  // and then retry.
  if (length < needed || !buffer) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value.c_str(), needed);
  return STATUS_SUCCESS;
}

namespace vorn::kernel::pnp {

void RegisterDriver(WStringView id, DRIVER_OBJECT* driver) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // Devices that were already enumerated without a driver are not started here; Start must be
  // called for them.
  M().drivers.emplace_back(WString(id), driver);
}

void UnregisterDriver(DRIVER_OBJECT* driver) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  auto& d = M().drivers;
  d.erase(std::remove_if(d.begin(), d.end(), [&](auto& p) { return p.second == driver; }), d.end());
}

DevNode* AddRootDevice(DEVICE_OBJECT* pdo) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // This reference is the one the new node holds, released in DeleteNode.
  ObReferenceObject(pdo);
  Enumerate(nullptr, pdo);
  return static_cast<DevNode*>(internal::Record(pdo)->node);
}

void WaitIdle() {
  Manager& m = M();
  // Two rounds: a job may queue another (a removal after a relations query).
  for (int round = 0; round < 3; ++round) {
    std::unique_lock<std::mutex> lock(m.queue_lock);
    m.queue_cv.wait(lock, [&] { return m.queue.empty() && !m.busy; });
  }
}

DevNode* FindNode(DEVICE_OBJECT* pdo) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // Null when the PDO has no node.
  return static_cast<DevNode*>(internal::Record(pdo)->node);
}

DevNode* FindNodeById(WStringView id) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // Searches in creation order, the device id before the hardware ids of each node. Compatible ids
  // are not searched.
  for (DevNode* n : M().nodes) {
    if (EqualNoCase(n->info.device_id, id)) return n;
    for (auto& h : n->info.hardware_ids)
      if (EqualNoCase(h, id)) return n;
  }
  return nullptr;
}

DEVICE_OBJECT* Pdo(DevNode* node) { return node->pdo; }
DEVICE_OBJECT* Top(DevNode* node) { return IoGetAttachedDevice(node->pdo); }

std::vector<DevNode*> Children(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  return node->children;
}

static void PreOrder(DevNode* n, std::vector<DevNode*>* out) {
  out->push_back(n);
  for (DevNode* c : n->children) PreOrder(c, out);
}

std::vector<DevNode*> AllNodes() {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  std::vector<DevNode*> out;
  // Each tree is walked from a parentless node, parent before children.
  for (DevNode* n : M().nodes)
    if (!n->parent) PreOrder(n, &out);
  return out;
}

NodeInfo Info(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  return node->info;
}

NTSTATUS QueryStop(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  NTSTATUS s = SendPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
  // The state changes only when the driver accepts.
  if (NT_SUCCESS(s)) node->info.state = NodeState::kStopPending;
  return s;
}

NTSTATUS CancelStop(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  NTSTATUS s = SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
  // The node is set back to started whatever status the cancel returns.
  node->info.state = NodeState::kStarted;
  return s;
}

NTSTATUS Stop(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  NTSTATUS s = QueryStop(node);
  // After a refused query, CANCEL_STOP is still sent, and the query's status is returned.
  if (!NT_SUCCESS(s)) {
    CancelStop(node);
    return s;
  }
  s = SendPnp(node, IRP_MN_STOP_DEVICE, nullptr, nullptr);
  // The node is marked stopped whatever STOP returns.
  node->info.state = NodeState::kStopped;
  return s;
}

NTSTATUS Start(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // The stack is still attached after STOP, so only START is sent, without AddDevice.
  if (node->info.state == NodeState::kStopped) {
    NTSTATUS s = SendPnp(node, IRP_MN_START_DEVICE, nullptr, nullptr);
    node->info.state = NT_SUCCESS(s) ? NodeState::kStarted : NodeState::kFailed;
    if (NT_SUCCESS(s)) QueryRelations(node);
    return s;
  }
  // These states need the full path: driver match, AddDevice, then START.
  if (node->info.state == NodeState::kRemoved || node->info.state == NodeState::kFailed ||
      node->info.state == NodeState::kEnumerated)
    return StartNode(node);
  return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS QueryRemove(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  std::vector<DevNode*> order, asked;
  CollectSubtree(node, &order);
  // Children are asked first, so a child's veto stops the request before its parent is asked.
  for (DevNode* n : order) {
    if (n->info.state == NodeState::kRemoved) continue;
    // The owners of handles to the device hear of it first; a handle still open vetoes it.
    NTSTATUS s = vorn::kernel::device_change::QueryRemove(n->pdo)
                     ? SendPnp(n, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr)
                     : STATUS_DEVICE_BUSY;
    // The vetoing node is told the removal was cancelled. Every node already asked gets
    // CANCEL_REMOVE and its previous state back; nodes later in the order are never asked.
    if (!NT_SUCCESS(s)) {
      vorn::kernel::device_change::RemoveCancelled(n->pdo);
      for (DevNode* a : asked) {
        SendPnp(a, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
        a->info.state = a->previous;
        vorn::kernel::device_change::RemoveCancelled(a->pdo);
      }
      return s;
    }
    // Saved so CancelRemove, or a later veto, can restore this state.
    n->previous = n->info.state;
    n->info.state = NodeState::kRemovePending;
    asked.push_back(n);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CancelRemove(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  std::vector<DevNode*> order;
  CollectSubtree(node, &order);
  // Parents first: the reverse of the order in which the subtree was queried.
  std::reverse(order.begin(), order.end());
  NTSTATUS result = STATUS_SUCCESS;
  for (DevNode* n : order) {
    if (n->info.state != NodeState::kRemovePending) continue;
    NTSTATUS s = SendPnp(n, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
    // Returns the status for this node itself, or success if it was not pending removal.
    if (n == node) result = s;
    n->info.state = n->previous;
    vorn::kernel::device_change::RemoveCancelled(n->pdo);
  }
  return result;
}

NTSTATUS Remove(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  NTSTATUS s = QueryRemove(node);
  if (!NT_SUCCESS(s)) return s;
  // Nodes still reported stay in the tree as removed, and Start can bring them back.
  RemoveSubtree(node);
  return STATUS_SUCCESS;
}

void SurpriseRemove(DevNode* node) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // The node is marked unreported, so it is deleted once its removal finishes.
  Vanish(node);
}

NTSTATUS QueryCapabilities(DevNode* node, DEVICE_CAPABILITIES* out) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  return QueryCaps(node, out);
}

NTSTATUS Send(DevNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION*)>& prepare,
              ULONG_PTR* information) {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  return SendPnp(node, minor, prepare, information);
}

std::vector<std::string> Log() {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  // Returns a copy taken under the lock.
  return M().log;
}

void ClearLog() {
  std::lock_guard<std::recursive_mutex> guard(M().lock);
  M().log.clear();
}

}  // namespace vorn::kernel::pnp
