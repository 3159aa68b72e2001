/*
 * Tests events and the wait functions: which index WaitForMultipleObjects reports and which events
 * it consumes, how many waiters one SetEvent releases, lost wake-ups in a ping-pong run, time-outs
 * and sleeps, argument errors, and injected creation failures. Events owns a group of unnamed
 * events and closes them at scope end. Several tests use vorn::clock::ScopedSpeed so that long
 * time-outs pass in well under a second of real time, while NowMs, read through the performance
 * counter, still shows the full span.
 */
#include "platform/win32/synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/win32/faults.h"
#include "platform/win32/handle.h"
#include "platform/win32/performance_counter.h"

namespace vorn::win32 {
namespace {

using namespace std::chrono_literals;

// Clock time in milliseconds, through the performance counter.
int64_t NowMs() {
  LARGE_INTEGER count{}, frequency{};
  EXPECT_TRUE(QueryPerformanceCounter(&count));
  EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
  // Multiplying before dividing keeps sub-second precision: a count of 25,000,000 at a frequency
  // of 10,000,000 gives 2500.
  return count.QuadPart * 1000 / frequency.QuadPart;
}

struct Events {
  explicit Events(size_t n, BOOL manualReset = FALSE) {
    for (size_t i = 0; i < n; ++i)
      handles.push_back(CreateEventW(nullptr, manualReset, FALSE, nullptr));
  }
  ~Events() {
    for (HANDLE h : handles) CloseHandle(h);
  }
  std::vector<HANDLE> handles;
};

TEST(Wait, AnyReturnsTheLowestSignalledIndexAndConsumesOnlyThatEvent) {
  struct Case {
    std::vector<size_t> set;
    DWORD expected;
  };
  // The lowest set index wins whatever order the events were set in: {3, 1, 2} gives index 1; with
  // none set a zero wait times out.
  const Case cases[] = {
      {{2}, WAIT_OBJECT_0 + 2},       {{1, 2}, WAIT_OBJECT_0 + 1}, {{2, 0}, WAIT_OBJECT_0 + 0},
      {{3, 1, 2}, WAIT_OBJECT_0 + 1}, {{}, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    Events auto_reset(4);
    for (size_t i : c.set) ASSERT_TRUE(SetEvent(auto_reset.handles[i]));
    EXPECT_EQ(WaitForMultipleObjects(4, auto_reset.handles.data(), FALSE, 0), c.expected);
    // Only the winner was reset: every other set event is still set.
    for (size_t i : c.set) {
      DWORD still = WaitForSingleObject(auto_reset.handles[i], 0);
      // The winner was reset and now times out; every other set event still reads signalled.
      EXPECT_EQ(still, WAIT_OBJECT_0 + i == c.expected ? WAIT_TIMEOUT : WAIT_OBJECT_0)
          << "event " << i;
    }
  }
}

TEST(Wait, BlockedWaitWakesForTheEventSetLater) {
  // The setter's Sleep(20) runs on the fast clock as well.
  vorn::clock::ScopedSpeed fast(1000);
  Events events(3, TRUE);
  std::thread setter([&] {
    Sleep(20);
    SetEvent(events.handles[2]);
  });
  // The only event set is index 2, which the INFINITE wait returns once the setter runs.
  EXPECT_EQ(WaitForMultipleObjects(3, events.handles.data(), FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  setter.join();
  // Manual reset: it stays set for every later wait.
  EXPECT_EQ(WaitForSingleObject(events.handles[2], 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(events.handles[2]));
  EXPECT_EQ(WaitForSingleObject(events.handles[2], 0), WAIT_TIMEOUT);
}

TEST(Wait, OneSetReleasesOneWaiterOfAnAutoResetEventAndAllOfAManualOne) {
  constexpr int kWaiters = 4;
  for (BOOL manual : {FALSE, TRUE}) {
    // Each waiter waits for {event, quit}: the event's winners return 0, the rest are let go
    // by quit once the winners are in and a wrongly woken extra one would have been seen.
    Events events(1, manual);
    // Manual reset, so one SetEvent releases every waiter still left.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {events.handles[0], quit};
    std::atomic<int> started{0}, woken{0}, let_go{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        ++started;
        DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        (r == WAIT_OBJECT_0 ? woken : let_go)++;
      });
    }
    while (started < kWaiters) std::this_thread::yield();
    // Gives the waiters time to get from the started count into the blocking wait before the event
    // is set.
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(SetEvent(events.handles[0]));
    // An auto-reset set releases one waiter; a manual one releases all four.
    int expected = manual ? kWaiters : 1;
    while (woken < expected) std::this_thread::yield();
    // A window in which a wrongly woken extra waiter would show up in woken.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(SetEvent(quit));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken, expected) << "manual " << manual;
    EXPECT_EQ(let_go, kWaiters - expected) << "manual " << manual;
    // The auto-reset event was consumed by its single winner; the manual one stays set.
    EXPECT_EQ(WaitForSingleObject(events.handles[0], 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(quit);
  }
}

// Two threads hand a turn back and forth over two auto-reset events, each also waiting for
// an event nobody sets: a wake-up lost between a waiter's test and its sleep would leave a
// turn unanswered until the (generous) time-out.
TEST(Wait, PingPongOverAutoResetEventsLosesNoWakeUp) {
  constexpr int kRounds = 2000;
  constexpr DWORD kBoundMs = 10000;
  Events events(3);
  // Each list has the never-set event first; only WAIT_OBJECT_0 + 1 counts as an answer, so a
  // time-out ends the run early and the counts fall short of kRounds.
  HANDLE ping[] = {events.handles[2], events.handles[0]};
  HANDLE pong[] = {events.handles[2], events.handles[1]};
  std::atomic<int> answered{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForMultipleObjects(2, ping, FALSE, kBoundMs) != WAIT_OBJECT_0 + 1) return;
      ++answered;
      SetEvent(events.handles[1]);
    }
  });
  int got = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(events.handles[0]);
    if (WaitForMultipleObjects(2, pong, FALSE, kBoundMs) != WAIT_OBJECT_0 + 1) break;
    ++got;
  }
  other.join();
  EXPECT_EQ(got, kRounds);
  EXPECT_EQ(answered, kRounds);
}

TEST(Wait, TimeOutsAndSleepsRunOnTheFastClock) {
  vorn::clock::ScopedSpeed fast(1000);
  Events events(2);
  struct Case {
    const char* what;
    DWORD ms;
    bool sleep;
  };
  // The 0 ms poll has a lower bound of 0 and only checks it returns at once.
  for (const Case& c : {Case{"single wait", 5000, false}, Case{"wait on two", 2000, false},
                        Case{"sleep", 10000, true}, Case{"poll", 0, false}}) {
    int64_t start = NowMs();
    auto real_start = std::chrono::steady_clock::now();
    if (c.sleep) {
      Sleep(c.ms);
    } else if (std::string(c.what) == "wait on two") {
      EXPECT_EQ(WaitForMultipleObjects(2, events.handles.data(), FALSE, c.ms), WAIT_TIMEOUT);
    } else {
      EXPECT_EQ(WaitForSingleObject(events.handles[0], c.ms), WAIT_TIMEOUT);
    }
    int64_t spent = NowMs() - start;
    // Up to 2 percent short is allowed: 5000 ms must show at least 4900.
    EXPECT_GE(spent, static_cast<int64_t>(c.ms) * 98 / 100) << c.what;
    // On the fast clock even the 10000 ms sleep ends within one real second.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s) << c.what;
  }
}

TEST(Wait, RefusesBadArgumentsWithTheirReason) {
  Events events(1);
  HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE good = events.handles[0];
  std::vector<HANDLE> too_many(MAXIMUM_WAIT_OBJECTS + 1, good);
  HANDLE with_bad[] = {good, closed};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
    DWORD error;
  };
  // Each case fails the whole call with its own error; a closed handle in the second slot still
  // refuses it.
  const Case cases[] = {
      {"no handles", 0, &good, FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, too_many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, with_bad, FALSE, ERROR_INVALID_HANDLE},
      {"wait-all", 1, &good, TRUE, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Null, INVALID_HANDLE_VALUE and a closed handle are all refused the same way by every call
  // below.
  for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, closed}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_FALSE(ResetEvent(bad));
    EXPECT_FALSE(CloseHandle(bad));
  }
  // A named event is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Event, InjectedCreationFailuresAndInitialState) {
  size_t open_before = OpenHandleCount();
  // Skip one, fail two: the first and fourth creations succeed, the second and third fail.
  FailCalls(Fault::kCreateEvent, 1, 2);
  HANDLE first = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  HANDLE fourth = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_NE(fourth, nullptr);
  ClearFaults();
  // Created signalled: the manual one stays so, the auto-reset one serves one wait.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(fourth, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(fourth, 0), WAIT_TIMEOUT);
  // Only the two events that were created hold open handles.
  EXPECT_EQ(OpenHandleCount(), open_before + 2);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(fourth));
  EXPECT_EQ(OpenHandleCount(), open_before);
}

}  // namespace
}  // namespace vorn::win32
