/*
 * Lists the device interfaces of one class. SetupDiGetClassDevsW copies the enabled interface
 * paths into a heap InterfaceSet, returns its address as the HDEVINFO and records it in a
 * process-wide live set. Every other call checks the handle against that set first.
 * SetupDiEnumDeviceInterfaces marks the chosen entry in the caller's SP_DEVICE_INTERFACE_DATA, and
 * SetupDiGetDeviceInterfaceDetailW reads that mark to copy the path out.
 * SetupDiDestroyDeviceInfoList unregisters the set and frees it.
 */
#include "platform/win32/setupapi.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win32/kernel_link.h"

namespace vorn::win32::setup {
namespace {

// Fixed at creation: interfaces enabled or disabled later are not seen through an open set.
struct InterfaceSet {
  GUID guid;
  std::vector<std::u16string> paths;
};

struct Sets {
  std::mutex lock;
  std::set<InterfaceSet*> live;
};
// Allocated once and never freed, so the registry stays usable during static destruction.
Sets& S() {
  static auto* s = new Sets;
  return *s;
}

// Only compares the pointer with the live set and never reads through it. Any value never handed
// out, such as INVALID_HANDLE_VALUE or a destroyed set, gives null.
InterfaceSet* Lookup(HDEVINFO set) {
  auto* s = static_cast<InterfaceSet*>(set);
  std::lock_guard<std::mutex> guard(S().lock);
  return S().live.count(s) ? s : nullptr;
}

}  // namespace

std::u16string UserPath(std::u16string_view link) {
  std::u16string path(link);
  if (path.size() >= 4 && path.compare(0, 4, u"\\??\\") == 0) path[1] = u'\\';
  return path;
}

size_t OpenSets() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().live.size();
}

}  // namespace vorn::win32::setup

namespace setup = vorn::win32::setup;

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
  if (!(flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  // No enumerator filter is supported and the class GUID is required; the window handle is
  // ignored.
  if (!classGuid || enumerator) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* s = new setup::InterfaceSet{*classGuid, {}};
  for (const WString& link : vorn::win32::kernel_link::EnabledInterfaces(*classGuid))
    s->paths.push_back(setup::UserPath(link));
  // The set is filled before it is published, so Lookup can only find complete sets.
  std::lock_guard<std::mutex> guard(setup::S().lock);
  setup::S().live.insert(s);
  return s;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  setup::InterfaceSet* s = setup::Lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(setup::S().lock);
    setup::S().live.erase(s);
  }
  delete s;
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* classGuid,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
  setup::InterfaceSet* s = setup::Lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A wrong cbSize reports ERROR_INVALID_USER_BUFFER even when other arguments are bad too.
  if (deviceInfo || !classGuid || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(data && data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)
                     ? ERROR_INVALID_USER_BUFFER
                     : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An index past the end, or a request for another class, gives ERROR_NO_MORE_ITEMS, which ends
  // the usual loop over index 0, 1, 2, ...
  if (*classGuid != s->guid || index >= s->paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = s->guid;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = index + 1;  // which entry this is; 0 is never one
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
  setup::InterfaceSet* s = setup::Lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Reserved must be a mark that SetupDiEnumDeviceInterfaces left for this set, in
  // 1..paths.size().
  if (!data || data->Reserved == 0 || data->Reserved > s->paths.size() || deviceInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string& path = s->paths[data->Reserved - 1];
  // The header up to DevicePath plus the path and its terminator in WCHARs: a 10-character path
  // needs offsetof(DevicePath) + 22 bytes.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (path.size() + 1) * sizeof(WCHAR));
  // Written before any buffer check, so a size query with a null detail still learns the size.
  if (requiredSize) *requiredSize = need;
  if (!detail) {
    // A null detail with size 0 is the size query (ERROR_INSUFFICIENT_BUFFER); a null detail with
    // a non-zero size is a bad buffer.
    SetLastError(detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (detailSize < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize stays as the caller set it; only the path and its terminator are written.
  std::memcpy(
      reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath),
      path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

LPWSTR CharUpperW(LPWSTR text) {
  // Pointer values below 0x10000 are returned without being read; only ASCII a-z change, every
  // other character stays.
  if (!text || reinterpret_cast<uintptr_t>(text) < 0x10000) return text;
  for (WCHAR* p = text; *p; ++p)
    if (*p >= u'a' && *p <= u'z') *p = static_cast<WCHAR>(*p - (u'a' - u'A'));
  return text;
}
