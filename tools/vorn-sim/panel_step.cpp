/*
 * Runs one panel scenario from start to finish. A PanelStation brings up the driver and the
 * simulated adapter. A MessageThread starts the panel library on a thread that pumps messages.
 * RunPanelStep then calls the library's brightness, rotation and night-light exports on the one
 * device the library opened, clearing the chip's request log just before so that only their
 * traffic is printed. After the library is destroyed and the thread is joined, the chip's panel
 * state is compared with the options and the station is stopped. Any leftover, problem or capture
 * write failure turns the exit code to 1.
 */
#include "tools/vorn-sim/panel_step.h"

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "panelapi/glimden.h"
#include "panelapi/panel_operations.h"
#include "platform/win32/thread.h"
#include "platform/win32/window.h"
#include "protocol/vendor_request.h"
#include "sim/machine/panel_station.h"
#include "sim/machine/wait.h"

namespace vorn::sim {
namespace {

constexpr int kWaitSeconds = 30;

// The application's message thread: the library's mouse hook is installed on the thread that
// starts the library, which must read its messages.
class MessageThread {
 public:
  // The constructor blocks on the future until the new thread has a message queue and has sent its
  // id, so id_ is valid for posting before the constructor returns; that wait also keeps the
  // captured promise alive.
  MessageThread() {
    std::promise<DWORD> id;
    std::future<DWORD> got = id.get_future();
    thread_ = std::thread([&id] {
      win32::desktop::EnsureQueue();
      id.set_value(GetCurrentThreadId());
      MSG msg;
      // GetMessageW returns 0 on WM_QUIT and -1 on error, so either result ends the loop.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    id_ = got.get();
  }
  ~MessageThread() {
    // Ends the loop above so that join returns.
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  // Runs the library's start call on the message thread, so the hook it installs belongs to that
  // thread, and blocks for its HRESULT. The task is captured by reference, which holds because
  // result.get() waits for the task to run.
  HRESULT StartLibrary() {
    std::packaged_task<HRESULT()> task([] { return PFN_Start_GLIMDEN(nullptr); });
    std::future<HRESULT> result = task.get_future();
    win32::desktop::QueueCall(id_, [&task] { task(); });
    return result.get();
  }

 private:
  std::thread thread_;
  DWORD id_ = 0;
};

// Any HRESULT other than S_OK prints as E_FAIL.
const char* Result(HRESULT hr) { return hr == S_OK ? "S_OK" : "E_FAIL"; }

// The panel requests the chip received since the log was last cleared.
void PrintPanelRequests(chip::Chip& adapter) {
  for (const chip::LoggedRequest& r : adapter.log().VendorRequests()) {
    // Only requests owned by PanelRequests are printed; a request code with no entry in the vendor
    // request table prints as "?".
    if (!chip::PanelRequests::Owns(r.setup)) continue;
    const protocol::VendorRequestInfo* info = protocol::FindVendorRequest(r.setup.bRequest);
    const char* name = info ? info->Name : nullptr;
    std::printf("panel: chip received 0x%02X %s value 0x%04X index 0x%04X length %u: %s\n",
                r.setup.bRequest, name ? name : "?", r.setup.wValue, r.setup.wIndex,
                r.setup.wLength,
                r.status == usb::TransferStatus::kSuccess ? "answered" : "refused");
  }
}

}  // namespace

int RunPanelStep(const PanelStepOptions& o) {
  PanelStation station;
  std::string error;
  // The capture runs from before the adapter attaches.
  if (!o.capture.empty() && !station.Adapter().capture().Open(o.capture, &error)) {
    std::fprintf(stderr, "vorn-sim: cannot capture: %s\n", error.c_str());
    return 1;
  }
  if (!station.Start(&error)) {
    std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
    return 1;
  }
  chip::Chip& adapter = station.Adapter();
  bool ok = true;
  {
    MessageThread app;
    const HRESULT started = app.StartLibrary();
    // Success needs both S_OK from the start call and the library reporting exactly one device
    // within kWaitSeconds.
    if (started != S_OK || !WaitReal([] { return PFN_OP_Get_Device_Count() == 1; }, kWaitSeconds)) {
      std::printf("panel: the library did not open the adapter (start %s, %u devices)\n",
                  Result(started), static_cast<unsigned>(PFN_OP_Get_Device_Count()));
      // The library is destroyed before returning; app's destructor then ends and joins the
      // message thread.
      PFN_Destroy_GLIMDEN();
      return 1;
    }
    int product = 0;
    // Index 0 is the only device, since the wait above required a count of 1.
    HANDLE device = PFN_OP_Get_Device_HWND(0, &product);
    if (!o.quiet)
      std::printf("panel: the library opened adapter 0x%04X\n", static_cast<unsigned>(product));
    // Cleared so that PrintPanelRequests shows only the requests caused by the three calls below.
    adapter.log().Clear();

    const HRESULT brightness = PFN_OP_Set_Brightness_Value(device, o.brightness);
    const HRESULT rotation = PFN_OP_Set_Rotate_State(device, static_cast<int>(o.rotation));
    // Bytes of the night-light value: view, mode (1: on with a level), level.
    const HRESULT night =
        PFN_OP_NIGHT_LIGHT_CONTROL(device, static_cast<int>(0x100u | (o.night_level & 0xFF) << 16));
    // For night level 8, the night-light value passed above is 0x00080100: view 0 in the low byte,
    // then mode 1, then level 8.
    std::printf("panel: brightness %u %s, rotation state %u %s, night light level %u %s\n",
                o.brightness, Result(brightness), o.rotation, Result(rotation), o.night_level,
                Result(night));
    if (!o.quiet) PrintPanelRequests(adapter);
    ok = brightness == S_OK && rotation == S_OK && night == S_OK;
    // Destroyed while app still pumps messages; leaving the block then joins the thread before the
    // chip's state is read.
    PFN_Destroy_GLIMDEN();
  }

  const chip::PanelState state = adapter.panel().State();
  std::printf("panel: the chip holds brightness %u, rotation %u, night light mode %u level %u\n",
              state.brightness, state.rotation, state.night_light_mode[0],
              state.night_light_level[0]);
  // The chip holds the rotation one below the library's state, so rotation state 2 expects 1; the
  // night light must be in mode 1 on view 0.
  const bool held = state.brightness == o.brightness && state.rotation == o.rotation - 1 &&
                    state.night_light_mode[0] == 1 && state.night_light_level[0] == o.night_level;
  // The station goes with the adapter, and must leave nothing behind.
  const std::vector<std::string> left = station.Stop();
  for (const std::string& l : left) std::printf("panel: left behind: %s\n", l.c_str());
  const std::vector<std::string> problems = station.Problems();
  for (const std::string& p : problems) std::printf("panel: problem: %s\n", p.c_str());
  bool captured = true;
  if (!o.capture.empty()) {
    captured = adapter.capture().Close();
    std::printf("panel: capture: %s, %llu records%s\n", o.capture.c_str(),
                static_cast<unsigned long long>(adapter.capture().Records()),
                captured ? "" : " (a write failed, the file is incomplete)");
    // The error stream says so too, as for every file a run cannot write.
    if (!captured)
      std::fprintf(stderr, "vorn-sim: --capture %s: a write failed, the file is incomplete\n",
                   o.capture.c_str());
  }
  // Returns 0 only when all three calls returned S_OK, the chip holds every value, and nothing was
  // left behind, reported as a problem, or lost from the capture.
  return ok && held && left.empty() && problems.empty() && captured ? 0 : 1;
}

}  // namespace vorn::sim
