/*
 * Tests the emulated kernel services for events, multi-object waits, mutexes, spin locks and IRQL,
 * timers and DPCs, system threads, the performance counter and tagged pool. Misuse is run inside
 * the fixture's ExpectViolations, which returns the recorded messages so each test can count and
 * inspect them. Time-outs come from Relative, and elapsed time is measured with vorn::clock.
 * Several tests freeze that clock with HoldAt so timers cannot expire. They also queue a HoldDpc
 * first, which stalls the DPC thread so later DPCs stay queued until the test releases it.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/timer.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace {

using vorn::kernel::testing::KernelTest;

// A negative value means a relative time in 100 ns units, so 2000 ms becomes -20,000,000.
LARGE_INTEGER Relative(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

class SyncTest : public KernelTest {};

TEST_F(SyncTest, EventsSignalAndResetByType) {
  KEVENT notification, synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
  // A zero time-out polls the object without blocking.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero),
            STATUS_TIMEOUT);
  KeSetEvent(&notification, 0, FALSE);
  // A notification event stays set for every waiter; a synchronization event lets one through.
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero),
            STATUS_SUCCESS);
  // The one satisfied wait reset the synchronization event, so the next poll times out and the
  // event reads 0.
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
}

TEST_F(SyncTest, WaitAnyReportsTheIndexAndTimesOutOnTheClock) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  PVOID both[2] = {&a, &b};
  int64_t start = vorn::clock::NowNs();
  LARGE_INTEGER two_seconds = Relative(2000);
  // Neither event is set, and the 2 s time-out must pass in full on the clock before TIMEOUT is
  // returned.
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &two_seconds,
                                     nullptr),
            STATUS_TIMEOUT);
  EXPECT_GE(vorn::clock::NowNs() - start, 2'000'000'000);
  // Whether the setter runs before or during the wait, the wait reports index 1 and consumes b's
  // signal.
  std::thread setter([&] { KeSetEvent(&b, 0, FALSE); });
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
      STATUS_WAIT_0 + 1);
  setter.join();
  // b was reset by the wait it satisfied, so setting a alone cannot satisfy WaitAll.
  KeSetEvent(&a, 0, FALSE);
  LARGE_INTEGER zero{};
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_TIMEOUT);
}

TEST_F(SyncTest, MutexIsRecursiveAndExclusive) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // The owner acquires the mutex twice, so it needs two releases.
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    LARGE_INTEGER zero{};
    other_got_it =
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
  });
  // The other thread's zero-time-out poll fails because another thread owns the mutex.
  other.join();
  EXPECT_FALSE(other_got_it);
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);  // still held once
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  // A third release, with the mutex no longer held, is reported as exactly one violation.
  auto v = ExpectViolations([&] { KeReleaseMutex(&mutex, FALSE); });
  EXPECT_EQ(v.size(), 1u);
}

// Blocked waiters are woken by the object they wait for, whichever that is: two threads hand
// a turn back and forth over synchronization events (a wake-up lost between a waiter's test
// and its sleep would leave a turn unanswered until the generous bound); a wait for all of
// two events ends only when the second is set; a mutex released lets its blocked waiter in.
TEST_F(SyncTest, BlockedWaitersWakeForTheirObjectsAndNoWakeUpIsLost) {
  constexpr int kRounds = 2000;
  // Ten seconds of real time on the fixture's clock, a thousand times faster.
  constexpr int64_t kBoundMs = 10'000'000;
  KEVENT ping, pong, never;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // never sits at index 0 and is never set, so every real wake-up returns STATUS_WAIT_0 + 1.
  PVOID ping_wait[2] = {&never, &ping}, pong_wait[2] = {&never, &pong};
  std::atomic<int> answered{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      LARGE_INTEGER bound = Relative(kBoundMs);
      // If this thread gives up on a time-out, the main loop's pong wait then times out as well,
      // and both counts fall short of kRounds.
      if (KeWaitForMultipleObjects(2, ping_wait, WaitAny, Executive, KernelMode, FALSE, &bound,
                                   nullptr) != STATUS_WAIT_0 + 1)
        return;
      ++answered;
      KeSetEvent(&pong, 0, FALSE);
    }
  });
  int got = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Each ping lets exactly one of the other thread's waits through, because a synchronization
    // event resets when it satisfies a waiter.
    KeSetEvent(&ping, 0, FALSE);
    LARGE_INTEGER bound = Relative(kBoundMs);
    if (KeWaitForMultipleObjects(2, pong_wait, WaitAny, Executive, KernelMode, FALSE, &bound,
                                 nullptr) != STATUS_WAIT_0 + 1)
      break;
    ++got;
  }
  other.join();
  EXPECT_EQ(got, kRounds);
  EXPECT_EQ(answered, kRounds);

  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  PVOID both[2] = {&a, &b};
  std::atomic<bool> all_done{false};
  std::thread waiter([&] {
    LARGE_INTEGER bound = Relative(kBoundMs);
    all_done = KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &bound,
                                        nullptr) == STATUS_WAIT_0;
  });
  KeSetEvent(&a, 0, FALSE);
  LARGE_INTEGER zero{};
  // The poll fails while b is unset and leaves a still set, because a is a notification event that
  // a wait does not reset.
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_TIMEOUT);
  // Setting b completes the set, so the blocked waiter gets STATUS_WAIT_0.
  KeSetEvent(&b, 0, FALSE);
  waiter.join();
  EXPECT_TRUE(all_done);

  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> entered{false};
  std::thread contender([&] {
    LARGE_INTEGER bound = Relative(kBoundMs);
    entered = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &bound) == STATUS_SUCCESS;
    if (entered) KeReleaseMutex(&mutex, FALSE);
  });
  // Whether this release comes before or after the contender starts waiting, the contender
  // acquires the mutex within the bound.
  KeReleaseMutex(&mutex, FALSE);
  contender.join();
  EXPECT_TRUE(entered);
}

TEST_F(SyncTest, SpinLockRaisesIrqlAndCatchesMisuse) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // Acquiring the spin lock saved PASSIVE_LEVEL in old and raised the IRQL.
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  auto v = ExpectViolations([&] {
    // Waiting with a time-out at dispatch level and taking the same lock twice are caught,
    // and neither blocks.
    LARGE_INTEGER t = Relative(10);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    KeAcquireSpinLockAtDpcLevel(&lock);
  });
  // One violation comes from the wait with a non-zero time-out at dispatch level and one from the
  // second acquisition of the held lock.
  EXPECT_EQ(v.size(), 2u);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // A lock still held after the IRQL came down is released at the wrong IRQL.
  KeAcquireSpinLock(&lock, &old);
  // The IRQL drops to the saved passive level while the lock is still held.
  KeLowerIrql(old);
  v = ExpectViolations([&] { KeReleaseSpinLockFromDpcLevel(&lock); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("released at IRQL 0"), std::string::npos);
}

// Four threads each make 10,000 increments under the lock. Any overlap between threads would lose
// updates and leave the total below 40,000.
TEST_F(SyncTest, SpinLockSerialisesThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ++counter;
        KeReleaseSpinLock(&lock, old);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

// The flags start true, and any DPC run outside DISPATCH_LEVEL or off the DPC thread clears them
// for good.
struct TimerRecord {
  std::atomic<int> runs{0};
  std::atomic<bool> at_dispatch{true};
  std::atomic<bool> on_dpc_thread{true};
};

void CountDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<TimerRecord*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) r->at_dispatch = false;
  if (!vorn::kernel::OnDpcThread()) r->on_dpc_thread = false;
  ++r->runs;
}

TEST_F(SyncTest, PeriodicTimerRunsItsDpcAtDispatchUntilCancelled) {
  TimerRecord record;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, CountDpc, &record);
  // The timer was not already set, so FALSE is returned. It is due after 1 ms and then repeats
  // every 1 ms.
  EXPECT_FALSE(KeSetTimerEx(&timer, Relative(1), 1, &dpc));
  // A notification timer is signalled at its first expiry and stays signalled while the DPC keeps
  // running.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  while (record.runs < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The periodic timer is still set, so the first cancel returns TRUE and the second returns
  // FALSE.
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  // The flush finishes any DPC already queued, so the snapshot below cannot be overtaken by a run
  // still in flight.
  KeFlushQueuedDpcs();
  int runs = record.runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(record.runs, runs);  // nothing runs after cancel + flush
  EXPECT_TRUE(record.at_dispatch);
  EXPECT_TRUE(record.on_dpc_thread);
}

TEST_F(SyncTest, OneShotTimerFiresOnceAfterItsDueTime) {
  TimerRecord record;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, CountDpc, &record);
  int64_t start = vorn::clock::NowNs();
  KeSetTimer(&timer, Relative(500), &dpc);
  KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
  EXPECT_GE(vorn::clock::NowNs() - start, 500'000'000);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 1);
  // A one-shot timer is no longer set once it has fired, so cancelling it returns FALSE.
  EXPECT_FALSE(KeCancelTimer(&timer));
}

// Holds the DPC thread until released, so DPCs queued meanwhile stay queued.
void HoldDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* release = static_cast<std::atomic<bool>*>(context);
  while (!release->load()) std::this_thread::yield();
}

TEST_F(SyncTest, TimerSetOrDpcQueuedInFreedMemoryIsCaughtAndNeverRuns) {
  // Both objects sit inside pool memory so that freeing the block frees them while they are live.
  struct TimerBlock {
    KTIMER timer;
    KDPC dpc;
  };
  const ULONG tag = PoolTag("tst3");
  TimerRecord record;
  std::atomic<bool> release{false};
  KDPC hold;
  KeInitializeDpc(&hold, HoldDpc, &release);
  auto* set =
      static_cast<TimerBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TimerBlock), tag));
  auto* queued =
      static_cast<TimerBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TimerBlock), tag));
  ASSERT_TRUE(set && queued);
  KeInitializeTimer(&set->timer);
  KeInitializeDpc(&set->dpc, CountDpc, &record);
  vorn::clock::HoldAt(vorn::clock::NowNs());  // the timer cannot expire before it is freed
  KeSetTimer(&set->timer, Relative(50), &set->dpc);
  KeInitializeDpc(&queued->dpc, CountDpc, &record);
  // The hold DPC occupies the DPC thread, so queued->dpc remains in the queue when its memory is
  // freed.
  KeInsertQueueDpc(&hold, nullptr, nullptr);
  KeInsertQueueDpc(&queued->dpc, nullptr, nullptr);
  // Freeing the block that holds the set timer and the block that holds the queued DPC gives two
  // violations, the timer first.
  auto v = ExpectViolations([&] {
    ExFreePoolWithTag(set, tag);
    ExFreePoolWithTag(queued, tag);
  });
  vorn::clock::ReleaseHold();
  release = true;
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("timer"), std::string::npos);
  EXPECT_NE(v[1].find("DPC"), std::string::npos);
  // Past the freed timer's due time, with every DPC queued by then run.
  LARGE_INTEGER interval = Relative(100);
  // Waiting 100 ms is twice the freed timer's 50 ms due time.
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs.load(), 0);
}

TEST_F(SyncTest, TimerOrDpcInitialisedWhileSetOrQueuedIsTakenOffFirst) {
  TimerRecord record;
  std::atomic<bool> release{false};
  KDPC hold, dpc;
  KTIMER timer;
  KeInitializeDpc(&hold, HoldDpc, &release);
  KeInitializeDpc(&dpc, CountDpc, &record);
  KeInitializeTimer(&timer);
  vorn::clock::HoldAt(vorn::clock::NowNs());  // the timer cannot expire meanwhile
  // The timer is set without a DPC and is only checked for being set.
  KeSetTimer(&timer, Relative(50), nullptr);
  KeInsertQueueDpc(&hold, nullptr, nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // Re-initialising the set timer and the queued DPC reports one violation each and takes them off
  // the timer list and the queue.
  auto v = ExpectViolations([&] {
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, CountDpc, &record);
  });
  vorn::clock::ReleaseHold();
  EXPECT_EQ(v.size(), 2u);
  // Initialised, each is idle: the DPC is queued afresh and runs once.
  EXPECT_FALSE(KeCancelTimer(&timer));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  release = true;
  KeFlushQueuedDpcs();
  // Only the fresh insertion runs, because the earlier queued instance was removed.
  EXPECT_EQ(record.runs.load(), 1);
}

struct ThreadArgs {
  KEVENT go;
  std::atomic<bool> ran{false};
};

// The thread blocks on go and then ends through PsTerminateSystemThread, at which point its thread
// object becomes signalled.
void ThreadBody(PVOID context) {
  auto* args = static_cast<ThreadArgs*>(context);
  KeWaitForSingleObject(&args->go, Executive, KernelMode, FALSE, nullptr);
  args->ran = true;
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(SyncTest, SystemThreadObjectIsSignalledAtExit) {
  ThreadArgs args;
  KeInitializeEvent(&args.go, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody,
                                 &args),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  // The reference keeps the thread object usable after the handle is closed. Asking for the event
  // type through the same handle fails with a type mismatch.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  PVOID wrong = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &wrong, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  ZwClose(handle);
  LARGE_INTEGER zero{};
  // The thread is still blocked on go, so its object is not yet signalled.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&args.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(args.ran);
  ObDereferenceObject(thread);
}

TEST_F(SyncTest, DelayAndPerformanceCounterFollowTheClock) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
  // The counter ticks at 10 MHz, so a one-second delay must advance it by at least 10,000,000.
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  LARGE_INTEGER one_second = Relative(1000);
  KeDelayExecutionThread(KernelMode, FALSE, &one_second);
  EXPECT_GE(KeQueryPerformanceCounter(nullptr).QuadPart - before.QuadPart, 10'000'000);
}

class PoolTest : public KernelTest {};

TEST_F(PoolTest, CountsPerTagZeroesOnRequestAndFailsTheNthAllocation) {
  const ULONG tag = PoolTag("tst1");
  auto* a =
      static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx | POOL_ZERO_ALLOCATION, 64, tag));
  auto* b = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, 16, tag));
  ASSERT_TRUE(a && b);
  // POOL_ZERO_ALLOCATION zeroes the block, checked at its first and last bytes.
  EXPECT_EQ(a[0] | a[63], 0);
  EXPECT_EQ(b[0], 0xCD);  // not zeroed unless asked
  EXPECT_EQ(vorn::kernel::pool::Outstanding(tag).blocks, 2);
  // The two live blocks total 64 + 16 = 80 bytes.
  EXPECT_EQ(vorn::kernel::pool::Outstanding(tag).bytes, 80);
  // Counting from here, only the second allocation with this tag fails: c succeeds, the next
  // returns null, and d succeeds again.
  vorn::kernel::pool::FailNthAllocation(tag, 2);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, tag), nullptr);
  void* d = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  EXPECT_NE(d, nullptr);
  ExFreePoolWithTag(a, tag);
  ExFreePool(b);
  ExFreePool(c);
  ExFreePool(d);
  EXPECT_EQ(vorn::kernel::pool::Outstanding(tag).blocks, 0);
  // With no blocks left, the tag's entry disappears from the full map.
  EXPECT_EQ(vorn::kernel::pool::AllOutstanding().count(tag), 0u);
}

TEST_F(PoolTest, CatchesWrongTagAndPagedPoolAtDispatch) {
  const ULONG tag = PoolTag("tst2");
  void* a = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  auto v = ExpectViolations([&] {
    // The wrong-tag free is reported and still releases the block, as the final zero count shows.
    ExFreePoolWithTag(a, PoolTag("oops"));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* p = ExAllocatePoolWithTag(PagedPool, 8, tag);
    KeLowerIrql(old);
    ExFreePool(p);
  });
  // One violation is the wrong tag and the other is the paged allocation made at DISPATCH_LEVEL.
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(vorn::kernel::pool::Outstanding(tag).blocks, 0);
}

}  // namespace
