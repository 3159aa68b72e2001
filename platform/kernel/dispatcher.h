// Kernel-internal: the one dispatcher lock that guards every dispatcher object's state. A
// waiting thread is entered, under the lock, for each object it waits for; signalling an
// object wakes only the threads entered for it, which then re-check what they wait for.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/sync.h"
#include "platform/nt/waiter.h"

namespace vorn::kernel::internal {

std::mutex& DispatcherLock();

using Waiter = nt::Waiter;
using WakeList = nt::WakeList;
using nt::Wake;  // wakes the threads collected (dispatcher lock NOT held)

// Adds the threads waiting for |object| to |out| (dispatcher lock held).
void CollectWaiters(const DISPATCHER_HEADER* object, WakeList* out);
// True when |object| is signalled for the calling thread (dispatcher lock held).
bool IsSignalled(DISPATCHER_HEADER* object);
// Sets |object| signalled (thread objects at exit), with the dispatcher lock NOT held.
void SignalObject(DISPATCHER_HEADER* object);
// Converts a wait time-out to a virtual-time duration: false for "no limit".
bool TimeoutToDuration(const LARGE_INTEGER* timeout, int64_t* ns);

}  // namespace vorn::kernel::internal

namespace vorn::kernel::internal {
// System time (100 ns units since 1601) at virtual time zero: 1 January 2026.
constexpr int64_t kSystemTimeBase = 133'801'632'000'000'000;
}  // namespace vorn::kernel::internal
