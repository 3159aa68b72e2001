/*
 * Gives each thread its own IRQL variable and keeps every dispatcher object's state in its header,
 * guarded by one process-wide mutex. A waiter checks its objects under that mutex; if none
 * satisfies it, it adds one entry per object to the waiting list and sleeps on its own Waiter.
 * Signallers change SignalState under the mutex, collect the matching waiters and wake them after
 * unlocking, and each woken thread checks again. Satisfying a wait takes what the object type
 * gives up, and spin locks are atomic words holding their owner's thread token.
 */
#include "platform/kernel/sync.h"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/violations.h"
#include "platform/nt/clock.h"

namespace {

// Each thread starts at PASSIVE_LEVEL.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Only its address is used: it differs between live threads and is never null, which makes it a
// thread token.
thread_local char t_token_anchor;

using vorn::kernel::internal::Waiter;

struct Dispatcher {
  std::mutex lock;
  // The waiting threads, one entry per object each waits for (under |lock|). A process has a
  // few dozen threads at most, so a signal scans the list.
  std::vector<std::pair<const DISPATCHER_HEADER*, std::shared_ptr<Waiter>>> waiting;
};
// Never deleted, so waits and signals keep working while statics are being destroyed.
Dispatcher& D() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// Takes what a satisfied wait takes from the object (dispatcher lock held).
void Satisfy(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case kObjectSynchronizationEvent:
    case kObjectSynchronizationTimer:
      h->SignalState = 0;
      break;
    case kObjectMutant: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      m->Header.SignalState = 0;
      m->OwnerThread = vorn::kernel::CurrentThreadToken();
      ++m->Recursion;
      break;
    }
    default:
      break;
  }
}

}  // namespace

namespace vorn::kernel {
uint64_t CurrentThreadToken() { return reinterpret_cast<uint64_t>(&t_token_anchor); }
}  // namespace vorn::kernel

namespace vorn::kernel::internal {

std::mutex& DispatcherLock() { return D().lock; }

// Caller holds the dispatcher lock. A thread waiting on several objects is collected once for each
// of its entries that names this object.
void CollectWaiters(const DISPATCHER_HEADER* object, WakeList* out) {
  for (const auto& [waited, waiter] : D().waiting)
    if (waited == object) out->push_back(waiter);
}

// The owner sees its mutex as signalled even at state 0; that is what allows recursive
// acquisition.
bool IsSignalled(DISPATCHER_HEADER* h) {
  if (h->Type == kObjectMutant) {
    auto* m = reinterpret_cast<KMUTEX*>(h);
    return m->Header.SignalState > 0 || m->OwnerThread == CurrentThreadToken();
  }
  return h->SignalState > 0;
}

// Sets the state to 1 rather than adding to it, and wakes only after the lock is released.
void SignalObject(DISPATCHER_HEADER* h) {
  WakeList waiters;
  {
    std::lock_guard<std::mutex> guard(D().lock);
    h->SignalState = 1;
    CollectWaiters(h, &waiters);
  }
  Wake(waiters);
}

// False means no limit. -10,000,000 gives 1e9 ns (one second); zero, or an absolute time already
// past, gives 0, a poll. The current system time is derived in 100 ns units.
bool TimeoutToDuration(const LARGE_INTEGER* timeout, int64_t* ns) {
  if (!timeout) return false;
  int64_t q = timeout->QuadPart;
  if (q <= 0) {
    *ns = -q * 100;
  } else {
    int64_t now = kSystemTimeBase + clock::NowNs() / 100;
    *ns = q > now ? (q - now) * 100 : 0;
  }
  return true;
}

}  // namespace vorn::kernel::internal

using vorn::kernel::ReportViolation;
namespace internal = vorn::kernel::internal;

KIRQL KeGetCurrentIrql() { return t_irql; }

// After a report the lower level is still applied.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
  if (new_irql < t_irql)
    ReportViolation("KeRaiseIrql to %d below the current IRQL %d", new_irql, t_irql);
  *old_irql = t_irql;
  t_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
  if (new_irql > t_irql)
    ReportViolation("KeLowerIrql to %d above the current IRQL %d", new_irql, t_irql);
  t_irql = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

// Compare-exchange from 0 to the caller's token. Finding its own token means a second acquisition,
// which is reported and then returns as if the lock were taken. The thread yields after 64 failed
// tries.
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  if (t_irql < DISPATCH_LEVEL) ReportViolation("KeAcquireSpinLockAtDpcLevel at IRQL %d", t_irql);
  ULONG_PTR me = vorn::kernel::CurrentThreadToken();
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    if (expected == me) {
      ReportViolation("spin lock %p acquired twice by one thread", static_cast<void*>(lock));
      return;
    }
    if (spins > 64) std::this_thread::yield();
  }
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
  // A lock held below DISPATCH_LEVEL let its holder be preempted or wait while holding it.
  if (t_irql < DISPATCH_LEVEL)
    ReportViolation("spin lock %p released at IRQL %d", static_cast<void*>(lock), t_irql);
  ULONG_PTR me = vorn::kernel::CurrentThreadToken();
  ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (owner != me) {
    ReportViolation("spin lock %p released by a thread that does not hold it",
                    static_cast<void*>(lock));
    return;
  }
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// IRQL is raised before spinning and restored only after the word is cleared, the reverse order.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
  KeRaiseIrql(DISPATCH_LEVEL, old_irql);
  KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql) {
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(new_irql);
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> guard(D().lock);
  event->Header.Type =
      type == NotificationEvent ? kObjectNotificationEvent : kObjectSynchronizationEvent;
  event->Header.SignalState = state ? 1 : 0;
  InitializeListHead(&event->Header.WaitListHead);
}

// Every waiter is woken; for a synchronization event the first to recheck takes the signal and the
// others sleep again.
LONG KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
  LONG previous;
  internal::WakeList waiters;
  {
    std::lock_guard<std::mutex> guard(D().lock);
    previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    internal::CollectWaiters(&event->Header, &waiters);
  }
  internal::Wake(waiters);
  return previous;
}

// Only clears the state; no waiter is woken.
LONG KeResetEvent(KEVENT* event) {
  std::lock_guard<std::mutex> guard(D().lock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> guard(D().lock);
  return event->Header.SignalState;
}

void KeInitializeMutex(KMUTEX* mutex, ULONG) {
  std::lock_guard<std::mutex> guard(D().lock);
  mutex->Header.Type = kObjectMutant;
  mutex->Header.SignalState = 1;
  InitializeListHead(&mutex->Header.WaitListHead);
  mutex->OwnerThread = 0;
  mutex->Recursion = 0;
}

// A nested release only decrements Recursion; the mutex becomes free and waiters wake only when
// the count reaches 0.
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN) {
  LONG previous;
  internal::WakeList waiters;
  {
    std::lock_guard<std::mutex> guard(D().lock);
    previous = mutex->Header.SignalState;
    if (mutex->OwnerThread != vorn::kernel::CurrentThreadToken() || mutex->Recursion <= 0) {
      ReportViolation("mutex %p released by a thread that does not own it",
                      static_cast<void*>(mutex));
      return previous;
    }
    if (--mutex->Recursion == 0) {
      mutex->OwnerThread = 0;
      mutex->Header.SignalState = 1;
      internal::CollectWaiters(&mutex->Header, &waiters);
    }
  }
  internal::Wake(waiters);
  return previous;
}

LONG KeReadStateMutex(KMUTEX* mutex) {
  std::lock_guard<std::mutex> guard(D().lock);
  return mutex->Header.SignalState;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout, KWAIT_BLOCK*) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
    ReportViolation("wait on %u objects", count);
    return STATUS_INVALID_PARAMETER;
  }
  int64_t ns = 0;
  bool limited = internal::TimeoutToDuration(timeout, &ns);
  // A non-zero or unlimited wait at DISPATCH_LEVEL is reported and becomes a single poll.
  if (t_irql >= DISPATCH_LEVEL && (!limited || ns != 0)) {
    ReportViolation("wait with a time-out at IRQL %d", t_irql);
    limited = true;
    ns = 0;  // poll instead of blocking at raised IRQL
  }
  auto headers = reinterpret_cast<DISPATCHER_HEADER**>(objects);
  auto check = [&]() -> int {  // index of the satisfying object, count for WaitAll, -1
    if (type == WaitAny) {
      for (ULONG i = 0; i < count; ++i)
        if (internal::IsSignalled(headers[i])) return static_cast<int>(i);
      return -1;
    }
    for (ULONG i = 0; i < count; ++i)
      if (!internal::IsSignalled(headers[i])) return -1;
    return static_cast<int>(count);
  };
  // One per wait: kept per thread it would end with the thread's storage, which the sanitizer
  // cannot follow when another thread frees that storage.
  // A poll never sleeps and needs none.
  const auto me = limited && ns == 0 ? nullptr : std::make_shared<Waiter>();
  const auto deadline =
      limited ? vorn::clock::RealDeadline(std::chrono::nanoseconds(ns)) : vorn::clock::RealTime{};
  std::unique_lock<std::mutex> lock(D().lock);
  int hit;
  bool entered = false;
  for (;;) {
    hit = check();
    const bool timed_out =
        hit < 0 && limited && (ns == 0 || std::chrono::steady_clock::now() >= deadline);
    if (hit >= 0 || timed_out) {
      // Entries are found by their waiter pointer, which removes all of this wait's entries at
      // once.
      if (entered) std::erase_if(D().waiting, [&](const auto& e) { return e.second == me; });
      if (timed_out) return STATUS_TIMEOUT;
      break;
    }
    if (!entered) {
      // Registered once and kept across wake-ups. Because checks and signals both run under the
      // lock, a signal between two sleeps is never lost.
      for (ULONG i = 0; i < count; ++i) D().waiting.emplace_back(headers[i], me);
      entered = true;
    }
    me->Sleep(lock, limited ? &deadline : nullptr);
  }
  // Only the lowest-index signalled object is satisfied: with objects 0 and 2 signalled the result
  // is STATUS_WAIT_0 and object 2 is untouched.
  if (type == WaitAny) {
    Satisfy(headers[hit]);
    return STATUS_WAIT_0 + hit;
  }
  // WaitAll takes every object at once under the lock, so no other thread can take one of them
  // between the check and the satisfying.
  for (ULONG i = 0; i < count; ++i) Satisfy(headers[i]);
  return STATUS_WAIT_0;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER* timeout) {
  PVOID objects[1] = {object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}
