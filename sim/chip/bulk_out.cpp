/*
 * Turns the bytes of successive bulk OUT transfers into whole messages. FeedMessages switches
 * between reading a 32-byte header, which BeginSlice checks against the message in progress, and
 * copying up to slice_remaining_ payload bytes into current_. When a slice ends without the more
 * flag, Finish moves the message into recent_ and starts a new one. The sink runs only after lock_
 * is released, so it may call back into the reassembler. Any mismatch goes through Violation,
 * which logs it and drops the partial message so that the next bytes are read as a fresh header.
 */
#include "sim/chip/bulk_out.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/byte_order.h"

namespace vorn::chip {
namespace {

// Processor time used by the calling thread alone, in nanoseconds; for example, 2 s and 500 ns
// gives 2000000500.
uint64_t ThreadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

bool TypeSpecificBytesValid(const uint8_t* header) {
  const uint32_t type = protocol::LoadLe32(header);
  // Only types 0 and 7 are checked; for them, bytes 24 through 31 must all be zero, so a type-0
  // header with byte 28 set fails.
  if (type != 0 && type != BulkOutReassembler::kTwoPlaneType) return true;
  for (uint32_t i = 24; i < BusMessage::kHeaderSize; ++i)
    if (header[i] != 0) return false;
  return true;
}

BulkOutReassembler::BulkOutReassembler(ViolationLog& violations)
    : violations_(violations), current_(std::make_shared<BusMessage>()) {}

// A new BusMessage is always made because the old one now sits in recent_ and a sink may still
// hold it; the swap hands spare_'s capacity to the new payload.
void BulkOutReassembler::StartMessage() {
  current_ = std::make_shared<BusMessage>();
  current_->payload.swap(spare_);
  current_->payload.clear();
}

BulkOutReassembler::Header BulkOutReassembler::Parse(const uint8_t* p) {
  Header h;
  // The header is little-endian: type at 0, total at 4, address at 8, slice length at 12, slice
  // offset at 16, the more flag at byte 20 and zero bytes at 21 to 23.
  h.type = protocol::LoadLe32(p + 0);
  h.total = protocol::LoadLe32(p + 4);
  h.address = protocol::LoadLe32(p + 8);
  h.slice_length = protocol::LoadLe32(p + 12);
  h.slice_offset = protocol::LoadLe32(p + 16);
  h.more = p[20] != 0;
  h.stray = p[20] > 1 || p[21] != 0 || p[22] != 0 || p[23] != 0;
  if (h.type == kTwoPlaneType) {  // one header, the whole payload behind it
    h.slice_length = h.total;
    h.slice_offset = 0;
    h.more = false;
    h.stray = false;
  }
  // This runs after the type-7 reset above, so a type-7 header with any of bytes 24 to 31 set is
  // still stray.
  h.stray = h.stray || !TypeSpecificBytesValid(p);
  return h;
}

void BulkOutReassembler::Violation(const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "bulk OUT: %s (message type %u, %u of %u bytes)", what,
                current_->type, static_cast<uint32_t>(current_->payload.size()),
                current_->total_length);
  violations_.Add(text);
  // Clearing both flags makes FeedMessages read the next bytes as the header of a new message.
  in_message_ = false;
  awaiting_header_ = false;
  current_->payload.clear();  // the next message starts on this buffer
}

bool BulkOutReassembler::BeginSlice(const uint8_t* p) {
  // Returns false after logging a violation, and the caller then drops the rest of the transfer.
  // The first header of a message fills current_; each later header must repeat its type, total
  // and address.
  Header h = Parse(p);
  if (!in_message_) {
    BusMessage& m = *current_;
    m.payload.clear();
    m.slices = 0;
    std::memcpy(m.header.data(), p, BusMessage::kHeaderSize);
    m.type = h.type;
    m.total_length = h.total;
    m.address = h.address;
    in_message_ = true;
    // This is checked before reserve, so a header announcing more than 256 MiB never reserves that
    // much memory.
    if (h.total > kMaxMessageLength) {
      Violation("message longer than the chip accepts");
      return false;
    }
    m.payload.reserve(h.total);
  } else if (h.type != current_->type || h.total != current_->total_length ||
             h.address != current_->address) {
    Violation("slice header does not match its message");
    return false;
  }
  if (h.stray) {
    Violation("slice header with stray bytes");
    return false;
  }
  // Slices must be contiguous: after a first slice of 1000 bytes at offset 0, the next header must
  // give offset 1000.
  if (h.slice_offset != current_->payload.size()) {
    Violation("slice offset is not where the previous slice ended");
    return false;
  }
  // Written as a subtraction so that offset plus length cannot wrap. The offset equals the payload
  // size, which never exceeds total, so the subtraction does not underflow. For example, with
  // total 4096, offset 3000 and length 1200, 1200 > 1096 fails.
  if (h.slice_length > h.total - h.slice_offset) {
    Violation("slice runs past the message end");
    return false;
  }
  if (!h.more && h.slice_offset + h.slice_length != h.total) {
    Violation("last slice ends before the message does");
    return false;
  }
  // For example, a zero-length message whose header sets the more flag is rejected here.
  if (h.more && h.slice_offset + h.slice_length == h.total) {
    Violation("more slices announced after the last byte");
    return false;
  }
  ++current_->slices;
  awaiting_header_ = false;
  more_ = h.more;
  slice_remaining_ = h.slice_length;
  return true;
}

void BulkOutReassembler::Finish() {
  // Publishes current_ to recent_. Once more than kKeptMessages are kept, the oldest is dropped.
  in_message_ = false;
  ++completed_;
  recent_.push_back(current_);
  if (recent_.size() > kKeptMessages) {
    // The oldest message's buffer serves again unless someone still holds the message.
    std::shared_ptr<const BusMessage> old = std::move(recent_.front());
    recent_.pop_front();
    // A use count of 1 means only this local holds the message, so no sink or Recent copy can see
    // its payload being taken; the larger of the two buffers is kept.
    if (old.use_count() == 1 && old->payload.capacity() > spare_.capacity())
      spare_ = std::move(std::const_pointer_cast<BusMessage>(old)->payload);
  }
  // current_ is replaced so that the published message is never written again.
  StartMessage();
}

void BulkOutReassembler::Feed(const uint8_t* data, uint32_t length) {
  if (!measure_cpu_) {
    FeedMessages(data, length);
    return;
  }
  // The measured time covers FeedMessages, including the sink calls it makes after unlocking.
  const uint64_t start = ThreadCpuNanoseconds();
  FeedMessages(data, length);
  cpu_ns_ += ThreadCpuNanoseconds() - start;
}

void BulkOutReassembler::FeedMessages(const uint8_t* data, uint32_t length) {
  // Completed messages are gathered in done and the sink is copied under the lock, so that the
  // sink calls happen after the lock is released.
  std::vector<std::shared_ptr<const BusMessage>> done;
  std::function<void(const BusMessage&)> sink;
  {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t pos = 0;
    while (pos < length) {
      if (!in_message_ || awaiting_header_) {
        // A header never spans transfers: if fewer than 32 bytes remain, they are discarded as a
        // violation.
        if (length - pos < BusMessage::kHeaderSize) {
          Violation("transfer too short for a message header");
          break;
        }
        bool ok = BeginSlice(data + pos);
        // pos moves on even after a failed header, but the break drops the rest of the transfer.
        pos += BusMessage::kHeaderSize;
        if (!ok) break;
      } else {
        // A payload may span transfers. For example, with 100 bytes left in the slice and 60 in
        // the transfer, 60 are copied and 40 are awaited. Bytes past the slice are left for the
        // next header.
        uint32_t n = std::min(length - pos, slice_remaining_);
        current_->payload.insert(current_->payload.end(), data + pos, data + pos + n);
        pos += n;
        slice_remaining_ -= n;
      }
      // Checked after both branches, so a zero-length slice completes right after its header.
      if (in_message_ && !awaiting_header_ && slice_remaining_ == 0) {
        if (more_) {
          awaiting_header_ = true;
        } else {
          Finish();
          // recent_.back() is the message Finish just published.
          if (sink_) done.push_back(recent_.back());
        }
      }
    }
    sink = sink_;
  }
  for (const auto& m : done) sink(*m);
}

void BulkOutReassembler::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  in_message_ = false;
  awaiting_header_ = false;
  // current_ keeps its old header fields, but with in_message_ false the next header overwrites
  // them.
  current_->payload.clear();
}

void BulkOutReassembler::SetSink(std::function<void(const BusMessage&)> sink) {
  std::lock_guard<std::mutex> guard(lock_);
  sink_ = std::move(sink);
}

uint64_t BulkOutReassembler::Completed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return completed_;
}

bool BulkOutReassembler::InMessage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return in_message_;
}

std::vector<BusMessage> BulkOutReassembler::Recent() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<BusMessage> out;
  out.reserve(recent_.size());
  // Each message is copied with its payload, so the caller's copies do not change when buffers are
  // reused.
  for (const auto& m : recent_) out.push_back(*m);
  return out;
}

}  // namespace vorn::chip
