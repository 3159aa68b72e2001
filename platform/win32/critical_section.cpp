/*
 * Builds critical sections on a heap-allocated recursive mutex, keeping an atomic owner id and a
 * recursion count beside it so that a Leave from a thread that does not hold the section can be
 * refused.
 */
#include "platform/win32/critical_section.h"

#include <mutex>

#include "platform/win32/debug_output.h"
#include "platform/win32/thread.h"

namespace {
std::recursive_mutex* LockOf(CRITICAL_SECTION* s) {
  return static_cast<std::recursive_mutex*>(s->Lock);
}

void Entered(CRITICAL_SECTION* s) {
  // Written only after the lock is taken, so only the owner changes these.
  s->OwningThread.store(GetCurrentThreadId());
  ++s->RecursionCount;
}
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  section->Lock = new std::recursive_mutex;
  section->OwningThread.store(0);
  section->RecursionCount = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section->OwningThread.load() != 0)
    OutputDebugStringA("DeleteCriticalSection: the section is still held\n");
  delete LockOf(section);
  section->Lock = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  LockOf(section)->lock();
  Entered(section);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  if (!LockOf(section)->try_lock()) return FALSE;
  Entered(section);
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (section->OwningThread.load() != GetCurrentThreadId()) {
    OutputDebugStringA("LeaveCriticalSection: the calling thread does not hold the section\n");
    return;
  }
  // Cleared before the unlock: clearing after it could wipe the id of a thread that had just
  // entered.
  if (--section->RecursionCount == 0) section->OwningThread.store(0);
  LockOf(section)->unlock();
}
