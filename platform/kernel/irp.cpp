/*
 * Models the IRP lifecycle for drivers under test and reports misuse through ReportViolation. Each
 * IRP is one zeroed pool block holding its header and then its stack locations. It also carries an
 * IrpTrack, which a global map keeps too, so InDriver can list the IRPs a driver still holds.
 * IofCallDriver moves the current location down one slot and marks the IRP as in a driver;
 * IofCompleteRequest walks back up, running completion routines, then finishes by kind. Built
 * device-control IRPs copy out and free themselves, managed ones call their owner, and allocated
 * ones must be stopped by a routine. MDL functions treat addresses as plain process memory, with a
 * pipe probing access.
 */
#include "platform/kernel/irp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/irp_internal.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/violations.h"

using vorn::kernel::ReportViolation;
using namespace vorn::kernel::internal;

namespace {

constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kMdlTag = PoolTag("Mdl ");
constexpr ULONG kBufferTag = PoolTag("IoBf");

// Its value is compared with CurrentThreadToken in IoCancelIrp to tell whether the current thread
// still holds it.
KSPIN_LOCK g_cancel_lock = 0;

struct Tracker {
  std::mutex lock;
  // The track of every live IRP; an entry leaves only in IoFreeIrp.
  std::map<IRP*, IrpTrack*> irps;
};
Tracker& T() {
  static Tracker* t = new Tracker;
  return *t;
}

void ResetStack(IRP* irp) {
  std::memset(irp->StackBase, 0, sizeof(IO_STACK_LOCATION) * irp->StackCount);
  // One past the top: with 3 locations CurrentLocation is 4 and the pointer is StackBase+3, so the
  // next location is slot index 2, which the first IofCallDriver makes current.
  irp->CurrentLocation = static_cast<CCHAR>(irp->StackCount + 1);
  irp->Tail.Overlay.CurrentStackLocation = irp->StackBase + irp->StackCount;
}

IRP* NewIrp(CCHAR stack_size, IrpKind kind) {
  // CCHAR is signed, so a negative count is caught here as well as zero.
  if (stack_size < 1) {
    ReportViolation("IRP allocated with %d stack locations", stack_size);
    return nullptr;
  }
  // The stack locations follow the header in the same block; StackBase points at them through irp
  // + 1.
  size_t size = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stack_size);
  auto* irp = static_cast<IRP*>(
      ExAllocatePoolWithTag(NonPagedPoolNx | POOL_ZERO_ALLOCATION, size, kIrpTag));
  if (!irp) return nullptr;
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(size);
  irp->StackCount = stack_size;
  irp->StackBase = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  ResetStack(irp);
  // The track is a separate heap object, deleted in IoFreeIrp.
  auto* track = new IrpTrack;
  track->kind = kind;
  irp->Internal = track;
  std::lock_guard<std::mutex> guard(T().lock);
  T().irps[irp] = track;
  return irp;
}

const char* StateName(IrpState s) {
  switch (s) {
    case IrpState::kIdle:
      return "not sent";
    case IrpState::kInDriver:
      return "in a driver";
    case IrpState::kRoutine:
      return "in a completion routine";
    case IrpState::kDone:
      return "completed";
  }
  return "?";
}

// The built device-control request has completed: hand the result to its issuer and free it.
void FinishBuiltIoctl(IRP* irp) {
  // Runs from IofCompleteRequest once the state is kDone. The status block is written before the
  // buffers go, and the event is read before IoFreeIrp and set after it, so a woken waiter never
  // finds the IRP still allocated.
  IrpTrack* t = Track(irp);
  if (t->copy_back && !NT_ERROR(irp->IoStatus.Status)) CopyBack(irp, t->output, t->output_length);
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (irp->AssociatedIrp.SystemBuffer)
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
  irp->AssociatedIrp.SystemBuffer = nullptr;
  if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
  irp->MdlAddress = nullptr;
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  if (event) KeSetEvent(event, 0, FALSE);
}

}  // namespace

namespace vorn::kernel::internal {

IRP* AllocateManagedIrp(CCHAR stack_size, void (*on_done)(IRP*, void*), void* context) {
  IRP* irp = NewIrp(stack_size, IrpKind::kManaged);
  if (irp) {
    // A managed IRP ends by calling on_done with context instead of being freed here.
    Track(irp)->on_done = on_done;
    Track(irp)->context = context;
  }
  return irp;
}

void CopyBack(IRP* irp, PVOID output, ULONG output_length) {
  ULONG_PTR n = irp->IoStatus.Information;
  // Information 100 with a 64-byte output reports a violation and copies only 64 bytes.
  if (n > output_length) {
    ReportViolation("device-control Information %lu exceeds the output length %u",
                    static_cast<unsigned long>(n), output_length);
    n = output_length;
  }
  if (n && output && irp->AssociatedIrp.SystemBuffer)
    std::memcpy(output, irp->AssociatedIrp.SystemBuffer, n);
}

}  // namespace vorn::kernel::internal

// The quota argument is ignored; completion of such an IRP must be stopped by a routine returning
// STATUS_MORE_PROCESSING_REQUIRED.
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) { return NewIrp(stack_size, IrpKind::kAllocated); }

void IoFreeIrp(PIRP irp) {
  if (!irp) return;
  IrpTrack* t = Track(irp);
  IrpState s = t->state.load();
  // An IRP still in a driver stays allocated and is only reported.
  if (s == IrpState::kInDriver) {
    ReportViolation("IRP %p freed while a driver holds it", static_cast<void*>(irp));
    return;  // leaked rather than freed under the driver's feet
  }
  {
    std::lock_guard<std::mutex> guard(T().lock);
    T().irps.erase(irp);
  }
  delete t;
  irp->Internal = nullptr;
  ExFreePoolWithTag(irp, kIrpTag);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  IrpTrack* t = Track(irp);
  if (t->state.load() == IrpState::kInDriver)
    ReportViolation("IRP %p reused while a driver holds it", static_cast<void*>(irp));
  irp->MdlAddress = nullptr;
  irp->Flags = 0;
  irp->AssociatedIrp.SystemBuffer = nullptr;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  irp->PendingReturned = FALSE;
  // Atomic stores, as IoCancelIrp reads these fields with atomics from any thread.
  __atomic_store_n(&irp->Cancel, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  irp->UserBuffer = nullptr;
  std::memset(&irp->Tail, 0, sizeof(irp->Tail));
  ResetStack(irp);
  t->state = IrpState::kIdle;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  // Copies everything before CompletionRoutine and then clears the completion fields, so a
  // forwarded IRP does not run the caller's routine a second time.
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
  // Set on the next location, the one the lower driver gets; the walk in IofCompleteRequest runs
  // it when it leaves that lower level.
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
  if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IofCallDriver(DEVICE_OBJECT* device, PIRP irp) {
  if (!device || !irp) {
    ReportViolation("IoCallDriver with a null %s", device ? "IRP" : "device");
    return STATUS_INVALID_PARAMETER;
  }
  IrpTrack* t = Track(irp);
  // Only reported; the IRP is still sent.
  if (t->state.load() == IrpState::kDone)
    ReportViolation("IRP %p sent again after it completed (reuse it first)",
                    static_cast<void*>(irp));
  // At 1 the last slot is already current; going on would move the pointer below StackBase.
  if (irp->CurrentLocation <= 1) {
    ReportViolation("IRP %p has no stack location left for device %p", static_cast<void*>(irp),
                    static_cast<void*>(device));
    return STATUS_INVALID_PARAMETER;
  }
  --irp->CurrentLocation;
  IO_STACK_LOCATION* stack = --irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = device;
  t->state = IrpState::kInDriver;
  // The dispatch routine comes from the major function of the newly current location, so the
  // device must have a DriverObject.
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  KIRQL irql = KeGetCurrentIrql();
  NTSTATUS status = dispatch(device, irp);
  // The dispatch routine must return at the IRQL it was entered at; a mismatch is reported and the
  // status still returned.
  if (KeGetCurrentIrql() != irql)
    ReportViolation("dispatch routine (major %u) returned at IRQL %d, entered at %d",
                    stack->MajorFunction, KeGetCurrentIrql(), irql);
  return status;
}

void IofCompleteRequest(PIRP irp, CCHAR) {
  IrpTrack* t = Track(irp);
  IrpState s = t->state.load();
  // Idle means never sent, done means already completed; either way nothing more runs.
  if (s == IrpState::kDone || s == IrpState::kIdle) {
    ReportViolation("IRP %p completed while %s (double completion)", static_cast<void*>(irp),
                    StateName(s));
    return;
  }
  // Taking the cancel routine out atomically also keeps a later IoCancelIrp from calling it.
  if (__atomic_exchange_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST))
    ReportViolation("IRP %p completed with its cancel routine still set", static_cast<void*>(irp));
  if (irp->IoStatus.Status == STATUS_PENDING)
    ReportViolation("IRP %p completed with STATUS_PENDING", static_cast<void*>(irp));
  t->state = IrpState::kInDriver;
  // Each pass pops one level until the location is past the top (StackCount+1).
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // PendingReturned tells the routine whether the level it is leaving returned pending.
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    UCHAR control = stack->Control;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
    NTSTATUS status = irp->IoStatus.Status;
    // Success runs routines set for success; errors and also statuses that are neither success nor
    // error (warnings such as STATUS_BUFFER_OVERFLOW) run those set for error; a set Cancel flag
    // runs those set for cancel.
    bool invoke =
        routine &&
        ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
         (NT_ERROR(status) && (control & SL_INVOKE_ON_ERROR)) ||
         (!NT_SUCCESS(status) && !NT_ERROR(status) && (control & SL_INVOKE_ON_ERROR)) ||
         (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The routine gets the device of the level now current, its owner; at the top no level is
      // left and it gets null.
      DEVICE_OBJECT* device = irp->CurrentLocation <= irp->StackCount
                                  ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                  : nullptr;
      t->state = IrpState::kRoutine;
      // The walk stops with the state left at kRoutine, so the owner may complete the IRP again,
      // reuse it or free it.
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;  // hands off
      IrpState expected = IrpState::kRoutine;
      // If the routine completed or reused the IRP itself, going on would process it twice, so the
      // walk stops.
      if (!t->state.compare_exchange_strong(expected, IrpState::kInDriver)) {
        ReportViolation("completion routine of IRP %p let completion go on after the IRP was %s",
                        static_cast<void*>(irp), StateName(expected));
        return;
      }
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // Without a routine, pending is passed up to the now-current level, as a routine would be
      // expected to do.
      IoMarkIrpPending(irp);
    }
  }
  t->state = IrpState::kDone;
  switch (t->kind) {
    case IrpKind::kAllocated:
      // Only reported; the IRP is neither freed nor handed on.
      ReportViolation(
          "IRP %p from IoAllocateIrp completed past its top location: its completion "
          "routine must return STATUS_MORE_PROCESSING_REQUIRED",
          static_cast<void*>(irp));
      break;
    case IrpKind::kBuiltIoctl:
      FinishBuiltIoctl(irp);
      break;
    case IrpKind::kManaged:
      // The owner's callback decides when the IRP is freed.
      t->on_done(irp, t->context);
      break;
  }
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, PVOID input,
                                   ULONG input_length, PVOID output, ULONG output_length,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK io_status) {
  if (!device) return nullptr;
  IRP* irp = NewIrp(device->StackSize, IrpKind::kBuiltIoctl);
  if (!irp) return nullptr;
  IrpTrack* t = Track(irp);
  irp->UserIosb = io_status;
  irp->UserEvent = event;
  // KernelMode, unlike the requests in io.cpp, which are sent as UserMode.
  irp->RequestorMode = KernelMode;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = input_length;
  next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
  ULONG method = IoControlMethod(code);
  if (method == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = input;
    irp->UserBuffer = output;
    return irp;
  }
  // Buffered with input 16 and output 64 gets a 64-byte system buffer; the direct methods size it
  // by the input alone, as their output goes through an MDL.
  ULONG system_length =
      method == METHOD_BUFFERED ? std::max(input_length, output_length) : input_length;
  if (system_length) {
    irp->AssociatedIrp.SystemBuffer =
        ExAllocatePoolWithTag(NonPagedPoolNx | POOL_ZERO_ALLOCATION, system_length, kBufferTag);
    if (!irp->AssociatedIrp.SystemBuffer) {
      IoFreeIrp(irp);
      return nullptr;
    }
    if (input && input_length) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, input_length);
  }
  if (method == METHOD_BUFFERED) {
    t->output = output;
    t->output_length = output_length;
    // Copy-back is skipped when there is no output buffer or its length is 0.
    t->copy_back = output && output_length;
  } else if (output && output_length) {
    // Passed no IRP, so the MDL is attached here; a failure frees the system buffer and the IRP.
    irp->MdlAddress = IoAllocateMdl(output, output_length, FALSE, FALSE, nullptr);
    if (!irp->MdlAddress) {
      if (irp->AssociatedIrp.SystemBuffer)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
      IoFreeIrp(irp);
      return nullptr;
    }
  }
  irp->UserBuffer = output;
  return irp;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  // Returns the routine that was set before, or null.
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is taken, so a driver that installs a routine afterwards and
  // then checks Cancel sees it.
  __atomic_store_n(&irp->Cancel, 1, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = __atomic_exchange_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  // With no routine the flag stays set and nothing else happens.
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine receives the IRQL from the acquisition and is expected to release the cancel lock
  // with it.
  irp->CancelIrql = irql;
  DEVICE_OBJECT* device = irp->CurrentLocation <= irp->StackCount
                              ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                              : nullptr;
  routine(device, irp);
  // The lock still holding this thread's token after the routine returns means it was not
  // released.
  if (__atomic_load_n(&g_cancel_lock, __ATOMIC_SEQ_CST) == vorn::kernel::CurrentThreadToken()) {
    ReportViolation("cancel routine returned holding the cancel spin lock");
    IoReleaseCancelSpinLock(irql);
  }
  return TRUE;
}

PMDL IoAllocateMdl(PVOID address, ULONG length, BOOLEAN, BOOLEAN, IRP* irp) {
  auto* mdl = static_cast<MDL*>(
      ExAllocatePoolWithTag(NonPagedPoolNx | POOL_ZERO_ALLOCATION, sizeof(MDL), kMdlTag));
  if (!mdl) return nullptr;
  mdl->Size = sizeof(MDL);
  mdl->StartVa = address;
  mdl->ByteCount = length;
  // Attached only when the IRP has no MDL yet.
  if (irp && !irp->MdlAddress) irp->MdlAddress = mdl;
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  // Freeing with the pages locked is reported, but the MDL is still freed.
  if (mdl && (mdl->MdlFlags & MDL_PAGES_LOCKED))
    ReportViolation("MDL %p freed with its pages locked (no MmUnlockPages)",
                    static_cast<void*>(mdl));
  ExFreePoolWithTag(mdl, kMdlTag);
}

namespace {

// One pipe per probe, so concurrent probes never read each other's bytes.
class ProbePipe {
 public:
  ProbePipe() {
    // On failure both ends are -1, which ok() reports.
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ProbePipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  ProbePipe(const ProbePipe&) = delete;
  ProbePipe& operator=(const ProbePipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }

  // The byte at |at| goes into the pipe: false when the kernel cannot read it.
  bool Readable(const char* at) {
    ssize_t n;
    do {
      // The kernel copies from |at|; an unreadable address makes write fail with EFAULT instead of
      // raising a signal.
      n = write(fds_[1], at, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
  }
  // The byte just taken from |at| goes back there: false when the kernel cannot write it
  // (the byte then stays in the pipe, which the probe drops).
  bool Writable(char* at) {
    ssize_t n;
    do {
      // The kernel copies into |at|, so a write fault likewise comes back as a failed read.
      n = read(fds_[0], at, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
  }
  // Empties the pipe after a read-only check.
  void Drop() {
    char byte;
    ssize_t n;
    do {
      n = read(fds_[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
  }

 private:
  int fds_[2];
};

}  // namespace

NTSTATUS MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    ReportViolation("MmProbeAndLockPages on MDL %p whose pages are already locked",
                    static_cast<void*>(mdl));
    return STATUS_ACCESS_VIOLATION;
  }
  // Any operation other than IoReadAccess counts as a write.
  const bool write = operation != IoReadAccess;
  if (mdl->ByteCount) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset;
    // The last byte of the buffer; a sum that wraps around makes last smaller than start.
    const uintptr_t last = start + (mdl->ByteCount - 1);
    if (!mdl->StartVa || last < start) return STATUS_ACCESS_VIOLATION;
    ProbePipe pipe;
    if (!pipe.ok()) return STATUS_INSUFFICIENT_RESOURCES;
    // The first byte of the buffer, then the first byte of each page boundary it crosses.
    for (uintptr_t at = start;;) {
      char* byte = reinterpret_cast<char*>(at);
      if (!pipe.Readable(byte)) return STATUS_ACCESS_VIOLATION;
      if (!write) {
        pipe.Drop();
      } else if (!pipe.Writable(byte)) {
        return STATUS_ACCESS_VIOLATION;
      }
      const uintptr_t next = (at & ~(page - 1)) + page;
      // next is 0 when the boundary wraps past the top of the address space.
      if (next == 0 || next > last) break;
      at = next;
    }
  }
  // A zero-length MDL is marked locked without any probe.
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  if (write) mdl->MdlFlags |= MDL_WRITE_OPERATION;
  return STATUS_SUCCESS;
}

void MmUnlockPages(PMDL mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    ReportViolation("MmUnlockPages on MDL %p whose pages are not locked", static_cast<void*>(mdl));
    return;
  }
  // Unlocking also ends any mapping, so MappedSystemVa is cleared.
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
  mdl->MappedSystemVa = nullptr;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  // The system address is the buffer address itself.
  mdl->MappedSystemVa = mdl->StartVa;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
  if (!mdl) return nullptr;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  // No copy or remapping: the mapping is the buffer address.
  mdl->MappedSystemVa = mdl->StartVa;
  return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID, PMDL mdl) { mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA; }

// Every address other than null counts as valid.
BOOLEAN MmIsAddressValid(PVOID address) { return address != nullptr; }

namespace vorn::kernel::irp {

std::vector<Info> InDriver() {
  std::vector<Info> out;
  // The tracker lock is held while the stack locations are read.
  std::lock_guard<std::mutex> guard(T().lock);
  for (auto& [irp, track] : T().irps) {
    if (track->state.load() != IrpState::kInDriver) continue;
    IO_STACK_LOCATION* s =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp) : nullptr;
    out.push_back(Info{irp, s ? s->MajorFunction : UCHAR{0}, s ? s->MinorFunction : UCHAR{0},
                       s ? s->DeviceObject : nullptr});
  }
  return out;
}

size_t CheckNoneInDriver() {
  auto held = InDriver();
  for (const Info& i : held)
    ReportViolation("IRP %p (major %u minor %u) never completed by device %p",
                    static_cast<void*>(i.irp), i.major, i.minor, static_cast<void*>(i.device));
  // Returns how many IRPs were reported.
  return held.size();
}

}  // namespace vorn::kernel::irp
