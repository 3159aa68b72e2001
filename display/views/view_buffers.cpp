/*
 * Sizes, allocates and frees a view's two frame buffers, the source copy and the staging area,
 * which sit in the view's SystemMemObj with its ready and consumed events and hand-off lock.
 * CreateSystemMemoryObject must run first. AllocFrameBuffers then sizes both buffers from the
 * largest offered mode and replaces any earlier pair. SystemMemoryFree releases the buffers and
 * events but leaves the object itself for its owner to release.
 */
#include "display/views/view_buffers.h"

#include "display/device/device.h"
#include "display/modes/modes.h"
#include "platform/win32/handle.h"
#include "platform/win32/synch.h"

namespace vorn::display {
namespace {

constexpr uint8_t kFormatModeMoreStaging = 2;

// Nulls the handle after closing it, so a second call on the same field does nothing.
void CloseIf(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

}  // namespace

uint32_t ViewBufferFrameBytes(const ViewContext* view) {
  // Rows are rounded up to 32 pixels of 4 bytes: a width of 1366 gives (1397 >> 5) = 43 blocks of
  // 128 bytes, or 5504 bytes a row, and 1080 rows give 5,944,320 bytes.
  const uint64_t bytes =
      uint64_t{(view->Modes.ModeMaxWidth + 31) >> 5} * view->Modes.ModeMaxHeight * 128;
  // A size past the signed 32-bit range yields 0, which AllocFrameBuffers refuses.
  return bytes > 0x7FFFFFFFu ? 0 : static_cast<uint32_t>(bytes);
}

NTSTATUS CreateSystemMemoryObject(ViewContext* view) {
  SorvikDevice* device = view->Owner;
  // An object that already exists, as CreateViewContext leaves it, is reused and reset rather than
  // allocated again.
  if (!view->SystemMem)
    view->SystemMem = static_cast<SystemMemObj*>(HeapZalloc(device, sizeof(SystemMemObj)));
  SystemMemObj* obj = view->SystemMem;
  if (!obj) return STATUS_UNSUCCESSFUL;
  *obj = SystemMemObj{};
  obj->Owner = view;
  obj->ReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Both events are manual-reset; ConsumedEvent starts signalled while ReadyEvent starts clear.
  obj->ConsumedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!obj->ReadyEvent || !obj->ConsumedEvent) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(CreateWaitLock(device, &obj->HandoffLock))) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

void FreeFrameBuffers(ViewContext* view) {
  SystemMemObj* obj = view->SystemMem;
  if (!obj) return;
  if (obj->pSourceBuf) HeapRelease(view->Owner, obj->pSourceBuf);
  if (obj->Staging) HeapRelease(view->Owner, obj->Staging);
  obj->pSourceBuf = nullptr;
  obj->Staging = nullptr;
  obj->SourceBufSize = obj->StagingSize = 0;
  obj->WritePos = obj->InFlight = 0;
}

NTSTATUS AllocFrameBuffers(ViewContext* view) {
  SystemMemObj* obj = view->SystemMem;
  if (!obj) return STATUS_UNSUCCESSFUL;
  // The old pair is released first, so each call replaces the buffers and resets WritePos and
  // InFlight, even when it then fails.
  FreeFrameBuffers(view);
  SorvikDevice* device = view->Owner;
  const uint32_t frame = ViewBufferFrameBytes(view);
  // FormatMode 2 or the three-frame setting selects the larger staging count.
  const uint32_t frames = device->ThreeStagingFrames || device->FormatMode == kFormatModeMoreStaging
                              ? kStagingFramesMore
                              : kStagingFramesNormal;
  const uint64_t staging = uint64_t{frame} * frames + kStagingExtraBytes;
  // This is checked before anything is allocated, so a refused size leaves the view with no
  // buffers.
  if (frame == 0 || staging > 0x7FFFFFFFu) return STATUS_UNSUCCESSFUL;
  obj->pSourceBuf = static_cast<uint8_t*>(HeapZalloc(device, frame));
  obj->Staging = static_cast<uint8_t*>(HeapZalloc(device, static_cast<size_t>(staging)));
  if (!obj->pSourceBuf || !obj->Staging) {
    // A half-made pair is released, so either both buffers exist with their sizes or neither does.
    FreeFrameBuffers(view);
    return STATUS_UNSUCCESSFUL;
  }
  obj->SourceBufSize = frame;
  obj->StagingSize = static_cast<uint32_t>(staging);
  obj->WritePos = 0;
  return STATUS_SUCCESS;
}

void SystemMemoryFree(ViewContext* view) {
  SystemMemObj* obj = view->SystemMem;
  if (!obj) return;
  FreeFrameBuffers(view);
  CloseIf(&obj->ReadyEvent);
  CloseIf(&obj->ConsumedEvent);
  // The hand-off lock is a child of the USB target and goes with it.
  obj->HandoffLock = nullptr;
}

}  // namespace vorn::display
