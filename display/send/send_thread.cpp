/*
 * Runs the send thread. It waits on the stop event and on each view's ready event, copies a
 * signalled view's hand-off out under the hand-off lock, and passes it to SendHandoff. SendHandoff
 * checks that the packet lies in the staging ring, then picks a builder by packet kind and surface
 * format. Every packet taken is handed back through the view's consumed event, and a failed one
 * asks for a full refresh. An overrun of the acknowledgement ring clears the ring, refreshes both
 * views and marks the next pass as a first pass, and between passes the thread sleeps to hold the
 * bandwidth limit.
 */
#include "display/send/send_thread.h"

#include <atomic>

#include "display/device/trace.h"
#include "display/frames/frame_ack.h"
#include "display/send/packet_builders.h"
#include "display/send/send_trace.h"
#include "display/views/dirty_rects.h"
#include "platform/win32/performance_counter.h"
#include "platform/win32/synch.h"

namespace vorn::display {
namespace {

// A limit of 255, like 0, turns pacing off.
constexpr uint8_t kNoLimit = 255;
// Put on the packets of the one pass after a resync, and only while FormatMode reads 0.
constexpr uint8_t kResyncFlags = protocol::kDescriptorFlagFirstPass;
// While a present view has no hand-off events yet, the loop looks again this often.
constexpr DWORD kEventPollMs = 50;

bool Signalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

HANDLE ReadyOf(const ViewContext& view) {
  return view.SystemMem ? view.SystemMem->ReadyEvent : nullptr;
}

// After the ring overran: forget every payload in flight and send both views whole.
void Resync(SorvikDevice* device, ViewContext* failed) {
  TracePoint(kTraceBringUp, kTraceInfo, kTraceUnitPipeline, kMsgResync, {failed->Index});
  if (device->AckRing.Lock) {
    LockUntimed(device, device->AckRing.Lock);
    ClearFrameAckRing(&device->AckRing);
    Unlock(device, device->AckRing.Lock);
  }
  for (ViewContext& view : device->Views)
    if (view.DirtyLock) RequestFullRefresh(&view);
}

}  // namespace

uint32_t PacingSleepMs(uint8_t limit, uint64_t elapsedTicks, uint64_t frequency,
                       uint32_t lastLength) {
  // Worked: limit 10, a last message of 1,000,000 bytes and 30 ms elapsed give a target of
  // 1,000,000 / 10,000 = 100 ms, so the thread sleeps 70 ms; once elapsed time reaches the target
  // the result is 0.
  if (limit == 0 || limit == kNoLimit || frequency == 0) return 0;
  const uint64_t elapsed = elapsedTicks * 1000 / frequency;
  const uint64_t target = lastLength / (uint32_t{limit} * 1000u);
  return target > elapsed ? static_cast<uint32_t>(target - elapsed) : 0;
}

NTSTATUS SendHandoff(ViewContext* view, uint8_t* staging, uint32_t stagingSize,
                     const FrameHandoff& h, uint8_t flags) {
  // In the check below, Offset is tested before stagingSize - Offset is computed, so the
  // subtraction cannot wrap. Checking that the edges are in order keeps the right - left and
  // bottom - top widths from wrapping.
  const uint32_t index = view->Index;
  // The packet must lie in the ring the encode thread wrote it into.
  if (!staging || h.Offset > stagingSize || h.Length > stagingSize - h.Offset ||
      h.Length < protocol::kBusMessageHeaderSize || h.right < h.left || h.bottom < h.top) {
    TracePoint(kTraceBringUp, kTraceError, kTraceUnitPipeline, kMsgBadHandoff,
               {index, h.PacketKind, h.SurfaceFormat, h.Length});
    return STATUS_UNSUCCESSFUL;
  }
  uint8_t* packet = staging + h.Offset;
  const uint32_t w = static_cast<uint32_t>(h.right - h.left);
  const uint32_t ht = static_cast<uint32_t>(h.bottom - h.top);
  const uint32_t x = static_cast<uint32_t>(h.left), y = static_cast<uint32_t>(h.top);
  const uint32_t f = h.SurfaceFormat;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  bool built = true;
  // Full and rectangle kinds are numbered per view (the view 0 kind plus the view index), so a
  // packet tagged for the other view is refused. The JPEG patch kind has one value for both views.
  if (h.PacketKind == protocol::ToWire(protocol::FramePacketKind::FullView0) + index) {
    if (f == kSurfaceRgb24)
      status = BuildFull9(view, packet, h.Length, w, ht, flags);
    else if (f == kSurfacePlanar || f == kSurfaceSemiPlanar)
      status = BuildFullRaw(view, packet, h.Length, w, ht, flags, f);
    else if (f == kSurfaceJpeg)
      status = BuildFullJpeg(view, packet, h.Length, w, ht, flags);
    else
      built = false;
  } else if (h.PacketKind == protocol::ToWire(protocol::FramePacketKind::RectView0) + index) {
    if (f == kSurfaceSemiPlanar)
      status = BuildRectRaw(view, packet, h.Length, x, y, w, ht, flags, f);
    else if (f == kSurfaceJpeg)
      status = BuildRectJpeg(view, packet, h.Length, x, y, w, ht, flags);
    else
      built = false;
  } else if (h.PacketKind == protocol::ToWire(protocol::FramePacketKind::JpegPatch)) {
    if (f == kSurfaceJpeg)
      status = BuildPatchJpeg(view, packet, h.Length, h.left, h.top, h.right, h.bottom, flags);
    else if (f == kSurfaceSemiPlanar)
      status = BuildPatch6(view, packet, h.Length, h.left, h.top, h.right, h.bottom);
    else if (f == kSurfaceRgb24)
      status = BuildPatch9(view, packet, h.Length, h.left, h.top, h.right, h.bottom, h.Patch);
    else
      built = false;
  } else {
    built = false;
  }
  // An unknown kind, or a format its kind does not take, is refused before any builder runs, so
  // nothing is sent or booked.
  if (!built) {
    TracePoint(kTraceBringUp, kTraceError, kTraceUnitPipeline, kMsgBadHandoff,
               {index, h.PacketKind, f, h.Length});
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status))
    TracePoint(kTraceBringUp, kTraceError, kTraceUnitPipeline, kMsgBuildFailed,
               {index, h.PacketKind, f, static_cast<uint32_t>(status)});
  return status;
}

DWORD WINAPI SendThread(LPVOID parameter) {
  auto* device = static_cast<SorvikDevice*>(parameter);
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  bool resync_pending = false;

  for (;;) {
    // Index 0 is the stop event. WaitForMultipleObjects reports the lowest signalled index, so a
    // stop wins over pending ready events.
    HANDLE events[1 + kViewCountMax];
    DWORD count = 0;
    events[count++] = device->SendThread.StopEvent;
    // A present view whose SystemMem is not set up yet has no ready event to wait on, so the wait
    // falls back to a 50 ms poll and the array is rebuilt to pick the event up later.
    bool all_events = true;
    for (const ViewContext& view : device->Views) {
      if (HANDLE ready = ReadyOf(view))
        events[count++] = ready;
      else if (view.Present)
        all_events = false;
    }
    const DWORD which =
        WaitForMultipleObjects(count, events, FALSE, all_events ? INFINITE : kEventPollMs);
    if (which == WAIT_OBJECT_0) return 0;
    if (which == WAIT_TIMEOUT) continue;
    if (which == WAIT_FAILED) {
      // A view's events went away under the thread: only the stop event is waited on then.
      if (WaitForSingleObject(device->SendThread.StopEvent, kEventPollMs) == WAIT_OBJECT_0)
        return 0;
      continue;
    }

    // Which event woke the wait is not used, since every view is polled below. FormatMode is read
    // atomically, once per pass.
    const uint8_t format_mode = std::atomic_ref<uint8_t>(device->FormatMode).load();
    // The resync flag lasts one pass and is dropped even when FormatMode is not 0.
    const uint8_t flags = resync_pending && format_mode == 0 ? kResyncFlags : 0;
    resync_pending = false;
    const uint8_t limit = device->BandwidthLimit;
    LARGE_INTEGER start{};
    if (limit != 0 && limit != kNoLimit) QueryPerformanceCounter(&start);

    uint32_t last_length = 0;
    bool overran = false;
    for (ViewContext& view : device->Views) {
      SystemMemObj* mem = view.SystemMem;
      if (!mem || !Signalled(mem->ReadyEvent)) continue;
      // Resetting before the hand-off is read means a new hand-off signalled after this point
      // stays signalled for the next pass.
      ResetEvent(mem->ReadyEvent);
      LockUntimed(device, mem->HandoffLock);
      // The send works from these copies, so the hand-off lock is not held across the bus write.
      const FrameHandoff handoff = mem->Handoff;
      uint8_t* staging = mem->Staging;
      const uint32_t staging_size = mem->StagingSize;
      Unlock(device, mem->HandoffLock);
      // When both views send in one pass, only the later one's length sets the pacing.
      last_length = handoff.Length;

      const NTSTATUS status = SendHandoff(&view, staging, staging_size, handoff, flags);
      if (!NT_SUCCESS(status)) {
        RequestFullRefresh(&view);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
          Resync(device, &view);
          // Only this view's packet is released here: the other view's, if it waits, is
          // still to be sent and its staging space must stay untouched until then.
          SetEvent(mem->ConsumedEvent);
          resync_pending = true;
          overran = true;
          break;
        }
      }
      // This is set after a failed send too, so the encode thread gets its staging space back
      // whether the packet went out or not.
      SetEvent(mem->ConsumedEvent);
    }
    // An overrun skips pacing and starts the next pass at once, and that pass carries the resync
    // flag.
    if (overran) continue;

    if (limit != 0 && limit != kNoLimit) {
      LARGE_INTEGER now{};
      QueryPerformanceCounter(&now);
      const uint32_t ms = PacingSleepMs(limit, static_cast<uint64_t>(now.QuadPart - start.QuadPart),
                                        static_cast<uint64_t>(frequency.QuadPart), last_length);
      // Paced on the stop event, so that a stop does not wait for the rest of the pass.
      if (ms && WaitForSingleObject(device->SendThread.StopEvent, ms) == WAIT_OBJECT_0) return 0;
    }
  }
}

}  // namespace vorn::display
