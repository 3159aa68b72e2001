// The panel operations in flight on each device handle, so that the library can end the ones
// on the handles it owns before it closes them: a closing handle takes no new operation, the
// ones in flight are cancelled in the station, and the close waits until they have returned.
#pragma once

#include "platform/win32/types.h"

namespace vorn::panelapi {

// Counts one operation on |device|; false (nothing to send) once the library is closing it.
// Every true result is followed by one EndOperation.
bool BeginOperation(HANDLE device);
void EndOperation(HANDLE device);

// Refuses new operations on |device|, cancels those in flight and returns once all have
// returned. The handle stays refused until ForgetDevice.
void EndOperationsOn(HANDLE device);
// After the handle is closed: its value names nothing of the library's any more; operations
// on it still in flight are counted until they return.
void ForgetDevice(HANDLE device);

}  // namespace vorn::panelapi
