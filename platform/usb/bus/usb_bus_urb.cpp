// URBs: checked, turned into transfers on the device, completed at DISPATCH_LEVEL.
#include <algorithm>
#include <cstring>

#include "platform/kernel/violations.h"
#include "platform/nt/scheduling.h"
#include "platform/usb/bus/usb_bus_internal.h"

namespace vorn::usb {
namespace {

// The transfer this thread is handing to the device just now (BusOptions::
// complete_bulk_out_at_once): a completion that comes for it before Submit returns came at once.
thread_local const Work* t_submitting = nullptr;

// Maps a device-side transfer outcome to the NTSTATUS and USBD_STATUS pair that the URB's caller
// sees. Any value not listed falls to the default, STATUS_UNSUCCESSFUL with a transaction error;
// kPending, which FinishIrp checks for, is one of these. Example: kStall gives STATUS_UNSUCCESSFUL
// with USBD_STATUS_STALL_PID, so a client can tell a stall from other failures by the USBD code
// alone.
void StatusOf(TransferStatus s, NTSTATUS* status, USBD_STATUS* usbd) {
  switch (s) {
    case TransferStatus::kSuccess:
      *status = STATUS_SUCCESS;
      *usbd = USBD_STATUS_SUCCESS;
      return;
    case TransferStatus::kStall:
      *status = STATUS_UNSUCCESSFUL;
      *usbd = USBD_STATUS_STALL_PID;
      return;
    case TransferStatus::kCancelled:
      *status = STATUS_CANCELLED;
      *usbd = USBD_STATUS_CANCELED;
      return;
    case TransferStatus::kDeviceGone:
      *status = STATUS_DEVICE_NOT_CONNECTED;
      *usbd = USBD_STATUS_DEVICE_GONE;
      return;
    default:
      *status = STATUS_UNSUCCESSFUL;
      *usbd = USBD_STATUS_XACT_ERROR;
      return;
  }
}

// The transfer's buffer: the caller's address, else the one its MDL describes. A length past
// what the MDL describes would let the device move bytes beyond the caller's buffer: that is
// reported and the URB gets no buffer, so it is refused.
PVOID UrbBuffer(PVOID buffer, PMDL mdl, ULONG length) {
  // A direct buffer address wins even when an MDL is also given. In that case the length is not
  // checked against the MDL.
  if (buffer) return buffer;
  // With neither a buffer nor an MDL the result is null. Callers treat that as an error only when
  // the URB's length is nonzero.
  if (!mdl) return nullptr;
  if (length > MmGetMdlByteCount(mdl)) {
    kernel::ReportViolation("URB of %u bytes on an MDL of %u bytes", length,
                            MmGetMdlByteCount(mdl));
    return nullptr;
  }
  // The mapping call returns null if the MDL cannot be mapped. Callers handle that exactly like a
  // missing buffer.
  return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

// The bytes a URB of |function| must hold for the bus to read its fields (0: not served).
size_t MinimumUrbLength(USHORT function) {
  // Each served function must have its whole request structure within the header's Length before
  // any field is read. SELECT_CONFIGURATION needs only the part before its first interface record,
  // because the records vary in number and SelectConfiguration checks each one as it walks them.
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
      return sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_CONTROL_TRANSFER:
      return sizeof(_URB_CONTROL_TRANSFER);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    default:
      // A zero lets any length pass the size check in BusInternalControl. The function then
      // reaches the dispatch switch's default, which answers STATUS_NOT_SUPPORTED.
      return 0;
  }
}

// Used for every synchronous answer, success included. It writes the USBD status into the URB
// header and then hands the IRP and the NT status to CompleteNow.
NTSTATUS Fail(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd) {
  urb->UrbHeader.Status = usbd;
  return CompleteNow(irp, status);
}

// The cancel routine that StartAsync sets on a pending URB IRP. It releases the system cancel spin
// lock first, so the port lock and the device call below are never taken while that lock is held.
// If TransferDone has already erased the IRP from the pending map, there is nothing to do.
void CancelUrb(DEVICE_OBJECT* pdo, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Port* port = Ext(pdo)->port;
  std::shared_ptr<Work> w;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    auto it = port->pending.find(irp);
    if (it != port->pending.end()) w = it->second;
  }
  if (!w) return;
  // The flag by itself stops a transfer that has not reached the device yet, because StartTransfer
  // checks it. A transfer already submitted also needs the device's cancel, and its completion
  // then comes back through TransferDone.
  w->cancel_requested = true;
  port->bus->Count(&BusCounters::cancelled);
  if (w->submitted) port->device->Cancel(w->transfer);
}

// SELECT_CONFIGURATION: fills the caller's interface records from the device's configuration.
NTSTATUS SelectConfiguration(Port* port, IRP* irp, URB* urb) {
  // This function runs synchronous control transfers that each wait up to five seconds. A call
  // above PASSIVE_LEVEL is reported, but the request still goes ahead.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kernel::ReportViolation("SELECT_CONFIGURATION at IRQL %d", KeGetCurrentIrql());
  auto& sc = urb->UrbSelectConfiguration;
  Transfer t;
  // A null configuration descriptor means unconfigure. SET_CONFIGURATION with value 0 is sent and
  // its outcome ignored, then every pipe is dropped. Later pipe or bulk URBs that carry old
  // handles then fail because FindPipe returns null.
  if (!sc.ConfigurationDescriptor) {
    t.setup = SetupPacket{kTypeStandard | kRecipientDevice, kRequestSetConfiguration, 0, 0, 0};
    RunSync(*port->device, t, std::chrono::seconds(5));
    std::lock_guard<std::mutex> guard(port->lock);
    port->pipes.clear();
    port->configuration_value = 0;
    return Fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  // Only the one configuration the port holds can be selected. The caller's descriptor is compared
  // with it by bConfigurationValue alone.
  auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(port->config.data());
  if (sc.ConfigurationDescriptor->bConfigurationValue != config->bConfigurationValue)
    return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  // end marks the limit that the URB header's Length allows. Each interface record must reach at
  // least its Pipes array inside that limit before any of its fields is read.
  uint8_t* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
  auto* info = &sc.Interface;
  std::vector<std::unique_ptr<Pipe>> pipes;
  // Interface records are consumed in order, one for each interface the configuration declares.
  // Each record is located by the Length of the record before it, and one bad record fails the
  // whole request.
  for (int n = 0; n < config->bNumInterfaces; ++n) {
    if (reinterpret_cast<uint8_t*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end ||
        info->Length < 24)
      return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    // Finds the interface descriptor that matches the caller's interface number and alternate
    // setting. The -1 arguments leave class, subclass and protocol unconstrained.
    auto* desc = USBD_ParseConfigurationDescriptorEx(config, config, info->InterfaceNumber,
                                                     info->AlternateSetting, -1, -1, -1);
    if (!desc) return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    // The caller's record must hold one pipe record per endpoint. With three endpoints it needs
    // the fixed part plus three USBD_PIPE_INFORMATION entries; anything shorter gets
    // BUFFER_TOO_SMALL.
    if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                           desc->bNumEndpoints * sizeof(USBD_PIPE_INFORMATION))
      return Fail(irp, urb, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL);
    info->Class = desc->bInterfaceClass;
    info->SubClass = desc->bInterfaceSubClass;
    info->Protocol = desc->bInterfaceProtocol;
    // The interface handle given back is a pointer into port->config's bytes.
    info->InterfaceHandle = desc;
    info->NumberOfPipes = desc->bNumEndpoints;
    // The search for each endpoint starts right after the interface descriptor, then right after
    // the endpoint just found. The nth endpoint found therefore fills Pipes[n].
    uint8_t* p = reinterpret_cast<uint8_t*>(desc) + desc->bLength;
    for (ULONG e = 0; e < desc->bNumEndpoints; ++e) {
      auto* ep = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(
          USBD_ParseDescriptors(config, config->wTotalLength, p, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (!ep) return Fail(irp, urb, STATUS_DEVICE_DATA_ERROR, USBD_STATUS_INVALID_PARAMETER);
      USBD_PIPE_INFORMATION& pi = info->Pipes[e];
      // A zero maximum transfer size from the caller means the USBD default. The value becomes the
      // pipe's max_transfer, the limit that bulk and interrupt URBs are checked against.
      if (pi.MaximumTransferSize == 0) pi.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      // The low two bits of bmAttributes are the USB transfer type: 0 control, 1 isochronous, 2
      // bulk, 3 interrupt. That is the same order as USBD_PIPE_TYPE, so the value is used
      // directly.
      auto pipe = std::make_unique<Pipe>(
          Pipe{port, ep->bEndpointAddress, static_cast<uint8_t>(ep->bmAttributes & 3),
               ep->wMaxPacketSize, ep->bInterval, pi.MaximumTransferSize});
      pi.MaximumPacketSize = ep->wMaxPacketSize;
      pi.EndpointAddress = ep->bEndpointAddress;
      pi.Interval = ep->bInterval;
      pi.PipeType = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & 3);
      // The handle the client passes back later is the raw Pipe address. FindPipe accepts a handle
      // only if it equals a pipe the port currently owns.
      pi.PipeHandle = pipe.get();
      pipes.push_back(std::move(pipe));
      p = reinterpret_cast<uint8_t*>(ep) + ep->bLength;
    }
    // The walk steps by the caller's record Length, not by the pipe count, so a record may be
    // larger than it needs to be.
    info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<uint8_t*>(info) +
                                                         info->Length);
  }
  // Pipes are built in a local vector and installed only after the device accepts
  // SET_CONFIGURATION. On any earlier failure the port's existing pipes and configuration value
  // stay as they were.
  t.setup = SetupPacket{kTypeStandard | kRecipientDevice, kRequestSetConfiguration,
                        config->bConfigurationValue, 0, 0};
  TransferStatus ts = RunSync(*port->device, t, std::chrono::seconds(5));
  NTSTATUS status;
  USBD_STATUS usbd;
  StatusOf(ts, &status, &usbd);
  if (!NT_SUCCESS(status)) return Fail(irp, urb, status, usbd);
  {
    std::lock_guard<std::mutex> guard(port->lock);
    port->pipes = std::move(pipes);
    port->configuration_value = config->bConfigurationValue;
  }
  // The configuration handle is the address of the port's stored configuration bytes.
  sc.ConfigurationHandle = port->config.data();
  return Fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Compares handles by address against the pipes the port owns. A handle from an earlier
// configuration, or any other value, yields null.
Pipe* FindPipe(Port* port, USBD_PIPE_HANDLE handle) {
  std::lock_guard<std::mutex> guard(port->lock);
  for (auto& p : port->pipes)
    if (p.get() == handle) return p.get();
  return nullptr;
}

// Starts an asynchronous URB. The Work record holds its own copy of the Transfer and links the
// IRP, the URB and the port. The IRP is marked pending and put in port->pending before a cancel
// routine exists that could look for it. STATUS_PENDING is returned, and the IRP is completed
// later in FinishIrp.
NTSTATUS StartAsync(Port* port, IRP* irp, URB* urb, Transfer t, bool cancellable,
                    bool bulk_out = false) {
  // Shared ownership lets the pending map, the chaos queue and the done queue each keep the record
  // alive. The device's completion callback holds only a weak reference.
  auto w = std::make_shared<Work>();
  w->transfer = t;
  w->bulk_out = bulk_out;
  w->irp = irp;
  w->urb = urb;
  w->port = port;
  w->cancellable = cancellable;
  IoMarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> guard(port->lock);
    port->pending[irp] = w;
  }
  IoSetCancelRoutine(irp, CancelUrb);
  // Closes the race with a cancel that came before the routine was set. If the IRP is already
  // cancelled and clearing the routine succeeds, no cancel routine will run, so the flag is set
  // here instead. StartTransfer then completes the IRP as cancelled without touching the device.
  if (Cancelled(irp) && IoSetCancelRoutine(irp, nullptr))
    w->cancel_requested = true;  // cancelled before it started
  port->bus->Submit(w);
  return STATUS_PENDING;
}

}  // namespace

// Every asynchronous URB enters here. Without chaos the transfer starts on this thread at once.
// With chaos it may be forced to complete inline, shortened, deferred onto chaos_queue for
// ChaosLoop to start, and given a cancel entry that fires a little after its start.
void UsbBus::Impl::Submit(const std::shared_ptr<Work>& w) {
  Count(&BusCounters::urbs);
  w->complete_inline = options.inline_completion;
  if (options.chaos) {
    if (Random(100) < options.chaos_inline_percent) {
      w->complete_inline = true;
      Count(&BusCounters::chaos_inline);
    }
    // Only cancellable transfers, the bulk and interrupt ones, are shortened. The new length is 1
    // plus Random(length - 1); for example, a 64-byte transfer becomes 1 + Random(63) bytes.
    if (w->cancellable && w->transfer.length > 1 && Random(100) < options.chaos_short_percent) {
      w->transfer.length =
          1 + static_cast<uint32_t>(Random(static_cast<int>(w->transfer.length - 1)));
      Count(&BusCounters::chaos_short);
    }
    bool cancel = w->cancellable && Random(100) < options.chaos_cancel_percent;
    // With a delay of zero and no cancel drawn, no chaos entry is queued and the transfer starts
    // directly below.
    int delay = Random(options.chaos_max_delay_us + 1);
    if (delay > 0 || cancel) {
      auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> guard(chaos_lock);
      if (delay > 0) {
        chaos_queue.emplace(now + std::chrono::microseconds(delay), std::make_pair(w, false));
        Count(&BusCounters::chaos_delays);
      }
      if (cancel) {
        // The cancel entry is due up to Random(200) microseconds after the start time. It can
        // therefore land before, during or after the device holds the transfer, and ChaosLoop
        // handles each case.
        chaos_queue.emplace(now + std::chrono::microseconds(delay + Random(200)),
                            std::make_pair(w, true));
        Count(&BusCounters::chaos_cancels);
      }
      chaos_cv.notify_all();
      // With a delay, ChaosLoop starts the transfer later. With only a cancel queued, the transfer
      // starts here and the cancel follows.
      if (delay > 0) return;
    }
  }
  StartTransfer(w);
}

// A transfer flagged for cancel before it reaches the device completes here as cancelled with zero
// bytes, through the same TransferDone path as any other completion.
void UsbBus::Impl::StartTransfer(const std::shared_ptr<Work>& w) {
  if (w->cancel_requested) {
    w->transfer.status = TransferStatus::kCancelled;
    w->transfer.actual = 0;
    TransferDone(w);
    return;
  }
  // The device's callback holds only a weak reference, so a completion that arrives after every
  // owner has dropped the Work is ignored.
  std::weak_ptr<Work> weak = w;
  w->transfer.complete = [this, weak](Transfer&) {
    if (auto sw = weak.lock()) TransferDone(sw);
  };
  w->submitted = true;
  Work* raw = w.get();
  // Keeps the record alive through Submit even if the device completes it synchronously and every
  // other owner lets go.
  std::shared_ptr<Work> keep = w;  // alive until the device has it
  // The outer marker is saved and restored, so a nested submission on this thread does not clear
  // it.
  const Work* outer = t_submitting;
  // Only bulk OUT transfers are marked, and only when complete_bulk_out_at_once is set.
  // TransferDone finishes a marked transfer inline if its completion arrives during this Submit
  // call.
  t_submitting = options.complete_bulk_out_at_once && raw->bulk_out ? raw : nullptr;
  w->port->device->Submit(raw->transfer);
  t_submitting = outer;
  // A cancel that ran during Submit saw submitted already set and may have reached the device
  // before the device knew the transfer. The cancel is therefore repeated now that the device has
  // it.
  if (raw->cancel_requested) w->port->device->Cancel(raw->transfer);
}

// Erasing the IRP from pending claims its completion. A second completion for the same transfer
// finds nothing to erase, so it is reported and dropped. completing counts IRPs that have been
// claimed but not yet completed, which lets CancelAll's wait cover them.
void UsbBus::Impl::TransferDone(const std::shared_ptr<Work>& w) {
  Port* port = w->port;
  w->finished = true;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    if (port->pending.erase(w->irp) == 0) {
      kernel::ReportViolation("USB device completed a transfer twice");
      return;
    }
    ++port->completing;
  }
  // The IRP is finished inline when the options or chaos chose that, or when the device completed
  // a marked bulk OUT during its own Submit. Otherwise the Work goes on the done queue, and the
  // IRP is completed on CompletionLoop's thread rather than the device's thread.
  if (w->complete_inline || t_submitting == w.get()) {
    FinishIrp(w);
    return;
  }
  std::lock_guard<std::mutex> guard(done_lock);
  done.push_back(w);
  done_cv.notify_one();
}

// Completes the IRP at DISPATCH_LEVEL. The status comes from StatusOf, and the number of bytes
// actually moved goes into the URB's length field for its function. Information is always 0.
void UsbBus::Impl::FinishIrp(const std::shared_ptr<Work>& w) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IRP* irp = w->irp;
  NTSTATUS status;
  USBD_STATUS usbd;
  StatusOf(w->transfer.status, &status, &usbd);
  if (w->transfer.status == TransferStatus::kPending)
    kernel::ReportViolation("transfer completed while pending");
  URB* urb = w->urb;
  urb->UrbHeader.Status = usbd;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = w->transfer.actual;
      break;
    case URB_FUNCTION_CONTROL_TRANSFER:
      urb->UrbControlTransfer.TransferBufferLength = w->transfer.actual;
      break;
    default:  // descriptor, status, vendor and class requests share the length's place
      urb->UrbControlVendorClassRequest.TransferBufferLength = w->transfer.actual;
      break;
  }
  TakeBackFromCancel(irp);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  Port* port = w->port;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(old);
  // completing drops, and idle_cv wakes CancelAll, only after IoCompleteRequest has returned and
  // IRQL has been lowered. A waiter that sees zero therefore knows every claimed IRP has been
  // handed back.
  std::lock_guard<std::mutex> guard(port->lock);
  --port->completing;
  port->idle_cv.notify_all();
}

// Drains the done queue, finishing each Work with done_lock released so that new completions can
// be queued meanwhile. The loop returns only when stopping is set and the queue is empty, so
// queued IRPs are completed before it exits.
void UsbBus::Impl::CompletionLoop() {
  vorn::nt::RequestPromptWakeups();
  std::unique_lock<std::mutex> lock(done_lock);
  for (;;) {
    done_cv.wait(lock, [&] { return stopping || !done.empty(); });
    if (done.empty()) return;
    auto w = std::move(done.front());
    done.pop_front();
    lock.unlock();
    FinishIrp(w);
    lock.lock();
  }
}

// Acts on chaos_queue entries once their time is due. A start entry runs StartTransfer. A cancel
// entry flags the Work and cancels it on the device if it was submitted, unless the transfer has
// already finished. chaos_acting_on names the port being worked on while the lock is dropped, for
// PurgeChaos to wait on.
void UsbBus::Impl::ChaosLoop() {
  vorn::nt::RequestPromptWakeups();
  std::unique_lock<std::mutex> lock(chaos_lock);
  for (;;) {
    if (stopping && chaos_queue.empty()) return;
    if (chaos_queue.empty()) {
      chaos_cv.wait(lock);
      continue;
    }
    auto due = chaos_queue.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // wait_until also returns on a notify, so a newly queued earlier entry, or stopping, is seen
      // on the next pass.
      chaos_cv.wait_until(lock, due);
      continue;
    }
    auto [w, cancel] = chaos_queue.begin()->second;
    chaos_queue.erase(chaos_queue.begin());
    chaos_acting_on = w->port;
    lock.unlock();
    if (cancel) {
      if (!w->finished) {
        w->cancel_requested = true;
        if (w->submitted) w->port->device->Cancel(w->transfer);
      }
    } else {
      StartTransfer(w);
    }
    lock.lock();
    chaos_acting_on = nullptr;
    chaos_cv.notify_all();
  }
}

// Removes every queued chaos action for port, then waits until ChaosLoop is not working on that
// port. After it returns, no chaos action for the port is queued or running.
void UsbBus::Impl::PurgeChaos(Port* port) {
  std::unique_lock<std::mutex> lock(chaos_lock);
  for (auto it = chaos_queue.begin(); it != chaos_queue.end();)
    it = it->second.first->port == port ? chaos_queue.erase(it) : std::next(it);
  chaos_cv.wait(lock, [&] { return chaos_acting_on != port; });
}

// Flags every pending transfer for cancel and asks the device to cancel the ones already
// submitted. With wait set, it blocks until nothing is pending and no claimed completion is still
// being finished.
void UsbBus::Impl::CancelAll(Port* port, bool wait) {
  std::vector<std::shared_ptr<Work>> all;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    // Takes a snapshot under the lock and cancels outside it. The device cancels then run without
    // port->lock held, which TransferDone takes if a completion comes back on this thread.
    for (auto& [irp, w] : port->pending) all.push_back(w);
  }
  for (auto& w : all) {
    w->cancel_requested = true;
    if (w->submitted) port->device->Cancel(w->transfer);
  }
  if (!wait) return;
  std::unique_lock<std::mutex> lock(port->lock);
  port->idle_cv.wait(lock, [&] { return port->pending.empty() && port->completing == 0; });
}

// Internal IOCTL dispatch for a child port, handling port status, port reset and URB submission;
// the root device refuses all of them. Reset succeeds without doing anything. A URB is checked for
// removal, connection and header length, then either answered at once or built into a Transfer and
// started asynchronously.
NTSTATUS BusInternalControl(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = Ext(device);
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  if (ext->is_root) return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  Port* port = ext->port;
  ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    auto* out = static_cast<ULONG*>(st->Parameters.Others.Argument1);
    if (!out) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    *out =
        port->reported && port->device->Connected() ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
    return CompleteNow(irp, STATUS_SUCCESS);
  }
  if (code == IOCTL_INTERNAL_USB_RESET_PORT) return CompleteNow(irp, STATUS_SUCCESS);
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  auto* urb = static_cast<URB*>(st->Parameters.Others.Argument1);
  if (!urb) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
  // Removal is checked before connection, so a removed port answers NO_SUCH_DEVICE rather than
  // DEVICE_NOT_CONNECTED.
  if (port->removed) return Fail(irp, urb, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
  if (!port->reported || !port->device->Connected())
    return Fail(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  USHORT function = urb->UrbHeader.Function;
  // No field is read past the length the URB's header gives.
  if (urb->UrbHeader.Length < MinimumUrbLength(function))
    return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  Transfer t;
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return SelectConfiguration(port, irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
      Pipe* pipe = FindPipe(port, urb->UrbPipeRequest.PipeHandle);
      if (!pipe) return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      // Abort cancels every pending transfer on the pipe's endpoint and answers at once, without
      // waiting for those transfers to complete. All three reset variants only reset the endpoint
      // on the device.
      if (function == URB_FUNCTION_ABORT_PIPE) {
        std::vector<std::shared_ptr<Work>> on_pipe;
        {
          std::lock_guard<std::mutex> guard(port->lock);
          for (auto& [i, w] : port->pending)
            if (w->transfer.endpoint == pipe->endpoint) on_pipe.push_back(w);
        }
        for (auto& w : on_pipe) {
          w->cancel_requested = true;
          if (w->submitted) port->device->Cancel(w->transfer);
        }
      } else {
        port->device->ResetEndpoint(pipe->endpoint);
      }
      return Fail(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& r = urb->UrbControlDescriptorRequest;
      t.buffer = static_cast<uint8_t*>(
          UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength));
      t.length = r.TransferBufferLength;
      // wValue packs the descriptor type in the high byte and the index in the low byte; type 2,
      // index 0 gives 0x0200. wLength is clamped to 0xFFFF, while t.length keeps the full
      // requested length.
      t.setup = SetupPacket{kDirIn | kTypeStandard | kRecipientDevice, kRequestGetDescriptor,
                            static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                            static_cast<uint16_t>(std::min<ULONG>(t.length, 0xFFFF))};
      break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
      auto& r = urb->UrbControlGetStatusRequest;
      t.buffer = static_cast<uint8_t*>(
          UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength));
      t.length = r.TransferBufferLength;
      // The recipient bits come from the function's distance from GET_STATUS_FROM_DEVICE. The
      // three function codes are consecutive, so this gives 0, 1 and 2 for device, interface and
      // endpoint.
      t.setup = SetupPacket{
          static_cast<uint8_t>(kDirIn | (function - URB_FUNCTION_GET_STATUS_FROM_DEVICE)),
          kRequestGetStatus, 0, r.Index, static_cast<uint16_t>(t.length)};
      break;
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
      auto& r = urb->UrbControlTransfer;
      t.buffer = static_cast<uint8_t*>(
          UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength));
      t.length = r.TransferBufferLength;
      // The client's 8-byte setup packet is sent exactly as given, so its wLength is not tied to
      // t.length.
      std::memcpy(&t.setup, r.SetupPacket, 8);
      break;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      auto& r = urb->UrbControlVendorClassRequest;
      uint8_t type, recipient;
      switch (function) {
        case URB_FUNCTION_VENDOR_DEVICE:
          type = kTypeVendor;
          recipient = kRecipientDevice;
          break;
        case URB_FUNCTION_VENDOR_INTERFACE:
          type = kTypeVendor;
          recipient = kRecipientInterface;
          break;
        case URB_FUNCTION_VENDOR_ENDPOINT:
          type = kTypeVendor;
          recipient = kRecipientEndpoint;
          break;
        case URB_FUNCTION_VENDOR_OTHER:
          type = kTypeVendor;
          // Recipient value 3 in bmRequestType means "other".
          recipient = 3;
          break;
        case URB_FUNCTION_CLASS_DEVICE:
          type = kTypeClass;
          recipient = kRecipientDevice;
          break;
        case URB_FUNCTION_CLASS_INTERFACE:
          type = kTypeClass;
          recipient = kRecipientInterface;
          break;
        case URB_FUNCTION_CLASS_ENDPOINT:
          type = kTypeClass;
          recipient = kRecipientEndpoint;
          break;
        default:
          type = kTypeClass;
          recipient = 3;
          break;
      }
      t.buffer = static_cast<uint8_t*>(
          UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength));
      t.length = r.TransferBufferLength;
      // 0xFFFF is the largest wLength a setup packet can carry.
      if (t.length > 0xFFFF || (t.length && !t.buffer))
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      t.setup = SetupPacket{
          static_cast<uint8_t>(((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? kDirIn : 0) |
                               type | recipient | (r.RequestTypeReservedBits & 0x1C)),
          r.Request, r.Value, r.Index, static_cast<uint16_t>(t.length)};
      break;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& r = urb->UrbBulkOrInterruptTransfer;
      Pipe* pipe = FindPipe(port, r.PipeHandle);
      if (!pipe || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt))
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      t.endpoint = pipe->endpoint;
      t.buffer = static_cast<uint8_t*>(
          UrbBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength));
      t.length = r.TransferBufferLength;
      // The length is capped by the pipe's max_transfer, which was fixed at SELECT_CONFIGURATION.
      if ((t.length && !t.buffer) || t.length > pipe->max_transfer)
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      // bulk_out is true for a bulk pipe whose endpoint address has bit 7 clear, meaning an OUT
      // endpoint. Only such transfers can use complete_bulk_out_at_once.
      return StartAsync(port, irp, urb, t, true,
                        pipe->type == UsbdPipeTypeBulk && (pipe->endpoint & 0x80) == 0);
    }
    default:
      return Fail(irp, urb, STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED);
  }
  // Shared check for the descriptor, status, control, vendor and class cases that leave the
  // switch. These start as not cancellable, so chaos never shortens them or queues a cancel for
  // them.
  if (t.length && !t.buffer)
    return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  return StartAsync(port, irp, urb, t, false);
}

}  // namespace vorn::usb
