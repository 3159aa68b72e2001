#include "platform/nt/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vorn::nt {
namespace {

// The kernel's sched_attr, first version (48 bytes).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for the fair scheduler: the slice asked for, in nanoseconds
  uint64_t deadline;
  uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

// The shortest slice the fair scheduler takes. A woken thread with it preempts a thread that
// has run its own slice's worth; the threads here run for microseconds between waits.
constexpr uint64_t kSliceNs = 100'000;
// The boost, in nice steps: a weight about nine times the process's other threads'.
constexpr int32_t kBoostSteps = 10;
constexpr int32_t kHighestNice = -20;

}  // namespace

bool RequestPromptWakeups() {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  // Only an ordinary thread: a real-time, batch or idle one keeps what it was given.
  if (attr.policy != SCHED_OTHER) return false;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = kSliceNs;
  // Boosted from the process's weight (its first thread's), not the starting thread's: a
  // thread that a boosted thread starts inherits the boost and must not take it twice.
  const int32_t own = attr.nice;
  errno = 0;
  const int process = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  const int32_t base = errno == 0 ? static_cast<int32_t>(process) : own;
  attr.nice = std::min(own, std::max(base - kBoostSteps, kHighestNice));
  if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return true;
  attr.nice = own;  // no right to raise the weight: the short slice alone
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
  return false;
#endif
}

}  // namespace vorn::nt
