/*
 * Keeps the bulk IN endpoint's queue of encoded messages and the reads waiting for them. Submit
 * answers a read at once when the front message has bytes to give and no earlier read waits;
 * otherwise it parks the read. Push, Release and DropPartial then serve parked reads oldest first
 * through Serve and Fill. Completion callbacks run after lock_ is released, from a list gathered
 * while locked. After Close, every later Submit fails at once with the close status.
 */
#include "sim/chip/station_bulk_in.h"

#include <algorithm>
#include <cstring>

namespace vorn::chip {

// Callers make sure a front message exists. The count is bounded by the transfer, the rest of the
// message, this read's limit and the hold point. Example: a 32-byte header plus a 100-byte payload
// with 32 bytes already sent. A 64-byte read moves 64, and the next moves 36 and removes the
// message.
uint32_t BulkInQueue::Fill(usb::Transfer& t) {
  Queued& q = messages_.front();
  const uint64_t header = protocol::kBusMessageHeaderSize;
  const uint64_t payload = q.message.payload.size();
  const uint64_t total = header + payload + q.message.generated_bytes;
  uint64_t n = std::min<uint64_t>(t.length, total - q.sent);
  if (q.reads < q.message.read_limits.size())
    n = std::min<uint64_t>(n, q.message.read_limits[q.reads]);
  if (q.message.hold_after) n = std::min<uint64_t>(n, q.message.hold_after - q.sent);
  // The read counts against read_limits even when it moves nothing.
  ++q.reads;
  if (!t.buffer) n = 0;
  // Bytes come from up to three regions in turn: the encoded header, the payload, then generated
  // filler.
  for (uint64_t done = 0; done < n;) {
    const uint64_t at = q.sent + done;
    uint64_t piece;
    if (at < header) {
      piece = std::min(n - done, header - at);
      std::memcpy(t.buffer + done, q.header + at, piece);
    } else if (at < header + payload) {
      piece = std::min(n - done, header + payload - at);
      std::memcpy(t.buffer + done, q.message.payload.data() + (at - header), piece);
    } else {
      piece = n - done;
      std::memset(t.buffer + done, kGeneratedByte, piece);
    }
    done += piece;
  }
  q.sent += n;
  sent_bytes_ += n;
  ++read_count_;
  if (q.sent == total) messages_.pop_front();
  return static_cast<uint32_t>(n);
}

void BulkInQueue::Submit(usb::Transfer& t) {
  std::unique_lock<std::mutex> guard(lock_);
  if (closed_) {
    const usb::TransferStatus status = closed_status_;
    guard.unlock();
    t.actual = 0;
    t.status = status;
    t.complete(t);
    return;
  }
  // A read queues behind earlier reads even when data is ready, which keeps completions in
  // submission order.
  if (!Ready() || !reads_.empty()) {
    reads_.push_back(&t);
    return;
  }
  t.actual = Fill(t);
  // The callback runs unlocked, so a callback that submits the next read does not deadlock.
  guard.unlock();
  t.status = usb::TransferStatus::kSuccess;
  t.complete(t);
}

// Only parked reads can be cancelled; a read already completed returns false.
bool BulkInQueue::Cancel(usb::Transfer& t) {
  std::unique_lock<std::mutex> guard(lock_);
  auto it = std::find(reads_.begin(), reads_.end(), &t);
  if (it == reads_.end()) return false;
  reads_.erase(it);
  guard.unlock();
  t.actual = 0;
  t.status = usb::TransferStatus::kCancelled;
  t.complete(t);
  return true;
}

void BulkInQueue::Push(BulkInMessage message) {
  std::vector<usb::Transfer*> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Queued q;
    // The header is encoded once, at push time, and Fill copies from this buffer.
    protocol::EncodeBusMessageHeader(message.header, q.header);
    q.message = std::move(message);
    messages_.push_back(std::move(q));
    Serve(&served);
  }
  CompleteServed(served);
}

bool BulkInQueue::Ready() const {
  if (messages_.empty()) return false;
  const Queued& q = messages_.front();
  // With hold_after set, the front message is ready only until that many bytes are out.
  return !q.message.hold_after || q.sent < q.message.hold_after;
}

// Reads that waited take what is there now, oldest first.
void BulkInQueue::Serve(std::vector<usb::Transfer*>* served) {
  while (!reads_.empty() && Ready()) {
    usb::Transfer* t = reads_.front();
    reads_.pop_front();
    t->actual = Fill(*t);
    served->push_back(t);
  }
}

void BulkInQueue::CompleteServed(const std::vector<usb::Transfer*>& served) {
  for (usb::Transfer* t : served) {
    t->status = usb::TransferStatus::kSuccess;
    t->complete(*t);
  }
}

void BulkInQueue::Release() {
  std::vector<usb::Transfer*> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Clears the hold on every queued message, not only the front one.
    for (Queued& q : messages_) q.message.hold_after = 0;
    Serve(&served);
  }
  CompleteServed(served);
}

void BulkInQueue::DropPartial() {
  std::vector<usb::Transfer*> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a message with some bytes sent is dropped; an untouched front message stays.
    if (!messages_.empty() && messages_.front().sent > 0) messages_.pop_front();
    Serve(&served);
  }
  CompleteServed(served);
}

void BulkInQueue::Flush(usb::TransferStatus status) {
  std::deque<usb::Transfer*> reads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The swap lets the callbacks below run after the lock is released.
    reads.swap(reads_);
    messages_.clear();
  }
  for (usb::Transfer* t : reads) {
    t->actual = 0;
    t->status = status;
    t->complete(*t);
  }
}

void BulkInQueue::Close(usb::TransferStatus status) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    closed_status_ = status;
  }
  // closed_ is set first, so any read submitted from now on fails at once instead of parking after
  // the flush.
  Flush(status);
}

size_t BulkInQueue::WaitingReads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reads_.size();
}

size_t BulkInQueue::QueuedMessages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_.size();
}

uint64_t BulkInQueue::SentBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_bytes_;
}

uint64_t BulkInQueue::Reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return read_count_;
}

}  // namespace vorn::chip
