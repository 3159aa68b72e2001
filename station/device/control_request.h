// The station's own vendor requests on its control pipe: one routine that every module of the
// station sends them through, bounded by the station's vendor request time-out.
#pragma once

#include "platform/kernel/base.h"
#include "platform/kernel/sync.h"

namespace vorn::station {

struct StationExtension;

// How long one vendor request may wait for the chip: 2 s, as a relative count of 100 ns. A chip
// that does not answer must not hold the start, the worker or a control code (and the pipe's
// mutex) for ever.
constexpr LONGLONG kVendorRequestTimeout = -20'000'000;

// One vendor device request of |length| bytes on |station|'s control pipe, |direction| the
// transfer flags, waiting at most kVendorRequestTimeout. |transferred| (may be null) is zeroed
// first and then receives the bytes moved. STATUS_DEVICE_NOT_READY while the station has no
// control pipe.
NTSTATUS StationVendorRequest(StationExtension* station, ULONG direction, UCHAR request,
                              USHORT value, USHORT index, PVOID buffer, ULONG length,
                              ULONG* transferred = nullptr);
// The same with a bound of the caller's own (null: the control pipe's own handling only).
NTSTATUS StationVendorRequest(StationExtension* station, ULONG direction, UCHAR request,
                              USHORT value, USHORT index, PVOID buffer, ULONG length,
                              ULONG* transferred, const LARGE_INTEGER* timeout);
// The same within kVendorRequestTimeout, ended at once with STATUS_CANCELLED when |cancel| (may
// be null: not cancellable) is set: the wait for the pipe, the attempt the chip holds and the
// retries all end.
NTSTATUS CancellableVendorRequest(StationExtension* station, ULONG direction, UCHAR request,
                                  USHORT value, USHORT index, PVOID buffer, ULONG length,
                                  ULONG* transferred, KEVENT* cancel);

}  // namespace vorn::station
