// The panel library started again while the thread of the manager it replaces is still ending:
// the new manager's thread and the old one share the process's window class.
#include <atomic>

#include "platform/win32/thread.h"

#include "tests/panelapi/glimden_fixture.h"

namespace vorn::panelapi::testing {
namespace {

struct Ending {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> go{false};
};
Ending g_ending;

// The first arrival destroys the library from its own thread and keeps that thread in the
// callback, so that it is still ending while the application starts the library again.
void HoldingCallback(void* context, HANDLE device, int arrived) {
  Notices::Callback(context, device, arrived);
  if (!arrived || !device || g_ending.destroyed.exchange(true)) return;
  PFN_Destroy_GLIMDEN();
  WaitUntil([] { return g_ending.go.load(); });
}

TEST_F(GlimdenTest, AStartWhileTheDestroyedManagersThreadStillEndsFollowsTheStations) {
  ASSERT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);
  PFN_RegisterDeviceNotification(nullptr, HoldingCallback);
  machine_.Attach(kPanelProduct, u"31&1");
  ASSERT_TRUE(WaitUntil([] { return g_ending.destroyed.load(); }));

  // The old thread is held in its callback with its window: the new manager's thread still
  // gets a window of its own and opens the station.
  ASSERT_EQ(Start(), S_OK);
  const bool settled = WaitUntil([] {
    return PFN_OP_Get_Device_Count() == 1 || Traced("The window class failed to register") > 0;
  });
  g_ending.go = true;
  EXPECT_TRUE(settled);
  EXPECT_EQ(Traced("The window class failed to register"), 0u);
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);

  // The old thread ends and takes neither the class nor anything else of the new manager's.
  EXPECT_TRUE(WaitUntil([] { return win32::RunningThreads() == 1; }));
  EXPECT_EQ(win32::desktop::WindowCount(), 1u);
  EXPECT_EQ(win32::desktop::ClassCount(), 1u);
  machine_.Attach(kPanelProductWide, u"31&2");
  EXPECT_TRUE(CountReaches(2));
}

}  // namespace
}  // namespace vorn::panelapi::testing
