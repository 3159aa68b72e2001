#include "panelapi/operations_in_flight.h"

#include <map>

#include "platform/win32/critical_section.h"
#include "platform/win32/file_api.h"
#include "platform/win32/synch.h"

namespace vorn::panelapi {
namespace {

// How often the cancel is made again while operations remain: one that had passed its Begin
// but not yet reached the station when the cancel went out is cancelled by the next.
constexpr DWORD kCancelAgainMilliseconds = 1;

struct InFlight {
  int operations = 0;
  bool closing = false;
};

struct Registry {
  Registry() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  std::map<HANDLE, InFlight> devices;  // under lock
};

Registry& R() {
  static auto* registry = new Registry;
  return *registry;
}

struct Held {
  Held() { EnterCriticalSection(&R().lock); }
  ~Held() { LeaveCriticalSection(&R().lock); }
};

}  // namespace

bool BeginOperation(HANDLE device) {
  Held held;
  InFlight& d = R().devices[device];
  if (d.closing) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return false;
  }
  ++d.operations;
  return true;
}

void EndOperation(HANDLE device) {
  Held held;
  auto it = R().devices.find(device);
  if (it == R().devices.end()) return;
  if (--it->second.operations == 0 && !it->second.closing) R().devices.erase(it);
}

void EndOperationsOn(HANDLE device) {
  {
    Held held;
    R().devices[device].closing = true;
  }
  for (;;) {
    {
      Held held;
      if (R().devices[device].operations == 0) return;
    }
    CancelIoEx(device, nullptr);
    Sleep(kCancelAgainMilliseconds);
  }
}

void ForgetDevice(HANDLE device) {
  Held held;
  auto it = R().devices.find(device);
  if (it == R().devices.end()) return;
  // Operations still in flight (a handle closed at a removal) stay counted until they return,
  // so that they never count against a later handle given the same value.
  if (it->second.operations == 0)
    R().devices.erase(it);
  else
    it->second.closing = false;
}

}  // namespace vorn::panelapi
