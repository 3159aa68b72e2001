// Internal to the user-mode services: the process-wide wait lock. Every change of a signal
// state is made under |lock|; the threads waiting for the object are woken after it (see
// WaitableObject in handle.h).
#pragma once

#include <mutex>

namespace vorn::win32 {

struct WaitState {
  std::mutex lock;
};

WaitState& GetWaitState();

}  // namespace vorn::win32
