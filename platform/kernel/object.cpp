/*
 * Keeps a table of reference-counted kernel objects and a table of handles, both behind one mutex.
 * An object is registered with its type and a destroy routine and starts with one reference. Each
 * handle maps a numeric value to an object and holds a reference of its own. Dropping the last
 * reference erases the record and runs the destroy routine. Lookups by handle check the object's
 * type by comparing type pointers. Event objects are built on this, with their handle owning the
 * only reference.
 */
#include "platform/kernel/object.h"

#include <map>
#include <mutex>

#include "platform/kernel/violations.h"

namespace {

OBJECT_TYPE g_thread_type{"Thread"};
OBJECT_TYPE g_event_type{"Event"};
OBJECT_TYPE g_file_type{"File"};
OBJECT_TYPE g_device_type{"Device"};
// The exported type pointers point at these variables, and types are compared by address, so each
// named type must stay a single object.
POBJECT_TYPE g_thread_ptr = &g_thread_type;
POBJECT_TYPE g_event_ptr = &g_event_type;
POBJECT_TYPE g_file_ptr = &g_file_type;
POBJECT_TYPE g_device_ptr = &g_device_type;

struct Record {
  POBJECT_TYPE type;
  long refs;
  void (*destroy)(void*);
};

// Handle values start at 0x1000 and step by 4, so the first two handles are 0x1000 and 0x1004;
// values only grow and are never handed out again.
struct ObjectState {
  std::mutex lock;
  std::map<void*, Record> objects;
  std::map<uintptr_t, void*> handles;
  uintptr_t next_handle = 0x1000;
};

ObjectState& S() {
  // The state is never deleted, so it stays usable even while static objects are being destroyed.
  static ObjectState* s = new ObjectState;
  return *s;
}

void DestroyEvent(void* p) { delete static_cast<KEVENT*>(p); }

}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_ptr;
POBJECT_TYPE* ExEventObjectType = &g_event_ptr;
POBJECT_TYPE* IoFileObjectType = &g_file_ptr;
POBJECT_TYPE* IoDeviceObjectType = &g_device_ptr;

using vorn::kernel::ReportViolation;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* info) {
  if (object) *object = nullptr;
  ObjectState& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto h = s.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (h == s.handles.end()) return STATUS_INVALID_HANDLE;
  auto o = s.objects.find(h->second);
  if (o == s.objects.end()) return STATUS_INVALID_HANDLE;
  // A null type accepts any object. On success the caller owns one extra reference and must drop
  // it with ObDereferenceObject.
  if (type && o->second.type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  ++o->second.refs;
  if (object) *object = h->second;
  if (info) *info = OBJECT_HANDLE_INFORMATION{0, 0x001F0003};
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
  ObjectState& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto o = s.objects.find(object);
  if (o == s.objects.end()) {
    ReportViolation("reference to %p, which is not a kernel object", object);
    return;
  }
  ++o->second.refs;
}

void ObDereferenceObject(PVOID object) {
  void (*destroy)(void*) = nullptr;
  {
    ObjectState& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto o = s.objects.find(object);
    if (o == s.objects.end()) {
      ReportViolation("dereference of %p, which is not a kernel object (or is gone)", object);
      return;
    }
    if (--o->second.refs == 0) {
      destroy = o->second.destroy;
      s.objects.erase(o);
    }
  }
  // The destroy routine runs after the lock is released, so it can call back into these functions
  // without deadlocking on the non-recursive mutex.
  if (destroy) destroy(object);
}

NTSTATUS ZwClose(HANDLE handle) {
  void* object;
  {
    ObjectState& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto h = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (h == s.handles.end()) return STATUS_INVALID_HANDLE;
    object = h->second;
    // The handle is erased before the reference is dropped, so a lookup of the closed handle fails
    // even if other references keep the object alive.
    s.handles.erase(h);
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

namespace vorn::kernel {

KEVENT* CreateEventObject(EVENT_TYPE type, bool initial_state, HANDLE* handle) {
  auto* event = new KEVENT;
  KeInitializeEvent(event, type, initial_state);
  // The count goes from 1 at registration to 2 when CreateHandle adds its reference, then back to
  // 1; ZwClose on the handle then destroys the event.
  internal::RegisterObject(event, *ExEventObjectType, DestroyEvent);
  *handle = internal::CreateHandle(event);
  ObDereferenceObject(event);  // the handle holds it now
  return event;
}

size_t OpenHandleCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().handles.size();
}

namespace internal {

void RegisterObject(void* object, POBJECT_TYPE type, void (*destroy)(void*)) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Registering an address that is already registered replaces its record, which resets its count
  // to 1.
  S().objects[object] = Record{type, 1, destroy};
}

bool IsRegistered(void* object) {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().objects.count(object) != 0;
}

HANDLE CreateHandle(void* object) {
  ObjectState& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto o = s.objects.find(object);
  // An unregistered object gets no handle, and the caller receives null.
  if (o == s.objects.end()) return nullptr;
  ++o->second.refs;
  uintptr_t value = s.next_handle;
  s.next_handle += 4;
  s.handles[value] = object;
  return reinterpret_cast<HANDLE>(value);
}

void* LookupHandle(HANDLE handle, POBJECT_TYPE type) {
  ObjectState& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto h = s.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (h == s.handles.end()) return nullptr;
  auto o = s.objects.find(h->second);
  if (o == s.objects.end() || (type && o->second.type != type)) return nullptr;
  return h->second;
}

}  // namespace internal
}  // namespace vorn::kernel
