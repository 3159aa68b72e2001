/*
 * Runs timers and deferred procedure calls on two detached threads that start on the first
 * KeSetTimerEx or KeInsertQueueDpc. A timer lives in an address-tiebroken set ordered by due time
 * and guarded by the dispatcher lock. The timer thread sleeps until the earliest timer is due,
 * signals it, reschedules it if it is periodic, and queues its DPC. DPCs sit in a FIFO with a
 * parallel deque of sequence numbers under their own lock; the DPC thread runs each one unlocked
 * at DISPATCH_LEVEL and records its sequence so KeFlushQueuedDpcs can tell when everything queued
 * earlier is finished. Freeing a block still holding a set timer or a queued DPC takes it off
 * these lists first.
 */
#include "platform/kernel/timer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/violations.h"
#include "platform/nt/clock.h"
#include "platform/nt/scheduling.h"

using vorn::kernel::ReportViolation;
namespace internal = vorn::kernel::internal;

namespace {

// Set only on the DPC thread. KeFlushQueuedDpcs refuses to run there, because it would wait for
// the very thread that has to finish the work.
thread_local bool t_dpc_thread = false;

// queue and sequences are parallel deques: the entry at index i of sequences is the number given
// to the DPC at index i of queue. Every erase must remove the same index from both.
struct DpcQueue {
  std::mutex lock;
  std::condition_variable cv;       // work for the DPC thread
  std::condition_variable done_cv;  // a DPC finished
  std::deque<KDPC*> queue;
  uint64_t queued = 0;  // sequence of the last DPC queued
  uint64_t done = 0;    // sequence of the last DPC run (in queue order)
  std::deque<uint64_t> sequences;
  bool running = false;
  bool started = false;
};

// The queue is allocated and never destroyed, so the detached DPC thread can still use it after
// static destructors have run.
DpcQueue& Q() {
  static DpcQueue* q = new DpcQueue;
  return *q;
}

void DpcThread() {
  vorn::nt::RequestPromptWakeups();
  t_dpc_thread = true;
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  for (;;) {
    q.cv.wait(lock, [&] { return !q.queue.empty(); });
    KDPC* dpc = q.queue.front();
    q.queue.pop_front();
    uint64_t seq = q.sequences.front();
    q.sequences.pop_front();
    // Inserted is cleared before the routine runs, so the routine or another thread can queue the
    // same DPC again while it runs. It also means KeRemoveQueueDpc returns FALSE for a DPC that is
    // already running.
    dpc->Inserted = 0;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    // The fields are copied while the lock is still held, because KeInitializeDpc or
    // KeInsertQueueDpc may rewrite them once it is released.
    PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    q.running = true;
    // The routine runs without q.lock held, so it can call KeInsertQueueDpc without deadlocking.
    lock.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    routine(dpc, context, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      ReportViolation("DPC routine returned at IRQL %d", KeGetCurrentIrql());
    // Lowering always goes to PASSIVE_LEVEL, so a routine that left a different IRQL does not
    // carry it into the next DPC.
    KeLowerIrql(PASSIVE_LEVEL);
    lock.lock();
    q.running = false;
    // DPCs run in queue order, so recording seq means every number up to seq has either run or
    // been taken off the queue.
    q.done = seq;
    q.done_cv.notify_all();
  }
}

// Timers are kept in due order, guarded by the dispatcher lock.
struct TimerOrder {
  // The address breaks ties, so two timers with the same DueTime both fit in the set. Because
  // DueTime is part of the key, a timer must be erased before its DueTime changes.
  bool operator()(const KTIMER* a, const KTIMER* b) const {
    return a->DueTime != b->DueTime ? a->DueTime < b->DueTime : a < b;
  }
};
struct Timers {
  std::condition_variable cv;
  std::set<KTIMER*, TimerOrder> set;
  bool started = false;
};
Timers& T() {
  static Timers* t = new Timers;
  return *t;
}

void TimerThread() {
  vorn::nt::RequestPromptWakeups();
  Timers& t = T();
  std::unique_lock<std::mutex> lock(internal::DispatcherLock());
  for (;;) {
    if (t.set.empty()) {
      // KeSetTimerEx notifies cv after inserting, and the loop then reads the new earliest timer.
      t.cv.wait(lock);
      continue;
    }
    KTIMER* first = *t.set.begin();
    int64_t now = vorn::clock::NowNs();
    if (first->DueTime > now) {
      // RealDeadline turns the clock-time gap into a real-time deadline. A newly set earlier timer
      // notifies cv, so the loop re-reads the front instead of oversleeping.
      t.cv.wait_until(lock,
                      vorn::clock::RealDeadline(std::chrono::nanoseconds(first->DueTime - now)));
      continue;
    }
    // The timer is erased before DueTime is changed, because a changed key would corrupt the set's
    // order.
    t.set.erase(t.set.begin());
    first->Header.SignalState = 1;
    KDPC* dpc = first->Dpc;
    if (first->Period > 0) {
      // A period lasts what the clock makes of it in real time (a 1 ms period stays a real
      // millisecond on a fast clock), so the next expiry is that far away in clock time.
      // Missed periods are skipped rather than run back to back.
      auto period = std::chrono::milliseconds(first->Period);
      // span is never shorter than the period in clock nanoseconds. Example: for a 1 ms period, if
      // RealDuration returns 1,000,000 ns and Speed() returns 4, span is 4,000,000.
      int64_t span = std::max<int64_t>(
          std::chrono::nanoseconds(period).count(),
          static_cast<int64_t>(static_cast<double>(vorn::clock::RealDuration(period).count()) *
                               vorn::clock::Speed()));
      first->DueTime += span;
      // Example: DueTime 10 ms, span 1 ms, now 13.5 ms. The new DueTime of 11 ms is not after now,
      // so it becomes 14.5 ms and the missed expiries are dropped.
      if (first->DueTime <= now) first->DueTime = now + span;
      t.set.insert(first);
    } else {
      // A one-shot timer counts as no longer set, so a later KeSetTimerEx or KeCancelTimer returns
      // FALSE for it.
      first->Inserted = 0;
    }
    // This runs under the dispatcher lock, so the lock order is dispatcher then DPC. If the DPC is
    // still queued from the last expiry, the insert returns FALSE and it is not queued twice.
    if (dpc) KeInsertQueueDpc(dpc, nullptr, nullptr);  // takes only the DPC lock
    internal::WakeList waiters;
    // Waiters are collected under the dispatcher lock but woken only after it is released.
    internal::CollectWaiters(&first->Header, &waiters);
    // Let other threads at the dispatcher lock between expiries, even when timers are due
    // back to back on a slow (sanitized) build.
    lock.unlock();
    internal::Wake(waiters);
    std::this_thread::yield();
    lock.lock();
  }
}

void EnsureThreads() {
  static std::once_flag once;
  // call_once makes concurrent first callers start exactly one DPC thread and one timer thread.
  std::call_once(once, [] {
    std::thread(DpcThread).detach();
    std::thread(TimerThread).detach();
  });
}

// Turns a LARGE_INTEGER due time into an absolute clock-time DueTime by adding the converted span
// to NowNs.
int64_t DueToNs(LARGE_INTEGER due) {
  int64_t ns = 0;
  internal::TimeoutToDuration(&due, &ns);
  return vorn::clock::NowNs() + ns;
}

}  // namespace

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  {
    // Initialising a queued DPC would let it be queued a second time: it is taken off first.
    DpcQueue& q = Q();
    std::lock_guard<std::mutex> guard(q.lock);
    auto it = std::find(q.queue.begin(), q.queue.end(), dpc);
    if (it != q.queue.end()) {
      ReportViolation("DPC %p initialised while queued", static_cast<void*>(dpc));
      // The index comes from it before queue.erase invalidates it, which is why sequences is
      // erased first. This keeps the two deques aligned.
      q.sequences.erase(q.sequences.begin() + (it - q.queue.begin()));
      q.queue.erase(it);
      // Taking the DPC off the queue may satisfy a waiting KeFlushQueuedDpcs.
      q.done_cv.notify_all();
    }
  }
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->Inserted = 0;
  InitializeListHead(&dpc->DpcListEntry);
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID argument1, PVOID argument2) {
  EnsureThreads();
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> guard(q.lock);
  // An already queued DPC keeps its first arguments and its place in the queue.
  if (dpc->Inserted) return FALSE;
  dpc->Inserted = 1;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  q.queue.push_back(dpc);
  // Sequence numbers start at 1, while done starts at 0, so an unused queue already counts as
  // flushed.
  q.sequences.push_back(++q.queued);
  q.cv.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) {
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> guard(q.lock);
  if (!dpc->Inserted) return FALSE;
  for (size_t i = 0; i < q.queue.size(); ++i) {
    if (q.queue[i] == dpc) {
      q.queue.erase(q.queue.begin() + static_cast<long>(i));
      q.sequences.erase(q.sequences.begin() + static_cast<long>(i));
      break;
    }
  }
  dpc->Inserted = 0;
  // A flush waiting on this DPC may now be able to return.
  q.done_cv.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || t_dpc_thread) {
    ReportViolation("KeFlushQueuedDpcs at IRQL %d%s", KeGetCurrentIrql(),
                    t_dpc_thread ? " on the DPC thread" : "");
    return;
  }
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  // Only DPCs queued before this point are waited for. Example: queued is 5, done is 3, DPC 4 is
  // running and 5 was removed. Once 4 finishes, done is 4 and sequences is empty, so the wait
  // ends.
  uint64_t target = q.queued;
  q.done_cv.wait(lock, [&] {
    if (q.done >= target) return true;
    // Everything up to |target| that was not run was taken off the queue.
    return !q.running && (q.sequences.empty() || q.sequences.front() > target);
  });
}

void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type) {
  std::lock_guard<std::mutex> guard(internal::DispatcherLock());
  // Initialising a set timer would change its due time inside the ordered set: it is taken
  // out first (found by address, as its fields may be anything).
  auto& set = T().set;
  // The search is a linear scan by pointer, because set.find would compare DueTime fields that may
  // be garbage.
  auto it = std::find(set.begin(), set.end(), timer);
  if (it != set.end()) {
    ReportViolation("timer %p initialised while set", static_cast<void*>(timer));
    set.erase(it);
  }
  timer->Header.Type =
      type == NotificationTimer ? kObjectNotificationTimer : kObjectSynchronizationTimer;
  timer->Header.SignalState = 0;
  InitializeListHead(&timer->Header.WaitListHead);
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Inserted = 0;
  timer->Dpc = nullptr;
}

void KeInitializeTimer(KTIMER* timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER due, LONG period_ms, KDPC* dpc) {
  EnsureThreads();
  Timers& t = T();
  std::lock_guard<std::mutex> guard(internal::DispatcherLock());
  BOOLEAN was_set = timer->Inserted;
  // The timer is erased before DueTime changes, because the set is ordered by it.
  if (was_set) t.set.erase(timer);
  timer->DueTime = DueToNs(due);
  // A negative period is treated as one-shot.
  timer->Period = period_ms < 0 ? 0 : period_ms;
  timer->Dpc = dpc;
  // Resetting the signal state makes waiters block again until the new expiry.
  timer->Header.SignalState = 0;
  timer->Inserted = 1;
  t.set.insert(timer);
  t.cv.notify_all();
  return was_set;
}

BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER due, KDPC* dpc) {
  return KeSetTimerEx(timer, due, 0, dpc);
}

BOOLEAN KeCancelTimer(KTIMER* timer) {
  Timers& t = T();
  std::lock_guard<std::mutex> guard(internal::DispatcherLock());
  BOOLEAN was_set = timer->Inserted;
  // Cancelling leaves SignalState as it was, so a timer that already expired stays signalled.
  if (was_set) t.set.erase(timer);
  timer->Inserted = 0;
  return was_set;
}

BOOLEAN KeReadStateTimer(KTIMER* timer) {
  std::lock_guard<std::mutex> guard(internal::DispatcherLock());
  return timer->Header.SignalState > 0;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
  if (KeGetCurrentIrql() > APC_LEVEL) {
    ReportViolation("KeDelayExecutionThread at IRQL %d", KeGetCurrentIrql());
    // Above APC_LEVEL the call is reported and returns at once without sleeping.
    return STATUS_SUCCESS;
  }
  int64_t ns = 0;
  if (!internal::TimeoutToDuration(interval, &ns)) return STATUS_INVALID_PARAMETER;
  vorn::clock::SleepFor(std::chrono::nanoseconds(ns));
  return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
  if (frequency) frequency->QuadPart = vorn::clock::kPerformanceFrequency;
  LARGE_INTEGER v;
  v.QuadPart = vorn::clock::PerformanceCounter();
  return v;
}

void KeQuerySystemTime(LARGE_INTEGER* time) {
  // Clock nanoseconds are converted to 100 ns units and offset by kSystemTimeBase.
  time->QuadPart = internal::kSystemTimeBase + vorn::clock::NowNs() / 100;
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(vorn::clock::NowNs() / 100); }

namespace {
std::atomic<int> g_resolution_requests{0};
}  // namespace

ULONG ExSetTimerResolution(ULONG desired, BOOLEAN set) {
  if (set) {
    g_resolution_requests.fetch_add(1);
  } else if (g_resolution_requests.fetch_sub(1) <= 0) {
    g_resolution_requests.fetch_add(1);
    vorn::kernel::ReportViolation("timer resolution released with no request outstanding");
  }
  return desired == 0 || !set ? 156250 : desired;
}

namespace vorn::kernel::internal {
void CheckNoTimerOrDpcIn(const void* block, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(block);
  auto inside = [&](const void* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    // The check subtracts rather than comparing against begin + size, which could overflow.
    // Example: begin 0x1000, size 0x40: 0x1040 gives 0x40, not less than 0x40, so it is outside.
    return at >= begin && at - begin < size;
  };
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    for (auto it = T().set.begin(); it != T().set.end();) {
      KTIMER* timer = *it;
      if (!inside(timer)) {
        ++it;
        continue;
      }
      ReportViolation("timer %p freed while set", static_cast<void*>(timer));
      timer->Inserted = 0;
      // erase returns the next element, so the iterator is not advanced here.
      it = T().set.erase(it);
    }
  }
  // The DPC lock is taken only after the dispatcher lock is released; the two are never held
  // together here.
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> guard(q.lock);
  for (size_t i = 0; i < q.queue.size();) {
    KDPC* dpc = q.queue[i];
    if (!inside(dpc)) {
      ++i;
      continue;
    }
    ReportViolation("DPC %p freed while queued", static_cast<void*>(dpc));
    dpc->Inserted = 0;
    // i stays the same after an erase, because the next DPC has moved into slot i.
    q.queue.erase(q.queue.begin() + static_cast<long>(i));
    q.sequences.erase(q.sequences.begin() + static_cast<long>(i));
    q.done_cv.notify_all();
  }
}
}  // namespace vorn::kernel::internal

namespace vorn::kernel {
bool OnDpcThread() { return t_dpc_thread; }
int TimerResolutionRequests() { return g_resolution_requests.load(); }
}  // namespace vorn::kernel
