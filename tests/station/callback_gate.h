// A gate that holds a pipe's routine inside its call (a completion in progress) until the test
// opens it, and the check that a flush racing that routine returns only once it has ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kernel/irp.h"

namespace vorn::station::testing {

class CallbackGate {
 public:
  // The routines a pipe calls, with the gate as their context.
  static void Write(PVOID context, IRP*, ULONG, ULONG, ULONG, NTSTATUS, ULONG) {
    static_cast<CallbackGate*>(context)->Hold();
  }
  static void Interrupt(PVOID context, PVOID, ULONG, ULONG, ULONG, NTSTATUS, ULONG) {
    static_cast<CallbackGate*>(context)->Hold();
  }

  // Waits (30 s real) until a routine is held.
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    cv_.notify_all();
  }
  bool Ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
  }

 private:
  void Hold() {
    std::unique_lock<std::mutex> guard(lock_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(guard, [&] { return open_; });
    ended_ = true;
  }

  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false, ended_ = false;
};

// Runs |flush| on a thread of its own while |gate| holds a routine of the flushed channel,
// then opens the gate. A flush that does not wait for the routine returns at once, which the
// second it is given shows; one that waits cannot return before the gate opens, so a sound
// flush passes however slow the machine.
template <class F>
::testing::AssertionResult FlushWaitsForHeldRoutine(CallbackGate& gate, F flush) {
  std::mutex lock;
  std::condition_variable cv;
  bool returned = false, ended_first = false;
  std::thread flusher([&] {
    flush();
    const bool ended = gate.Ended();
    std::lock_guard<std::mutex> guard(lock);
    returned = true;
    ended_first = ended;
    cv.notify_all();
  });
  bool early;
  {
    std::unique_lock<std::mutex> guard(lock);
    early = cv.wait_for(guard, std::chrono::seconds(1), [&] { return returned; });
  }
  gate.Open();
  flusher.join();
  if (early || !ended_first)
    return ::testing::AssertionFailure() << "the flush returned while the routine still ran";
  return ::testing::AssertionSuccess();
}

}  // namespace vorn::station::testing
