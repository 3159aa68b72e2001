// The desktop services the panel library runs on: windows and their message loops, sent and
// posted messages across threads, the low-level mouse hook with injected input, critical
// sections and the debugger output.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/critical_section.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/mouse_hook.h"
#include "platform/win32/window.h"
#include "tests/platform/win32/ui_thread.h"

namespace vorn::win32::testing {
namespace {

constexpr UINT kPing = WM_USER + 1;

// Written by the window procedure on the window's own thread and read by the test thread, which is
// why every field is atomic.
struct Seen {
  std::atomic<DWORD> thread{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> pings{0};
};

// WM_NCCREATE is handled before GWLP_USERDATA holds anything, so it stores lpCreateParams there
// and every later message finds the Seen record. kPing answers with twice wParam, so 21 comes back
// as 42. WM_DESTROY posts quit code 7, which ends the owner's GetMessageW loop with msg.wParam 7.
LRESULT WINAPI Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE:
      SetWindowLongPtrW(
          window, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
      return TRUE;
    case kPing:
      seen->thread = GetCurrentThreadId();
      ++seen->pings;
      return static_cast<LRESULT>(wParam * 2);
    case WM_DESTROY:
      ++seen->destroyed;
      PostQuitMessage(7);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// Only size, style, procedure and name are set; every other field stays zero from value
// initialization.
WNDCLASSEXW TestClass(const char16_t* name) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.style = CS_DBLCLKS;
  c.lpfnWndProc = Proc;
  c.lpszClassName = name;
  return c;
}

TEST(Desktop, AMessageOnlyWindowAnswersOnItsOwnThreadAndEndsItsLoop) {
  WNDCLASSEXW first = TestClass(u"TestWindow");
  ASSERT_NE(RegisterClassExW(&first), 0);
  WNDCLASSEXW again = TestClass(u"testwindow");
  // The second registration differs only in letter case and is refused, so class names are
  // compared without regard to case.
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  Seen seen;
  std::atomic<HWND> window{nullptr};
  std::atomic<int> loop_result{-1};
  std::atomic<DWORD> owner{0};
  // The owner thread creates the window as message-only (HWND_MESSAGE parent) with &seen as
  // creation parameter, then dispatches until GetMessageW returns 0 on WM_QUIT and keeps that
  // message's quit code.
  std::thread t([&] {
    owner = GetCurrentThreadId();
    window = CreateWindowExW(0, u"TestWindow", u"WinTitle", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                             CW_USEDEFAULT, 0, HWND_MESSAGE, nullptr, nullptr, &seen);
    if (!window.load()) return;
    MSG msg;
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
    loop_result = static_cast<int>(msg.wParam);
  });
  // WindowThread reads nonzero only once the window exists, so nothing below sends to a null
  // handle.
  ASSERT_TRUE(WaitUntil([&] { return desktop::WindowThread(window) != 0; }));
  // Sent from here, answered there.
  EXPECT_EQ(SendMessageW(window, kPing, 21, 0), 42);
  EXPECT_EQ(seen.thread.load(), owner.load());
  // A posted message returns at once; the wait for a second ping covers the owner dispatching it
  // later.
  EXPECT_TRUE(PostMessageW(window, kPing, 1, 0));
  EXPECT_TRUE(WaitUntil([&] { return seen.pings == 2; }));
  // Only its own thread destroys it, and the class stays while it exists.
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(UnregisterClassW(u"TestWindow", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  // WM_CLOSE falls through to DefWindowProcW, which destroys the window on its owner thread; the
  // WM_DESTROY case then posts the quit that lets t end, so join cannot hang.
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);  // the default closes it
  t.join();
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_EQ(loop_result, 7);
  EXPECT_FALSE(IsWindow(window));
  // A send to a destroyed window answers 0 rather than running kPing.
  EXPECT_EQ(SendMessageW(window, kPing, 1, 0), 0);
  EXPECT_TRUE(UnregisterClassW(u"TestWindow", nullptr));
  EXPECT_EQ(desktop::ClassCount(), 0u);
}

TEST(Desktop, AMessageSentToAThreadThatEndsIsAnsweredZero) {
  WNDCLASSEXW c = TestClass(u"Leaving");
  ASSERT_NE(RegisterClassExW(&c), 0);
  Seen seen;
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> leave{false};
  std::thread t([&] {
    window = CreateWindowExW(0, u"Leaving", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             &seen);
    while (!leave) std::this_thread::yield();  // never reads its messages
  });
  ASSERT_TRUE(WaitUntil([&] { return desktop::WindowThread(window) != 0; }));
  // The sender blocks, since the owner never retrieves messages; whether the send lands before or
  // after the owner leaves, it answers 0, and pings stays 0 because the procedure never ran.
  std::thread sender([&] { EXPECT_EQ(SendMessageW(window, kPing, 5, 0), 0); });
  leave = true;
  t.join();
  sender.join();
  EXPECT_EQ(seen.pings, 0);
  // The window ended with its thread, which is what lets the class be unregistered next.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(UnregisterClassW(u"Leaving", nullptr));
}

struct HookLog {
  std::atomic<int> newest{0}, oldest{0};
  std::atomic<DWORD> thread{0};
  std::atomic<UINT> message{0};
  std::atomic<LONG> x{0};
};
HookLog g_hooks;
// Kept global because each hook procedure has to pass its own handle on to CallNextHookEx.
HHOOK g_newest = nullptr, g_oldest = nullptr;

// Records the calling thread, the mouse message from wParam and x from MSLLHOOKSTRUCT, then chains
// so the older hook runs too.
LRESULT WINAPI NewestHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.thread = GetCurrentThreadId();
  g_hooks.message = static_cast<UINT>(wParam);
  g_hooks.x = reinterpret_cast<MSLLHOOKSTRUCT*>(lParam)->pt.x;
  ++g_hooks.newest;
  return CallNextHookEx(g_newest, code, wParam, lParam);
}
LRESULT WINAPI OldestHook(int code, WPARAM wParam, LPARAM lParam) {
  ++g_hooks.oldest;
  return CallNextHookEx(g_oldest, code, wParam, lParam);
}

TEST(Desktop, InjectedMouseInputRunsTheHooksOnTheirThreadNewestFirst) {
  UiThread ui;
  EXPECT_FALSE(input::InjectMouse(WM_LBUTTONUP, {1, 2}));  // no hook yet
  // A global low-level hook without a module handle is refused with ERROR_HOOK_NEEDS_HMOD.
  EXPECT_EQ(ui.Run([] {
    return SetWindowsHookExW(WH_MOUSE_LL, NewestHook, nullptr, 0) == nullptr &&
           GetLastError() == ERROR_HOOK_NEEDS_HMOD;
  }),
            true);
  // Both hooks are installed on the UiThread, so their procedures run there; the later one is the
  // newest and runs first, chaining into the oldest.
  g_oldest = ui.Run(
      [] { return SetWindowsHookExW(WH_MOUSE_LL, OldestHook, GetModuleHandleW(nullptr), 0); });
  g_newest = ui.Run(
      [] { return SetWindowsHookExW(WH_MOUSE_LL, NewestHook, GetModuleHandleW(nullptr), 0); });
  ASSERT_NE(g_oldest, nullptr);
  ASSERT_NE(g_newest, nullptr);

  EXPECT_TRUE(input::InjectMouse(WM_LBUTTONUP, {123, 4}));
  // Waiting on the oldest count is enough: it runs only through the newest hook's CallNextHookEx,
  // so newest is already 1.
  ASSERT_TRUE(WaitUntil([] { return g_hooks.oldest == 1; }));
  EXPECT_EQ(g_hooks.newest, 1);
  EXPECT_EQ(g_hooks.thread.load(), ui.id());
  EXPECT_EQ(g_hooks.message.load(), WM_LBUTTONUP);
  EXPECT_EQ(g_hooks.x.load(), 123);

  // Removed from another thread: the next event reaches the remaining hook only.
  EXPECT_TRUE(UnhookWindowsHookEx(g_newest));
  EXPECT_FALSE(UnhookWindowsHookEx(g_newest));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  EXPECT_TRUE(input::InjectMouse(WM_LBUTTONDOWN, {0, 0}));
  ASSERT_TRUE(WaitUntil([] { return g_hooks.oldest == 2; }));
  EXPECT_EQ(g_hooks.newest, 1);

  // The install that follows is made to fail with ERROR_NOT_ENOUGH_MEMORY.
  input::FailHookInstalls(1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ui.Run([] {
    HHOOK h = SetWindowsHookExW(WH_MOUSE_LL, NewestHook, GetModuleHandleW(nullptr), 0);
    return h == nullptr && GetLastError() == ERROR_NOT_ENOUGH_MEMORY;
  }),
            true);
  EXPECT_TRUE(UnhookWindowsHookEx(g_oldest));
  // The failed install left nothing registered.
  EXPECT_EQ(input::InstalledHooks(), 0u);
}

TEST(Desktop, ACriticalSectionKeepsOutOtherThreadsAndLetsItsOwnerIn) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // Entered twice by one thread, the section stays held until it has been left twice.
  EnterCriticalSection(&cs);  // again on the same thread
  std::atomic<bool> other_in{false}, tried{false};
  std::thread t([&] {
    EXPECT_FALSE(TryEnterCriticalSection(&cs));
    tried = true;
    EnterCriticalSection(&cs);
    other_in = true;
    LeaveCriticalSection(&cs);
  });
  // Waiting for tried makes sure the refused TryEnter happened while the section was held.
  ASSERT_TRUE(WaitUntil([&] { return tried.load(); }));
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(other_in);  // still held once
  LeaveCriticalSection(&cs);
  t.join();
  EXPECT_TRUE(other_in);
  debug_output::Clear();
  // A leave with no holder is reported through the debugger output and leaves the section free for
  // the TryEnter below.
  LeaveCriticalSection(&cs);  // not held: reported, nothing changes
  EXPECT_EQ(debug_output::Count("does not hold"), 1u);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(Desktop, DebugOutputKeepsEveryLine) {
  debug_output::Clear();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([] {
      for (int n = 0; n < 50; ++n) OutputDebugStringA("[TEST] line\n");
    });
  for (auto& w : writers) w.join();
  // Four writers of 50 lines each give 200; no concurrent line is lost.
  EXPECT_EQ(debug_output::Count("[TEST] line"), 200u);
  // Each stored line keeps its trailing newline.
  EXPECT_EQ(debug_output::Lines().front(), "[TEST] line\n");
}

}  // namespace
}  // namespace vorn::win32::testing
