#include "platform/nt/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace vorn::nt {
namespace {

struct Attr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

bool Read(Attr* a) {
#ifdef SYS_sched_getattr
  *a = {};
  return syscall(SYS_sched_getattr, 0, a, sizeof *a, 0) == 0;
#else
  return false;
#endif
}

// A thread that asked gets the short slice and a weight no lower than it had, once however
// deep it was started; the policy and the other threads stay as they were. Where the host gives
// nothing the call says so.
TEST(Scheduling, ShortSliceAndNoLowerWeightForTheAskingThreadOnly) {
  Attr before{};
  if (!Read(&before)) GTEST_SKIP() << "the host cannot report scheduling attributes";
  bool granted = false;
  Attr after{}, nested{};
  std::thread([&] {
    granted = RequestPromptWakeups();
    Read(&after);
    // A thread started by a boosted one inherits the boost and takes it only once.
    std::thread([&] {
      RequestPromptWakeups();
      Read(&nested);
    }).join();
  }).join();
  if (!granted) GTEST_SKIP() << "the host gives no short slices";
  EXPECT_EQ(after.policy, static_cast<uint32_t>(SCHED_OTHER));
  EXPECT_EQ(after.runtime, 100'000u);
  EXPECT_LE(after.nice, before.nice);
  EXPECT_EQ(nested.nice, after.nice);
  EXPECT_EQ(nested.runtime, 100'000u);
  Attr mine{};
  ASSERT_TRUE(Read(&mine));
  EXPECT_EQ(mine.nice, before.nice);
  EXPECT_EQ(mine.runtime, before.runtime);
}

}  // namespace
}  // namespace vorn::nt
