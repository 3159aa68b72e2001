// One thread blocked in a wait of the stand-ins (user-mode and kernel waits alike). The wait
// enters its waiter on the objects it waits for under its own wait lock and sleeps here; a
// signal collects the object's waiters under that lock and wakes them after releasing it.
// Shared, so a signaller may still hold a waiter after its wait ended.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/nt/clock.h"

namespace vorn::nt {

struct Waiter {
  std::mutex lock;
  std::condition_variable wake;
  bool woken = false;  // under |lock|

  // Called with the wait lock |held| after the objects were tested and found unsignalled: a
  // signal from here on needs that lock and so finds the waiter cleared and sets it again.
  // Sleeps until woken or |deadline| (none when null), and returns with |held| locked again.
  void Sleep(std::unique_lock<std::mutex>& held, const clock::RealTime* deadline) {
    {
      std::lock_guard<std::mutex> guard(lock);
      woken = false;
    }
    held.unlock();
    {
      std::unique_lock<std::mutex> own(lock);
      if (deadline)
        wake.wait_until(own, *deadline, [this] { return woken; });
      else
        wake.wait(own, [this] { return woken; });
    }
    held.lock();
  }
};

using WakeList = std::vector<std::shared_ptr<Waiter>>;

// Wakes the waiters collected; called without the wait lock.
inline void Wake(const WakeList& waiters) {
  for (const std::shared_ptr<Waiter>& w : waiters) {
    {
      std::lock_guard<std::mutex> guard(w->lock);
      w->woken = true;
    }
    w->wake.notify_one();
  }
}

}  // namespace vorn::nt
