/*
 * Events and waits sharing one wait lock. An event's signalled state changes only under WaitLock,
 * and SetEventState collects the registered waiters under it and wakes them once it is released.
 * WaitAny checks its objects in index order under the same lock, registers one Waiter on all of
 * them the first time it must sleep, and before returning removes it and satisfies only the object
 * it reports. WaitForMultipleObjects turns every handle into a shared_ptr first, so the objects
 * outlive the wait even if their handles are closed meanwhile.
 */
#include "platform/win32/synch.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/win32/fault_plan.h"
#include "platform/win32/handle.h"
#include "platform/win32/wait_state.h"

namespace vorn::win32 {
namespace {

class EventObject : public WaitableObject {
 public:
  EventObject(bool manual_reset, bool signalled)
      : manual_reset_(manual_reset), signalled_(signalled) {}

  ObjectType Type() const override { return ObjectType::kEvent; }
  bool IsSignalled() const override { return signalled_; }
  // Called by the wait that reports this event: an auto-reset event is cleared by it, while a
  // manual-reset one stays set for later waits.
  void Satisfy() override {
    if (!manual_reset_) signalled_ = false;
  }
  // Wakes nobody; SetEventState does the waking.
  void Set(bool signalled) { signalled_ = signalled; }

 private:
  const bool manual_reset_;
  bool signalled_;  // under the wait lock
};

BOOL SetEventState(HANDLE handle, bool signalled) {
  std::shared_ptr<EventObject> event = ReferenceObjectAs<EventObject>(handle);
  if (event == nullptr) return FALSE;
  nt::WakeList waiters;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    event->Set(signalled);
    // Only setting wakes waiters; after a reset they would find nothing signalled.
    if (signalled) event->CollectWaiters(&waiters);
  }
  nt::Wake(waiters);
  return TRUE;
}

// Index of the lowest signalled object, or -1.
int FirstSignalled(const std::vector<std::shared_ptr<WaitableObject>>& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->IsSignalled()) return static_cast<int>(i);
  }
  return -1;
}

DWORD WaitAny(const std::vector<std::shared_ptr<WaitableObject>>& objects, DWORD milliseconds) {
  // One per wait: kept per thread it would end with the thread's storage, which the sanitizer
  // cannot follow when another thread frees that storage.
  // A poll never sleeps and needs none.
  const auto me = milliseconds == 0 ? nullptr : std::make_shared<Waiter>();
  const bool limited = milliseconds != INFINITE;
  // Computed once, so wake-ups that find nothing signalled do not stretch the time-out.
  const clock::RealTime deadline =
      limited ? clock::RealDeadline(std::chrono::milliseconds(milliseconds)) : clock::RealTime{};
  // Held across the check and the registration, so a SetEvent in between, which needs this lock
  // too, cannot slip by unseen.
  std::unique_lock<std::mutex> lock(WaitLock());
  bool entered = false;
  for (;;) {
    const int index = FirstSignalled(objects);
    // A signalled object wins even at the deadline; with 0 ms the objects are tested once and the
    // call returns.
    if (index >= 0 ||
        (limited && (milliseconds == 0 || std::chrono::steady_clock::now() >= deadline))) {
      if (entered)
        for (const auto& object : objects) object->RemoveWaiter(me.get());
      if (index < 0) return WAIT_TIMEOUT;
      // Satisfied before the lock is released, so two waits on one auto-reset event cannot both
      // report it.
      objects[static_cast<size_t>(index)]->Satisfy();
      return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    }
    // Registered once per call; the loop rechecks every object after each wake.
    if (!entered) {
      for (const auto& object : objects) object->AddWaiter(me);
      entered = true;
    }
    me->Sleep(lock, limited ? &deadline : nullptr);
  }
}

}  // namespace
}  // namespace vorn::win32

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  using namespace vorn::win32;
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (ShouldFail(Fault::kCreateEvent)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertObject(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) { return vorn::win32::SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return vorn::win32::SetEventState(event, false); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  using namespace vorn::win32;
  // A count of 0 or of MAXIMUM_WAIT_OBJECTS + 1 fails before any handle is read.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll != FALSE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<WaitableObject>> objects;
  objects.reserve(count);
  // A bad handle at any index fails the whole call before anything waits.
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<WaitableObject> object = ReferenceObjectAs<WaitableObject>(handles[i]);
    if (object == nullptr) return WAIT_FAILED;  // last error set by the lookup
    objects.push_back(std::move(object));
  }
  return WaitAny(objects, milliseconds);
}

void Sleep(DWORD milliseconds) {
  // 0 yields the processor instead of sleeping on the clock.
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  vorn::clock::SleepFor(std::chrono::milliseconds(milliseconds));
}
