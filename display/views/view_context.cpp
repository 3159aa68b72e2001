/*
 * Builds and tears down a view. CreateViewContext constructs the ViewContext in the caller's
 * storage and gives it a cursor context, a system-memory object, an EDID buffer, four events, five
 * wait locks and an optional gamma copy, returning at the first failure. DestroyViewContext stops
 * the view's threads before releasing the same resources, then nulls each pointer and Owner. A
 * view with no Owner is refused, so a second destroy does nothing and reports failure.
 */
#include <new>

#include "display/bringup/bring_up.h"
#include "display/bringup/device_threads.h"
#include "display/cursor/cursor.h"
#include "display/modes/modes.h"
#include "display/views/present.h"
#include "display/views/view_buffers.h"
#include "platform/win32/handle.h"
#include "platform/win32/synch.h"

namespace vorn::display {
namespace {

// Nulls the handle after closing it, so a repeat call does nothing.
void CloseIf(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

}  // namespace

NTSTATUS CreateViewContext(SorvikDevice* device, ViewContext* view, uint16_t index,
                           uint32_t slot_count, uint32_t slot_base) {
  // Placement construction: the storage belongs to the caller and is not allocated here.
  new (view) ViewContext();
  view->Index = index;
  view->Owner = device;

  // Slot count and base are narrowed to 8 bits, so values above 255 wrap.
  view->Hwc =
      CreateCursorContext(view, static_cast<uint8_t>(slot_count), static_cast<uint8_t>(slot_base));
  view->SystemMem = static_cast<SystemMemObj*>(HeapZalloc(device, sizeof(SystemMemObj)));
  if (!view->Hwc || !view->SystemMem) return STATUS_UNSUCCESSFUL;

  view->EdidBuffer = static_cast<uint8_t*>(HeapZalloc(device, kEdidInitialCapacity));
  // On failure EdidCapacity is left at 0, so it never describes a buffer that does not exist.
  if (!view->EdidBuffer) {
    view->EdidCapacity = 0;
    return STATUS_UNSUCCESSFUL;
  }
  view->EdidCapacity = kEdidInitialCapacity;

  // DirtyEvent and StopEvent are manual-reset and start clear; SecondViewEvent and CursorEvent
  // reset themselves after releasing one waiter.
  view->DirtyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  view->SecondViewEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  view->StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  view->CursorEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!view->DirtyEvent || !view->SecondViewEvent || !view->StopEvent || !view->CursorEvent)
    return STATUS_UNSUCCESSFUL;
  view->ThreadsRunning = 0;

  // The locks are created in this order, and the first failing status is returned as it is.
  for (WDFWAITLOCK* lock : {&view->EncodeStateLock, &view->DirtyLock, &view->CursorLock,
                            &view->FrameLock, &view->ModeLock}) {
    NTSTATUS status = CreateWaitLock(device, lock);
    if (!NT_SUCCESS(status)) return status;
  }
  // The object allocated above is reused, reset and given its events and hand-off lock.
  if (!NT_SUCCESS(CreateSystemMemoryObject(view))) return STATUS_UNSUCCESSFUL;

  // Without the copy the view simply offers no gamma.
  view->GammaCopy = static_cast<uint8_t*>(HeapZalloc(device, kGammaRampSize));
  return STATUS_SUCCESS;
}

NTSTATUS DestroyViewContext(ViewContext* view) {
  SorvikDevice* device = view->Owner;
  if (!device) return STATUS_UNSUCCESSFUL;
  // Runs before any event or buffer below is released.
  StopViewThreads(view);
  view->hDisplayContext = 0;  // dropped: the host's ReleaseDisplay is not called at close
  CloseIf(&view->DirtyEvent);
  CloseIf(&view->SecondViewEvent);
  CloseIf(&view->CursorEvent);
  CloseIf(&view->StopEvent);
  // Releases the buffers and events while SystemMem is still valid; the object itself is released
  // a few lines below.
  SystemMemoryFree(view);
  FreeSystemFrame(view);
  ReleaseModes(view);
  HeapRelease(device, view->SystemMem);
  HeapRelease(device, view->GammaCopy);
  FreeCursorContext(view->Hwc);
  HeapRelease(device, view->EdidBuffer);
  // Next is read before the node is released, so the whole retired list is freed.
  while (RetiredEdid* retired = view->RetiredEdids) {
    view->RetiredEdids = retired->Next;
    HeapRelease(device, retired->Buffer);
    HeapRelease(device, retired);
  }
  view->SystemMem = nullptr;
  view->GammaCopy = nullptr;
  view->Hwc = nullptr;
  view->EdidBuffer = nullptr;
  view->EdidCapacity = 0;
  // The wait locks are children of the USB target and go with it.
  view->EncodeStateLock = view->DirtyLock = view->CursorLock = view->FrameLock = nullptr;
  view->ModeLock = nullptr;
  view->Owner = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace vorn::display
