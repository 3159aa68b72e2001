// The panel library's device manager against stations on chip models: finding the stations
// present at start, arrival, surprise and orderly removal, the click callback on the start
// thread, a second and third start, Destroy and a new Start, and the getters' bounds.
#include <atomic>
#include <ostream>
#include <thread>

#include "platform/nt/clock.h"
#include "platform/win32/faults.h"
#include "platform/win32/handle.h"
#include "platform/win32/thread.h"
#include "protocol/vendor_request.h"

#include "tests/panelapi/glimden_fixture.h"

namespace vorn::panelapi::testing {
namespace {

TEST_F(GlimdenTest, StationsPresentAtStartAreOpenedAndOtherDevicesAreNot) {
  machine_.Attach(kPanelProduct, u"7&1");
  machine_.Attach(kPanelProductWide, u"7&2");
  machine_.Attach(0x0101, u"7&3", 0x3A5C);  // no station: never opened
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(2));
  int product = -1;
  EXPECT_NE(PFN_OP_Get_Device_HWND(0, &product), nullptr);
  EXPECT_EQ(product, kPanelProduct);
  EXPECT_NE(PFN_OP_Get_Device_HWND(1, &product), nullptr);
  EXPECT_EQ(product, kPanelProductWide);
  // An index at or past the count, or outside the table, names no device and gives product
  // id 0; without a product id pointer the call still names the device.
  for (int index : {2, 259, 260, -1, 100000}) {
    SCOPED_TRACE(index);
    product = -1;
    EXPECT_EQ(PFN_OP_Get_Device_HWND(index, &product), nullptr);
    EXPECT_EQ(product, 0);
  }
  EXPECT_NE(PFN_OP_Get_Device_HWND(0, nullptr), nullptr);
  // The manager's thread traces an entry after it has taken its slot: the count may reach 2
  // before the second trace.
  EXPECT_TRUE(WaitUntil([] { return Traced("345.new CQorUsb:0x") == 2u; }));
}

TEST_F(GlimdenTest, ArrivalOpensAndReportsOnTheNotificationThreadOnce) {
  ASSERT_EQ(Start(), S_OK);
  // Start returns before its thread has asked for arrivals; a station that came before that
  // is found by the thread's first enumeration instead, with no arrival to trace.
  ASSERT_TRUE(WaitUntil([] { return win32::device_change::Registrations() == 1; }));
  const int a = machine_.Attach(kPanelProduct, u"8&1");
  ASSERT_TRUE(WaitUntil([] { return Notices::Get().Count() == 1; }));
  const Notice n = Notices::Get().Seen()[0];
  EXPECT_EQ(n.arrived, 1);
  EXPECT_NE(n.device, nullptr);
  EXPECT_NE(n.thread, ui_.id());  // the manager's own thread
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);
  EXPECT_EQ(PFN_OP_Get_Device_HWND(0, nullptr), n.device);
  EXPECT_EQ(Traced("*******DBT_DEVICEARRIVAL*******"), 1u);
  const std::u16string path = machine_.InterfacePath(a);
  EXPECT_EQ(Traced("Add dbcc_name = " + std::string(path.begin(), path.end())), 1u);
  win32::device_change::WaitDelivered();
  EXPECT_EQ(Notices::Get().Count(), 1u);
}

TEST_F(GlimdenTest, SurpriseDetachOfOneStationLeavesTheOtherWorking) {
  const int a = machine_.Attach(kPanelProduct, u"9&1");
  const int b = machine_.Attach(kPanelProductWide, u"9&2");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(2));
  HANDLE ha = PFN_OP_Get_Device_HWND(0, nullptr);
  HANDLE hb = PFN_OP_Get_Device_HWND(1, nullptr);
  machine_.Unplug(a);
  ASSERT_TRUE(WaitUntil([&] { return Notices::Get().Removals(ha).size() == 1; }));
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);
  // Every index below the count names a present device, though the first slot is free now.
  int product = -1;
  EXPECT_EQ(PFN_OP_Get_Device_HWND(0, &product), hb);
  EXPECT_EQ(product, kPanelProductWide);
  EXPECT_EQ(PFN_OP_Get_Device_HWND(1, &product), nullptr);
  EXPECT_EQ(product, 0);
  EXPECT_EQ(Traced("######## RemoveDevice: 0x"), 1u);
  // The closed handle fails; the other station still takes its operations.
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(ha, 10), E_FAIL);
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(hb, 80), S_OK);
  EXPECT_EQ(machine_.Adapter(b).panel().State().brightness, 80);
  EXPECT_EQ(Notices::Get().Removals(hb).size(), 0u);
}

// An application that registered its own window for a station handle the library gave it
// hears of the station's removal there too, after the library has closed the handle.
std::atomic<HANDLE> g_removed_handle{nullptr};
std::atomic<int> g_removed_count{0};
LRESULT WINAPI HandleOwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE && wParam == DBT_DEVICEREMOVECOMPLETE && lParam &&
      reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam)->dbch_devicetype == DBT_DEVTYP_HANDLE) {
    g_removed_handle = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam)->dbch_handle;
    ++g_removed_count;
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(GlimdenTest, AnApplicationRegisteredForAStationHandleHearsItsRemoval) {
  g_removed_handle = nullptr;
  g_removed_count = 0;
  const int a = machine_.Attach(kPanelProduct, u"15&1");
  machine_.Attach(kPanelProductWide, u"15&2");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(2));
  HANDLE ha = PFN_OP_Get_Device_HWND(0, nullptr);
  HANDLE hb = PFN_OP_Get_Device_HWND(1, nullptr);
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = HandleOwnerProc;
  c.lpszClassName = u"Owner";
  ASSERT_NE(RegisterClassExW(&c), 0);
  HWND window = ui_.Run([] {
    return CreateWindowExW(0, u"Owner", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                           nullptr);
  });
  ASSERT_NE(window, nullptr);
  std::vector<HDEVNOTIFY> notes;
  for (HANDLE h : {ha, hb}) {
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = h;
    notes.push_back(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
    ASSERT_NE(notes.back(), nullptr);
  }

  machine_.Unplug(a);
  ASSERT_TRUE(WaitUntil([] { return g_removed_count == 1; }));
  EXPECT_EQ(g_removed_handle, ha);
  EXPECT_EQ(Notices::Get().Removals(ha).size(), 1u);
  machine_.Settle();
  win32::device_change::WaitDelivered();
  EXPECT_EQ(g_removed_count, 1);  // once, and nothing of the other station

  for (HDEVNOTIFY note : notes) EXPECT_TRUE(UnregisterDeviceNotification(note));
  EXPECT_TRUE(ui_.Run([window] { return DestroyWindow(window); }));
  EXPECT_TRUE(UnregisterClassW(u"Owner", nullptr));
}

TEST_F(GlimdenTest, OrderlyRemovalClosesEachStationAtItsQueryAndLetsTheRemovalGoOn) {
  const int a = machine_.Attach(kPanelProduct, u"10&1");
  const int b = machine_.Attach(kPanelProduct, u"10&2");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(2));
  HANDLE ha = PFN_OP_Get_Device_HWND(0, nullptr);
  HANDLE hb = PFN_OP_Get_Device_HWND(1, nullptr);
  // The query reached the library before the driver: the removal is done, and so is the
  // library's notice of it.
  EXPECT_EQ(machine_.Remove(a), 0);
  EXPECT_EQ(Notices::Get().Removals(ha).size(), 1u);
  EXPECT_EQ(PFN_OP_Get_Device_HWND(0, nullptr), hb);  // the other station's notification stays
  // The first removal's remove-complete finds the other station still open, and no entry
  // of its own: it removes nothing.
  win32::device_change::WaitDelivered();
  EXPECT_EQ(Traced("Device has been removed"), 0u);
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);
  EXPECT_EQ(machine_.Remove(b), 0);
  EXPECT_EQ(Notices::Get().Removals(hb).size(), 1u);
  win32::device_change::WaitDelivered();
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
  EXPECT_EQ(Traced("Find device 0x"), 2u);
  // The second one's comes when no station is open.
  EXPECT_EQ(Traced("Device has been removed"), 1u);
  EXPECT_EQ(Notices::Get().RemovalCount(), 2u);
}

TEST_F(GlimdenTest, AHandleTheApplicationKeepsOpenVetoesTheRemoval) {
  const int a = machine_.Attach(kPanelProduct, u"11&1");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  HANDLE own = CreateFileW(machine_.InterfacePath(a).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  EXPECT_NE(machine_.Remove(a), 0);
  // The library let go of its own handle at the query, and stays closed after the failure.
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
  win32::device_change::WaitDelivered();
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
  EXPECT_TRUE(CloseHandle(own));
  EXPECT_EQ(machine_.Remove(a), 0);
}

// An orderly removal while an operation waits on a chip that holds its request: the library
// lets go of its handle at the query, which ends the operation in the station first, so that
// the call in flight does not keep the handle's file open and veto the removal.
TEST_F(GlimdenTest, AnOperationInFlightDoesNotVetoTheRemovalOfItsStation) {
  clock::ScopedSpeed real_time(1);  // a 2 s time-out is 2 s: far beyond the cancel
  const int a = machine_.Attach(kPanelProduct, u"26&1");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  HANDLE h = PFN_OP_Get_Device_HWND(0, nullptr);
  chip::Chip& adapter = machine_.Adapter(a);
  adapter.script().OnRequest(protocol::ReqSetBrightness,
                             {chip::ScriptKind::kTimeOut, chip::ScriptAction::kForever});
  std::atomic<HRESULT> result{S_OK};
  std::atomic<DWORD> error{0};
  std::thread operation([&] {
    result = PFN_OP_Set_Brightness_Value(h, 40);
    error = GetLastError();
  });
  ASSERT_TRUE(WaitUntil([&] { return adapter.HeldTransfers() == 1; }));
  EXPECT_EQ(machine_.Remove(a), 0);
  operation.join();
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(Notices::Get().Removals(h).size(), 1u);
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
}

TEST_F(GlimdenTest, ALeftButtonReleaseCallsBackOnTheStartThread) {
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONDOWN, {5, 5}));
  ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONUP, {5, 5}));
  ASSERT_TRUE(WaitUntil([] { return Notices::Get().Count() == 1; }));
  EXPECT_EQ(Notices::Get().Seen()[0], (Notice{nullptr, 1, ui_.id()}));
  // Other input in between is not reported; the next release is.
  ASSERT_TRUE(win32::input::InjectMouse(WM_MOUSEMOVE, {6, 6}));
  ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONUP, {6, 6}));
  ASSERT_TRUE(WaitUntil([] { return Notices::Get().Count() == 2; }));
}

TEST_F(GlimdenTest, ASecondStartRemovesTheHookAndAThirdFailsOnTheManager) {
  machine_.Attach(kPanelProduct, u"12&1");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  EXPECT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);
  EXPECT_EQ(win32::input::InstalledHooks(), 0u);
  EXPECT_EQ(Traced("Detach Mouse Process."), 1u);
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);  // the manager and its thread stay
  EXPECT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), E_FAIL);
  EXPECT_EQ(win32::input::InstalledHooks(), 1u);
}

TEST_F(GlimdenTest, DestroyClosesEverythingAndALaterStartWorksAgain) {
  const int a = machine_.Attach(kPanelProduct, u"13&1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(CountReaches(1));
    PFN_Destroy_GLIMDEN();
    EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
    EXPECT_EQ(win32::desktop::WindowCount(), 0u);
    EXPECT_EQ(win32::desktop::ClassCount(), 0u);
    EXPECT_EQ(win32::input::InstalledHooks(), 0u);
    EXPECT_EQ(win32::device_change::Registrations(), 0u);
  }
  EXPECT_EQ(Traced("The window class failed to register"), 0u);
  EXPECT_EQ(machine_.Remove(a), 0);              // no handle left open
  EXPECT_EQ(Notices::Get().RemovalCount(), 0u);  // Destroy closes without removal callbacks
}

// Another part of the application with a low-level hook of its own, installed before the
// library's: it sees input only when the newer hooks pass it on.
std::atomic<int> g_older_clicks{0};
LRESULT WINAPI OlderHookProc(int code, WPARAM wParam, LPARAM) {
  if (code == HC_ACTION && wParam == WM_LBUTTONUP) ++g_older_clicks;
  return 0;
}

TEST_F(GlimdenTest, TheHookEndsWithTheStartThreadAndALaterStartInstallsItAgain) {
  g_older_clicks = 0;
  machine_.Attach(kPanelProduct, u"16&1");
  UiThread other;
  HHOOK older = other.Run(
      [] { return SetWindowsHookExW(WH_MOUSE_LL, OlderHookProc, GetModuleHandleW(nullptr), 0); });
  ASSERT_NE(older, nullptr);
  {
    UiThread starter;
    ASSERT_EQ(starter.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);
    PFN_RegisterDeviceNotification(nullptr, Notices::Callback);
    ASSERT_TRUE(CountReaches(1));
    EXPECT_EQ(win32::input::InstalledHooks(), 2u);
  }  // the start thread ends without Destroy
  EXPECT_EQ(win32::input::InstalledHooks(), 1u);
  ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONUP, {1, 1}));
  ASSERT_TRUE(WaitUntil([] { return g_older_clicks == 1; }));
  EXPECT_EQ(Notices::Get().Arrivals(nullptr).size(), 0u);

  // The manager lives on: a Start on a living thread installs the hook again there.
  EXPECT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), E_FAIL);
  EXPECT_EQ(win32::input::InstalledHooks(), 2u);
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);
  ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONUP, {2, 2}));
  ASSERT_TRUE(WaitUntil([] { return Notices::Get().Arrivals(nullptr).size() == 1; }));
  EXPECT_EQ(Notices::Get().Arrivals(nullptr)[0].thread, ui_.id());
  ASSERT_TRUE(WaitUntil([] { return g_older_clicks == 2; }));  // passed on
  PFN_Destroy_GLIMDEN();
  EXPECT_EQ(win32::input::InstalledHooks(), 1u);
  EXPECT_EQ(Traced("Detach Mouse Process."), 1u);
  EXPECT_TRUE(other.Run([older] { return UnhookWindowsHookEx(older); }));
}

TEST_F(GlimdenTest, AHookThatCannotBeInstalledStartsNothing) {
  machine_.Attach(kPanelProduct, u"14&1");
  win32::input::FailHookInstalls(1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Start(), E_FAIL);
  EXPECT_EQ(Traced("!g_mouseHook (72) "), 1u);
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
  int product = -1;
  EXPECT_EQ(PFN_OP_Get_Device_HWND(0, &product), nullptr);
  EXPECT_EQ(product, 0);
  EXPECT_EQ(win32::desktop::WindowCount(), 0u);
  EXPECT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);  // installs now
  EXPECT_TRUE(CountReaches(1));
}

TEST_F(GlimdenTest, AStationWhosePathDoesNotFitAnEntryIsNotOpened) {
  const std::u16string instance(240, u'7');
  const int a = machine_.Attach(kPanelProduct, instance);
  ASSERT_GT(machine_.InterfacePath(a).size(), 260u);
  ASSERT_EQ(Start(), S_OK);
  const int b = machine_.Attach(kPanelProduct, u"15&1");
  ASSERT_TRUE(CountReaches(1));
  win32::device_change::WaitDelivered();
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 1u);
  (void)b;
}

// The handle and the product id of one index come from the same entry, while removals and
// arrivals move another station onto that index: index 0 flips between a narrow station that
// comes and goes and a wide one that stays.
TEST_F(GlimdenTest, AnIndexGivesTheHandleAndProductOfOneStationWhileTheTableChanges) {
  int narrow = machine_.Attach(kPanelProduct, u"24&0");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  machine_.Attach(kPanelProductWide, u"24&1");  // the second slot: index 1 while narrow is in
  ASSERT_TRUE(CountReaches(2));
  HANDLE wide = PFN_OP_Get_Device_HWND(1, nullptr);
  ASSERT_NE(wide, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      int product = -1;
      HANDLE h = PFN_OP_Get_Device_HWND(0, &product);
      const int expected = h == wide ? kPanelProductWide : h ? kPanelProduct : 0;
      mixed += product != expected;
      ++reads;
    }
  });
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::u16string instance = u"24&" + std::u16string(1, char16_t(u'A' + round % 26)) +
                                    std::u16string(1, char16_t(u'a' + round / 26));
    machine_.Unplug(narrow);  // the wide station becomes index 0
    ASSERT_TRUE(CountReaches(1));
    narrow = machine_.Attach(kPanelProduct, instance);  // the first slot again: index 0
    ASSERT_TRUE(CountReaches(2));
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

// A Start whose event or thread cannot be created leaves nothing behind, the mouse hook
// included: the next Start is a first one again and works.
TEST_F(GlimdenTest, AStartThatCannotCreateItsThreadOrEventRollsBackAndTheNextWorks) {
  machine_.Attach(kPanelProduct, u"17&1");
  const size_t handles = win32::OpenHandleCount();
  for (win32::Fault fault : {win32::Fault::kCreateEvent, win32::Fault::kCreateThread}) {
    SCOPED_TRACE(static_cast<int>(fault));
    win32::debug_output::Clear();
    win32::FailCalls(fault, 0, 1);
    EXPECT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), E_FAIL);
    win32::ClearFaults();
    EXPECT_EQ(win32::input::InstalledHooks(), 0u);
    EXPECT_EQ(win32::RunningThreads(), 0u);
    EXPECT_EQ(win32::OpenHandleCount(), handles);
    EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
    EXPECT_EQ(Traced("Detach Mouse Process."), 0u);

    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(win32::input::InstalledHooks(), 1u);
    EXPECT_TRUE(CountReaches(1));
    PFN_Destroy_GLIMDEN();
    EXPECT_EQ(win32::RunningThreads(), 0u);
    EXPECT_EQ(win32::OpenHandleCount(), handles);
  }
}

// An application calls Destroy from its callback, on the library's own thread (arrival,
// removal) or on the start thread (click): Destroy returns, every later export fails cleanly,
// and the library's thread ends and leaves nothing behind.
enum class DestroyOn { kArrival, kRemoval, kClick };
struct DestroyCase {
  const char* name;
  DestroyOn on;
};
void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

struct AfterDestroy {
  std::atomic<int> on{-1};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> returned{false};
  std::atomic<HANDLE> device{nullptr};  // a handle the library had opened
  std::atomic<DWORD> count{99};
  std::atomic<HANDLE> first{nullptr};
  std::atomic<int> product{-1};
  std::atomic<HRESULT> operation{S_OK};
};
AfterDestroy g_after;

void DestroyingCallback(void* context, HANDLE device, int arrived) {
  Notices::Callback(context, device, arrived);
  const bool click = device == nullptr;
  const auto on = static_cast<DestroyOn>(g_after.on.load());
  const bool now = (on == DestroyOn::kArrival && arrived && !click) ||
                   (on == DestroyOn::kRemoval && !arrived) || (on == DestroyOn::kClick && click);
  if (!now || g_after.destroyed.exchange(true)) return;
  PFN_Destroy_GLIMDEN();
  g_after.count = PFN_OP_Get_Device_Count();
  int product = -1;
  g_after.first = PFN_OP_Get_Device_HWND(0, &product);
  g_after.product = product;
  PFN_RegisterDeviceNotification(nullptr, Notices::Callback);
  g_after.operation = PFN_OP_Set_Brightness_Value(g_after.device, 10);
  PFN_Destroy_GLIMDEN();  // a second one finds nothing to do
  g_after.returned = true;
}

class DestroyFromCallbackTest : public GlimdenTest,
                                public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyFromCallbackTest, DestroyReturnsAndNothingIsLeft) {
  const DestroyCase& c = GetParam();
  g_after.on = -1;
  g_after.destroyed = g_after.returned = false;
  const size_t handles = win32::OpenHandleCount();
  ASSERT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);
  PFN_RegisterDeviceNotification(nullptr, DestroyingCallback);
  const int a = machine_.Attach(kPanelProduct, u"18&1");
  ASSERT_TRUE(WaitUntil([] { return Notices::Get().Count() == 1; }));  // its arrival was told
  ASSERT_EQ(PFN_OP_Get_Device_Count(), 1u);
  g_after.device = PFN_OP_Get_Device_HWND(0, nullptr);
  g_after.on = static_cast<int>(c.on);
  switch (c.on) {
    case DestroyOn::kArrival:
      machine_.Attach(kPanelProductWide, u"18&2");
      break;
    case DestroyOn::kRemoval:
      machine_.Unplug(a);
      break;
    case DestroyOn::kClick:
      ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONUP, {3, 3}));
      break;
  }
  ASSERT_TRUE(WaitUntil([] { return g_after.returned.load(); }));
  EXPECT_EQ(g_after.count, 0u);
  EXPECT_EQ(g_after.first, nullptr);
  EXPECT_EQ(g_after.product, 0);
  EXPECT_EQ(g_after.operation, E_FAIL);
  // The library's thread ends by itself and frees everything.
  EXPECT_TRUE(WaitUntil([] { return win32::RunningThreads() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return win32::OpenHandleCount() == handles; }));
  EXPECT_EQ(win32::desktop::WindowCount(), 0u);
  EXPECT_EQ(win32::desktop::ClassCount(), 0u);
  EXPECT_EQ(win32::input::InstalledHooks(), 0u);
  EXPECT_EQ(win32::device_change::Registrations(), 0u);
  // Nothing is reported after Destroy, and the stations were let go.
  const size_t seen = Notices::Get().Count();
  machine_.Settle();
  win32::device_change::WaitDelivered();
  EXPECT_EQ(Notices::Get().Count(), seen);
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(g_after.device, 10), E_FAIL);
  // A later Start is a first one.
  ASSERT_EQ(Start(), S_OK);
  EXPECT_TRUE(CountReaches(c.on == DestroyOn::kRemoval ? 0 : c.on == DestroyOn::kArrival ? 2 : 1));
}

const DestroyCase kDestroyCases[] = {
    {"FromTheArrivalCallback", DestroyOn::kArrival},
    {"FromTheRemovalCallback", DestroyOn::kRemoval},
    {"FromTheClickCallback", DestroyOn::kClick},
};
INSTANTIATE_TEST_SUITE_P(Callbacks, DestroyFromCallbackTest, ::testing::ValuesIn(kDestroyCases),
                         [](const ::testing::TestParamInfo<DestroyCase>& i) {
                           return i.param.name;
                         });

// A click callback that destroys the library while the library's thread is in an arrival
// callback that calls the exports: neither waits for the other.
struct Race {
  std::atomic<bool> in_arrival{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> arrival_done{false};
  std::atomic<bool> click_done{false};
  std::atomic<HANDLE> arrived{nullptr};
  void Reset() {
    in_arrival = destroying = arrival_done = click_done = false;
    arrived = nullptr;
  }
};
Race g_race;

// Waits for |flag| up to 30 s of real time, as Eventually does.
bool WaitFlag(const std::atomic<bool>& flag) {
  return WaitUntil([&] { return flag.load(); });
}

void RacingCallback(void* context, HANDLE device, int arrived) {
  Notices::Callback(context, device, arrived);
  if (device == nullptr) {  // the click, on the start thread
    if (!WaitFlag(g_race.in_arrival)) return;
    g_race.destroying = true;
    PFN_Destroy_GLIMDEN();
    g_race.click_done = true;
  } else if (arrived) {  // the arrival, on the library's thread
    g_race.arrived = device;
    g_race.in_arrival = true;
    if (!WaitFlag(g_race.destroying)) return;
    PFN_OP_Get_Device_Count();
    PFN_OP_Get_Device_HWND(0, nullptr);
    PFN_RegisterDeviceNotification(nullptr, RacingCallback);
    PFN_OP_Set_Brightness_Value(device, 20);
    g_race.arrival_done = true;
  }
}

TEST_F(GlimdenTest, DestroyFromAClickWhileAnArrivalCallbackCallsTheExports) {
  g_race.Reset();
  ASSERT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);
  PFN_RegisterDeviceNotification(nullptr, RacingCallback);
  ASSERT_TRUE(win32::input::InjectMouse(WM_LBUTTONUP, {4, 4}));
  machine_.Attach(kPanelProduct, u"19&1");
  EXPECT_TRUE(WaitFlag(g_race.arrival_done));
  EXPECT_TRUE(WaitFlag(g_race.click_done));
  EXPECT_TRUE(WaitUntil([] { return win32::RunningThreads() == 0; }));
  EXPECT_EQ(PFN_OP_Get_Device_Count(), 0u);
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(g_race.arrived, 21), E_FAIL);
}

// Destroy while an operation waits on a chip that holds its request: the operation is
// cancelled in the station within the attempt the chip holds (the station's retries would
// take five 2 s time-outs), Destroy returns only once it has returned, and nothing is left.
TEST_F(GlimdenTest, DestroyCancelsAnOperationTheChipHoldsAndWaitsForIt) {
  clock::ScopedSpeed real_time(1);  // a 2 s time-out is 2 s: far beyond the cancel
  constexpr size_t kStationAttempts = 5;
  const size_t handles = win32::OpenHandleCount();
  const std::vector<std::string> driver_pool = machine_.Leftovers();  // the driver's own
  machine_.Attach(kPanelProduct, u"23&1");
  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(CountReaches(1));
  HANDLE h = PFN_OP_Get_Device_HWND(0, nullptr);
  chip::Chip& adapter = machine_.Adapter(0);
  adapter.script().OnRequest(protocol::ReqSetBrightness,
                             {chip::ScriptKind::kTimeOut, chip::ScriptAction::kForever});
  std::atomic<HRESULT> result{S_OK};
  std::atomic<DWORD> error{0};
  std::thread operation([&] {
    result = PFN_OP_Set_Brightness_Value(h, 40);
    error = GetLastError();
  });
  ASSERT_TRUE(WaitUntil([&] { return adapter.HeldTransfers() == 1; }));
  PFN_Destroy_GLIMDEN();
  // Returned: the operation has ended in the station and the chip holds nothing.
  EXPECT_EQ(adapter.HeldTransfers(), 0u);
  operation.join();
  adapter.script().Clear();
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  size_t attempts = 0;
  for (const chip::LoggedRequest& r : adapter.log().VendorRequests())
    attempts += r.setup.bRequest == protocol::ReqSetBrightness;
  EXPECT_GE(attempts, 1u);
  EXPECT_LT(attempts, kStationAttempts);
  EXPECT_EQ(win32::RunningThreads(), 0u);
  EXPECT_EQ(win32::OpenHandleCount(), handles);
  machine_.Unplug(0);
  EXPECT_EQ(machine_.Leftovers(), driver_pool);
}

// A station removed after the application destroyed the library from a callback, while the
// library's thread still reads its messages: the library closes the handle at the query and
// keeps no claim on its value. The value is the system's again (the next handle opened may
// get it), so an operation on it fails as one on any closed handle does, not as one the
// library is still closing. The callback asks for the removal itself, so that the query
// reaches the library's window after Destroy, before its thread ends.
struct LateRemoval {
  PanelMachine* machine = nullptr;
  int station = -1;
  std::atomic<HANDLE> kept{nullptr};  // the station's handle, opened before the callback
  std::atomic<bool> done{false};
  std::atomic<NTSTATUS> removal{-1};
};
LateRemoval g_late;

void RemovingCallback(void* context, HANDLE device, int arrived) {
  Notices::Callback(context, device, arrived);
  if (!arrived || !device || device == g_late.kept || g_late.done) return;
  PFN_Destroy_GLIMDEN();
  g_late.removal = g_late.machine->Remove(g_late.station);
  g_late.done = true;
}

TEST_F(GlimdenTest, AStationRemovedAfterDestroyFromACallbackLeavesNoClaimOnItsHandle) {
  g_late.machine = &machine_;
  g_late.station = machine_.Attach(kPanelProduct, u"25&1");
  g_late.kept = nullptr;
  g_late.done = false;
  g_late.removal = -1;
  ASSERT_EQ(ui_.Run([] { return PFN_Start_GLIMDEN(nullptr); }), S_OK);
  ASSERT_TRUE(CountReaches(1));
  g_late.kept = PFN_OP_Get_Device_HWND(0, nullptr);
  ASSERT_NE(g_late.kept.load(), nullptr);
  PFN_RegisterDeviceNotification(nullptr, RemovingCallback);
  machine_.Attach(kPanelProductWide, u"25&2");  // its arrival callback destroys and removes
  ASSERT_TRUE(WaitUntil([] { return g_late.done.load(); }));
  EXPECT_EQ(g_late.removal, 0);  // the library let go of its handle at the query
  EXPECT_EQ(Traced("Find device 0x"), 1u);
  EXPECT_TRUE(WaitUntil([] { return win32::RunningThreads() == 0; }));
  SetLastError(0);
  EXPECT_EQ(PFN_OP_Set_Brightness_Value(g_late.kept, 10), E_FAIL);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The exported class's two assignments hand back the object assigned to, never the source.
TEST(CGlimdenTest, CopyAndMoveAssignmentReturnTheAssignedObject) {
  CGlimden a, b;
  EXPECT_EQ(&(a = b), &a);
  EXPECT_EQ(&(b = a), &b);
  EXPECT_EQ(&(a = std::move(b)), &a);
  EXPECT_EQ(&(a = a), &a);
  CGlimden& (CGlimden::*copy)(const CGlimden&) = &CGlimden::operator=;
  CGlimden& (CGlimden::*move)(CGlimden &&) = &CGlimden::operator=;
  EXPECT_EQ(&(b.*copy)(a), &b);
  EXPECT_EQ(&(b.*move)(CGlimden{}), &b);
}

}  // namespace
}  // namespace vorn::panelapi::testing
