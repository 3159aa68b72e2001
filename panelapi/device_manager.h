// The device manager of the panel library: one per process, with its table of opened
// stations, the notification thread and its hidden message-only window.
//
// Every open and every removal runs on the notification thread; the table is read and
// changed only under the manager's lock, by that thread and by the exports alike. Each
// opened station has its own handle notification, so the query-remove of one station
// releases only its own registration. The application's callback is always called without
// any of the library's locks, so it may call every export, Destroy included.
#pragma once

#include <atomic>

#include "panelapi/glimden.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/device_notify.h"
#include "platform/win32/window.h"

namespace vorn::panelapi {

constexpr int kMaxDevices = 260;
constexpr size_t kPathChars = 260;  // with the terminator

// The lock around the device table.
class CVornNSLock {
 public:
  CVornNSLock() { InitializeCriticalSection(&section_); }
  virtual ~CVornNSLock() { DeleteCriticalSection(&section_); }
  CVornNSLock(const CVornNSLock&) = delete;
  CVornNSLock& operator=(const CVornNSLock&) = delete;
  void Lock() { EnterCriticalSection(&section_); }
  void Unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

// One opened station.
class CQorUsb {
 public:
  // |path| must fit the entry (below kPathChars characters); OpenPanelDevice tests it.
  CQorUsb(HANDLE handle, const WCHAR* path);
  ~CQorUsb() {}

  uint64_t handle;                    // INVALID_HANDLE_VALUE once closed
  WCHAR path[kPathChars];             // upper-cased device interface path
  HDEVNOTIFY notification = nullptr;  // this station's handle notification
};

class CPanelDeviceManager {
 public:
  CPanelDeviceManager();
  // Stops the thread (Stop) when it still runs.
  ~CPanelDeviceManager();
  CPanelDeviceManager(const CPanelDeviceManager&) = delete;
  CPanelDeviceManager& operator=(const CPanelDeviceManager&) = delete;

  HRESULT StartNotificationThread();
  // Ends the manager and frees it; nothing is reported after it. The operations in flight on
  // its devices are cancelled and have returned when it returns. Called on any other thread,
  // it has the notification thread close everything and waits for it; called on the
  // notification thread itself (from a callback), it only ends the thread's loop, and the
  // thread closes everything and frees the manager as the last thing it does.
  void Destroy();

  void SetCallback(PanelNotifyCallback callback);
  // The registered callback, or null once the manager is being destroyed.
  PanelNotifyCallback Callback();
  // Calls the callback when one is registered and the manager is not being destroyed.
  void Notify(HANDLE device, int arrived);

  DWORD DeviceCount();
  // The handle of the |index|-th opened device in table order (0 up to the count), so that
  // every index below the count names a present device whatever slots have been freed; its
  // product id goes to |productId| when given. Both are read from the entry under one hold of
  // the lock, so a removal or arrival in between never pairs one device's handle with
  // another's product id. No device: null, and product id 0.
  HANDLE GetDevice(int index, int* productId);

  CVornNSLock lock;

 private:
  // Has the notification thread close every device and destroy its window, and waits for the
  // thread to end (the thread lets the window class go, which the last user unregisters); safe
  // when the thread never ran or has ended already.
  void Stop();
  // The entry of the |index|-th opened device; called with the lock.
  CQorUsb* NthEntry(int index);
  // Cancels the operations in flight on every opened device and waits until they returned.
  void EndAllOperations();
  // The end of a manager destroyed from its own thread, run by that thread after its loop.
  void FreeFromOwnThread();
  static DWORD WINAPI NotificationThread(LPVOID manager);
  static LRESULT WINAPI NotifyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  DWORD RunNotificationThread();
  void EnumeratePresent();
  void OnDeviceArrival(LPARAM broadcast);
  void OnQueryRemove(LPARAM broadcast);
  void OnDeviceRemoveComplete(LPARAM broadcast);
  // Opens the station at |path| (upper-cased) unless it is open already: 1 when it was
  // open, -1 when it cannot be opened, 0 otherwise. Calls the callback for a new device.
  int OpenPanelDevice(const WCHAR* path);
  // Closes the entry's handle and notification and frees slot |slot|; called with the lock.
  CQorUsb* TakeEntry(int slot);
  static void CloseEntry(CQorUsb* entry);
  void CloseAllDevices();
  void UnregisterNotifications();

  PanelNotifyCallback callback_ = nullptr;
  CQorUsb* devices_[kMaxDevices] = {};
  HINSTANCE class_instance_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HWND window_ = nullptr;
  HDEVNOTIFY interface_notification_ = nullptr;
  HANDLE ready_ = nullptr;  // set once the thread has its window, or has ended without one
  std::atomic<bool> stopping_{false};  // Destroy has begun: no open, no callback from now on
  bool free_on_exit_ = false;          // destroyed from its own thread; read and written by it only
  int reserved_ = 3;
};

// The product id a path stands for: 0x0A5E or 0x0C41 by the device-path filter, else 0.
int ProductIdOfPath(const WCHAR* path);

}  // namespace vorn::panelapi
