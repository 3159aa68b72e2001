// The calls of producers' and consumers' routines that a pipe has in progress, counted per
// channel. A pipe counts a call in the same locked step that takes the routine away from its
// request, and uncounts it once the routine has returned; a flush that found nothing left to
// take then waits until the count is down, so that it never returns while a routine of its
// channel, taken by another thread a moment before, still runs: its caller may free what the
// routine uses as soon as the flush returns.
#pragma once

#include "platform/kernel/sync.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {

struct ChannelCalls {
  LONG InProgress[kChannelCount];
};

// Marks the calling thread as running a routine of |owner|'s |channel| for its lifetime. A
// routine that flushes its own channel does not wait for itself.
class RoutineFrame {
 public:
  RoutineFrame(const void* owner, ULONG channel) : owner_(owner), channel_(channel), prev_(top_) {
    top_ = this;
  }
  ~RoutineFrame() { top_ = prev_; }
  RoutineFrame(const RoutineFrame&) = delete;
  RoutineFrame& operator=(const RoutineFrame&) = delete;

  // The calls of |owner|'s |channel| the calling thread itself is inside.
  static LONG OwnCalls(const void* owner, ULONG channel) {
    LONG n = 0;
    for (const RoutineFrame* f = top_; f; f = f->prev_)
      n += f->owner_ == owner && f->channel_ == channel;
    return n;
  }

 private:
  const void* owner_;
  ULONG channel_;
  RoutineFrame* prev_;
  static inline thread_local RoutineFrame* top_ = nullptr;
};

// Counts one call of |channel|; under the lock that took the routine.
inline void BeginRoutineCall(ChannelCalls& calls, ULONG channel) {
  InterlockedIncrement(&calls.InProgress[channel]);
}
inline void EndRoutineCall(ChannelCalls& calls, ULONG channel) {
  InterlockedDecrement(&calls.InProgress[channel]);
}

// At PASSIVE_LEVEL: waits until no routine of |owner|'s |channel| runs on another thread.
// Above it (a routine itself, which runs at DISPATCH_LEVEL, flushing) nothing is waited for.
inline void WaitForRoutineCalls(ChannelCalls& calls, const void* owner, ULONG channel) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  const LONG own = RoutineFrame::OwnCalls(owner, channel);
  while (InterlockedRead(&calls.InProgress[channel]) > own) DelayMicroseconds(10);
}

}  // namespace vorn::station
