// The station services. They add no lock of their own (only the station's count of requests
// in progress and its gate, see PipeCall): each runs on its caller's thread under the IRQL rules of
// the pipe operation it calls. A null child, a child without a parent, or a wrong endpoint code is
// STATUS_INVALID_PARAMETER and reaches no pipe; a pipe the station does not have (or that lacks the
// operation) is STATUS_INVALID_DEVICE_STATE.
#include "station/bus/station_services.h"

#include "station/bus/child_pdo_extension.h"
#include "station/device/control_request.h"
#include "station/device/station_extension.h"
#include "station/device/station_start.h"
#include "station/driver/kernel_utils.h"
#include "station/pipes/bulk_out_pipe.h"
#include "station/pipes/interrupt_pipe.h"

namespace vorn::station {
namespace {

StationExtension* Parent(ChildPdoExtension* child) {
  if (!child || !child->ParentFdo) return nullptr;
  return Station(child->ParentFdo);
}

// A call into the station's pipes counts as a request in progress of the station: its STOP
// and REMOVE wait for every such request before they destroy the pipes, and a call that comes
// once the station stopped (its children stay until the next start) reaches no pipe. Without
// it a child's request could read a pipe's table while the stop clears it and call a pipe
// already destroyed.
class PipeCall {
 public:
  explicit PipeCall(StationExtension* station) : station_(station) {
    if (!station_) return;
    AcquireIoCount(station_);
    const ULONG state = __atomic_load_n(&station_->FdoState, __ATOMIC_SEQ_CST);
    // The gate as well: a START that fails after making the pipes destroys them in its
    // cleanup, which waits for the calls inside but not for the I/O count.
    open_ = state != kFdoStopped && state != kFdoRemoved && EnterPipeCall(station_);
  }
  ~PipeCall() {
    if (!station_) return;
    if (open_) LeavePipeCall(station_);
    ReleaseIoCount(station_);
  }
  PipeCall(const PipeCall&) = delete;
  PipeCall& operator=(const PipeCall&) = delete;
  bool open() const { return open_; }

 private:
  StationExtension* station_;
  bool open_ = false;
};

// The pipe table |slot| of the child's station, when the child and the endpoint are right and
// |call| holds the station.
NTSTATUS PipeOf(ChildPdoExtension* child, const PipeCall& call, UCHAR endpoint, UCHAR wanted,
                ULONG slot, PipeOps** ops) {
  StationExtension* station = Parent(child);
  if (!station || endpoint != wanted) return STATUS_INVALID_PARAMETER;
  if (!call.open()) return STATUS_INVALID_DEVICE_STATE;
  *ops = &station->Pipes[slot];
  return (*ops)->Object ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

}  // namespace

PVOID SvcGetModuleContext(ChildPdoExtension* child) {
  return child ? child->ModuleContext : nullptr;
}

ULONG SvcGetTime(ChildPdoExtension* child) {
  StationExtension* station = Parent(child);
  return station ? static_cast<ULONG>(MillisecondsSinceStart(station)) : 0;
}

NTSTATUS SvcControlTransfer(ChildPdoExtension* child, ULONG direction_flags, USHORT urb_function,
                            UCHAR request, USHORT value, USHORT index, ULONG length, PVOID buffer,
                            ULONG* transferred, LARGE_INTEGER* timeout, ULONG* usbd_status) {
  StationExtension* station = Parent(child);
  if (!station) return STATUS_INVALID_PARAMETER;
  PipeCall call(station);
  if (!call.open()) return STATUS_INVALID_DEVICE_STATE;
  PipeOps& ops = station->Pipes[kControlPipe];
  if (!ops.Object || !ops.ControlTransfer) return STATUS_INVALID_DEVICE_STATE;
  // The call holds the station: a STOP or a query waits for it, so it must not wait for the
  // chip without a bound. A child's request that names none gets the station's own.
  LARGE_INTEGER bound;
  if (!timeout) {
    bound.QuadPart = kVendorRequestTimeout;
    timeout = &bound;
  }
  return ops.ControlTransfer(ops.Object, direction_flags, urb_function, request, value, index,
                             length, buffer, transferred, timeout, usbd_status);
}

NTSTATUS SvcWriteAndWait(ChildPdoExtension* child, UCHAR endpoint,
                         const protocol::BusMessageHeader* header, ULONG header_length,
                         ULONG* header_bytes, const void* data, ULONG length, ULONG* data_bytes,
                         PVOID reserved, ULONG* usbd_status) {
  PipeOps* ops = nullptr;
  // Checked like the others, but not held across the call: its wait has no bound, and a stop
  // waiting for it could wait for ever. No child uses it.
  NTSTATUS status;
  {
    PipeCall call(Parent(child));
    status = PipeOf(child, call, endpoint, kBulkOutEndpointCode, kBulkOutPipe, &ops);
  }
  if (!NT_SUCCESS(status)) return status;
  if (!ops->WriteAndWait) return STATUS_INVALID_DEVICE_STATE;
  return ops->WriteAndWait(ops->Object, header, header_length, header_bytes, data, length,
                           data_bytes, reserved, usbd_status);
}

NTSTATUS SvcWriteAsync(ChildPdoExtension* child, UCHAR endpoint,
                       const protocol::BusMessageHeader* header, ULONG header_length,
                       const void* data, ULONG length, ULONG* request_id,
                       WriteCompletion completion, PVOID context, IRP* irp) {
  PipeOps* ops = nullptr;
  PipeCall call(Parent(child));
  NTSTATUS status = PipeOf(child, call, endpoint, kBulkOutEndpointCode, kBulkOutPipe, &ops);
  if (!NT_SUCCESS(status)) return status;
  if (!ops->WriteAsync) return STATUS_INVALID_DEVICE_STATE;
  return ops->WriteAsync(ops->Object, header, header_length, data, length, request_id, completion,
                         context, irp);
}

NTSTATUS SvcWaitInterruptMessage(ChildPdoExtension* child, UCHAR endpoint, PVOID buffer,
                                 ULONG length, ULONG* request_id, InterruptMessageCallback callback,
                                 PVOID context, PVOID data) {
  PipeOps* ops = nullptr;
  PipeCall call(Parent(child));
  NTSTATUS status = PipeOf(child, call, endpoint, kInterruptInEndpointCode, kInterruptPipe, &ops);
  if (!NT_SUCCESS(status)) return status;
  if (!ops->WaitInterruptMessage) return STATUS_INVALID_DEVICE_STATE;
  return ops->WaitInterruptMessage(ops->Object, ChildChannel(child), buffer, length, request_id,
                                   callback, context, data);
}

NTSTATUS SvcSetReadHandler(ChildPdoExtension* child, UCHAR endpoint, ReadHandlerRoutine routine,
                           PVOID context, PVOID data) {
  PipeOps* ops = nullptr;
  PipeCall call(Parent(child));
  NTSTATUS status = PipeOf(child, call, endpoint, kBulkInEndpointCode, kBulkInPipe, &ops);
  if (!NT_SUCCESS(status)) return status;
  if (!ops->SetReadHandler) return STATUS_INVALID_DEVICE_STATE;
  return ops->SetReadHandler(ops->Object, ChildChannel(child), routine, context, data);
}

void SvcFlushChannel(ChildPdoExtension* child) {
  StationExtension* station = Parent(child);
  if (!station) return;
  DelayMilliseconds(5);
  PipeCall call(station);
  if (!call.open()) return;
  for (ULONG slot : {kControlPipe, kInterruptPipe, kBulkInPipe, kBulkOutPipe}) {
    PipeOps& ops = station->Pipes[slot];
    if (ops.Object && ops.FlushChannel) ops.FlushChannel(ops.Object, ChildChannel(child));
  }
}

void SvcSpare(ChildPdoExtension* child) {
  StationExtension* station = Parent(child);
  if (!station) return;
  PipeCall call(station);
  if (!call.open()) return;
  PipeOps& ops = station->Pipes[kBulkOutPipe];
  if (ops.Object && ops.Notify) ops.Notify(ops.Object);
}

void SvcFlushBulkOutChannel(ChildPdoExtension* child, ULONG channel) {
  StationExtension* station = Parent(child);
  if (!station) return;
  PipeCall call(station);
  if (!call.open()) return;
  PipeOps& ops = station->Pipes[kBulkOutPipe];
  if (ops.Object && ops.FlushChannel) ops.FlushChannel(ops.Object, channel);
}

void SvcWithdrawBulkOutRequest(ChildPdoExtension* child, ULONG channel, ULONG request_id) {
  StationExtension* station = Parent(child);
  if (!station) return;
  PipeCall call(station);
  if (!call.open()) return;
  PipeOps& ops = station->Pipes[kBulkOutPipe];
  // Only the station's own bulk-OUT pipe knows its requests by id.
  if (ops.Object && ops.FlushChannel == bulk_out::FlushChannel)
    bulk_out::WithdrawRequest(ops.Object, channel, request_id);
}

void SvcWithdrawInterruptWait(ChildPdoExtension* child, UCHAR endpoint, ULONG request_id) {
  StationExtension* station = Parent(child);
  if (!station || endpoint != kInterruptInEndpointCode) return;
  PipeCall call(station);
  if (!call.open()) return;
  WithdrawInterruptWait(station->Pipes[kInterruptPipe], ChildChannel(child), request_id);
}

StationServiceTable MakeStationServiceTable() {
  StationServiceTable table{};
  table.GetModuleContext = SvcGetModuleContext;
  table.GetTime = SvcGetTime;
  table.ControlTransfer = SvcControlTransfer;
  table.WriteAndWait = SvcWriteAndWait;
  table.WriteAsync = SvcWriteAsync;
  table.WaitInterruptMessage = SvcWaitInterruptMessage;
  table.SetReadHandler = SvcSetReadHandler;
  table.FlushChannel = SvcFlushChannel;
  table.Spare = SvcSpare;
  table.FlushBulkOutChannel = SvcFlushBulkOutChannel;
  table.WithdrawBulkOutRequest = SvcWithdrawBulkOutRequest;
  table.WithdrawInterruptWait = SvcWithdrawInterruptWait;
  return table;
}

}  // namespace vorn::station
