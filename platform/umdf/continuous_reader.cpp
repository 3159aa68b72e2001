/*
 * Keeps a fixed number of reads outstanding on one USB pipe. Each read has its own slot and
 * memory. Start launches a thread that submits every slot and then waits on changed_. Completed
 * runs when a transfer ends and queues the slot under lock_. The thread hands each successful read
 * to the read-complete routine and submits the same slot again. After a failure it cancels the
 * other reads, passes on data that already arrived, and asks the failure routine whether to reset
 * the endpoint and start over. Stop sets stopping_, cancels, joins the thread and waits until no
 * read is outstanding.
 */
#include "platform/umdf/continuous_reader.h"

#include <algorithm>

#include "platform/nt/scheduling.h"
#include "platform/umdf/request.h"
#include "platform/umdf/status_map.h"
#include "platform/umdf/usb_target.h"

namespace vorn::umdf {
namespace {
// Set only on the reader's thread, so CurrentPipe returns the pipe while a reader routine runs and
// null on any other thread.
thread_local const Pipe* tls_reader_pipe = nullptr;
}  // namespace

const Pipe* ContinuousReader::CurrentPipe() { return tls_reader_pipe; }

ContinuousReader::ContinuousReader(Pipe* pipe, const WDF_USB_CONTINUOUS_READER_CONFIG& config)
    : pipe_(pipe),
      transfer_length_(config.TransferLength),
      header_length_(config.HeaderLength),
      complete_(config.EvtUsbTargetPipeReadComplete),
      context_(config.EvtUsbTargetPipeReadCompleteContext),
      failed_(config.EvtUsbTargetPipeReadersFailed) {
  // A NumPendingReads of zero means the framework default count.
  const int reads =
      config.NumPendingReads == 0 ? kWdfDefaultNumPendingReads : config.NumPendingReads;
  // Each buffer reserves header space before the data and trailer space after it. Transfers write
  // just past the header (see Submit).
  const size_t buffer_size = config.HeaderLength + config.TransferLength + config.TrailerLength;
  for (int i = 0; i < reads; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->memory = new Memory(pipe->host(), buffer_size);
    Register(slot->memory, pipe);
    Slot* raw = slot.get();
    // The callback keeps a raw slot pointer. That stays valid because each slot lives in its own
    // unique_ptr in slots_ for the reader's lifetime.
    slot->transfer.complete = [this, raw](usb::Transfer&) { Completed(*raw); };
    slots_.push_back(std::move(slot));
  }
}

ContinuousReader::~ContinuousReader() { Stop(); }

void ContinuousReader::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  // Starting a running reader does nothing. A fresh start drops completions left over from the
  // last run.
  if (thread_.joinable()) return;
  stopping_ = false;
  completed_.clear();
  thread_ = std::thread([this] { Run(); });
}

void ContinuousReader::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) return;
    // A routine on the reader thread cannot join its own thread, so stopping from there is
    // trapped.
    if (thread_.get_id() == std::this_thread::get_id())
      Trap("WdfIoTargetStop: called from the continuous reader's own routine on pipe 0x%02x",
           pipe_->endpoint().address);
    stopping_ = true;
    changed_.notify_all();
  }
  // Cancel what is out now, so the reads end while a routine may still be running; the
  // thread ends once that routine has returned. A read it was submitting meanwhile is
  // cancelled after the join, when the thread submits nothing more.
  CancelOutstanding();
  thread_.join();
  CancelOutstanding();
  std::unique_lock<std::mutex> lock(lock_);
  // Cancelled reads still come back through Completed, which decrements outstanding_ and notifies,
  // so Stop returns only after every transfer has come back.
  changed_.wait(lock, [this] { return outstanding_ == 0; });
  completed_.clear();
}

void ContinuousReader::CancelOutstanding() {
  // Slots are collected under lock_ but cancelled after releasing it, so Completed, which takes
  // lock_, is never held up by this loop.
  std::vector<Slot*> out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& slot : slots_)
      if (slot->outstanding) out.push_back(slot.get());
  }
  for (Slot* slot : out) pipe_->target().device().Cancel(slot->transfer);
}

void ContinuousReader::Submit(Slot& slot) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Once stopping_ is set, a slot is not submitted again. Together with Stop's second
    // CancelOutstanding, this means nothing stays outstanding after the join.
    if (stopping_) return;
    usb::Transfer& t = slot.transfer;
    t.endpoint = pipe_->endpoint().address;
    t.buffer = static_cast<uint8_t*>(slot.memory->buffer()) + header_length_;
    t.length = static_cast<uint32_t>(transfer_length_);
    t.actual = 0;
    t.status = usb::TransferStatus::kPending;
    t.has_system_status = false;
    slot.outstanding = true;
    ++outstanding_;
  }
  // Submitted outside lock_ for the same reason as the cancels: the completion path takes lock_
  // itself.
  pipe_->target().device().Submit(slot.transfer);
}

void ContinuousReader::SubmitAll() {
  for (auto& slot : slots_) Submit(*slot);
}

void ContinuousReader::Completed(Slot& slot) {
  std::lock_guard<std::mutex> guard(lock_);
  slot.outstanding = false;
  --outstanding_;
  // During a stop, completions are counted down but not queued, so the thread delivers nothing
  // more.
  if (!stopping_) completed_.push_back(&slot);
  changed_.notify_all();
}

void ContinuousReader::Deliver(Slot& slot) {
  // The reported length is capped at transfer_length_. A transfer reporting 600 bytes on a
  // 512-byte read delivers 512.
  const size_t bytes = std::min<size_t>(slot.transfer.actual, transfer_length_);
  complete_(HandleOf<WDFUSBPIPE>(pipe_), HandleOf<WDFMEMORY>(slot.memory), bytes, context_);
}

void ContinuousReader::Run() {
  vorn::nt::RequestPromptWakeups();
  tls_reader_pipe = pipe_;
  SubmitAll();
  std::unique_lock<std::mutex> lock(lock_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !completed_.empty(); });
    if (stopping_) return;
    Slot* slot = completed_.front();
    completed_.pop_front();

    if (slot->transfer.status == usb::TransferStatus::kSuccess) {
      lock.unlock();
      // The read-complete routine runs without lock_, and the slot is only resubmitted after it
      // returns, so the routine can use the memory safely.
      Deliver(*slot);
      Submit(*slot);
      lock.lock();
      continue;
    }

    // A read failed: end the others, then let the failure routine decide.
    const UsbResult failure = MapTransferResult(slot->transfer, false);
    lock.unlock();
    CancelOutstanding();
    lock.lock();
    // Waits until every other read has come back, whether completed or cancelled, before anything
    // is delivered.
    changed_.wait(lock, [this] { return stopping_ || outstanding_ == 0; });
    if (stopping_) return;

    // Data that arrived before the others were cancelled is still the caller's.
    std::deque<Slot*> finished;
    // Swapped out so the queue is empty for the restart. Cancelled slots in |finished| are
    // skipped, and only successful ones are delivered.
    finished.swap(completed_);
    for (Slot* other : finished) {
      if (other->transfer.status != usb::TransferStatus::kSuccess) continue;
      lock.unlock();
      Deliver(*other);
      lock.lock();
      if (stopping_) return;
    }

    lock.unlock();
    // With no failure routine the reader retries. Otherwise any nonzero return means retry.
    const bool retry = failed_ == nullptr || failed_(HandleOf<WDFUSBPIPE>(pipe_), failure.status,
                                                     failure.usbd_status) != FALSE;
    lock.lock();
    if (stopping_ || !retry) return;

    lock.unlock();
    // The endpoint is reset, then the thread pauses for kReaderRestartPause and leaves at once if
    // a stop arrives meanwhile.
    pipe_->target().device().ResetEndpoint(pipe_->endpoint().address);
    lock.lock();
    if (clock::WaitFor(changed_, lock, kReaderRestartPause, [this] { return stopping_; })) return;
    completed_.clear();
    lock.unlock();
    SubmitAll();
    lock.lock();
  }
}

}  // namespace vorn::umdf
