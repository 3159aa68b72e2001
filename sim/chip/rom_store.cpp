/*
 * Models the chip's ROM. Bulk OUT messages of the ROM type are checked and written into one of two
 * byte stores, and each is answered on the interrupt queue with optional progress reports and a
 * burn result. Vendor read requests get one reply message on the bulk IN queue. Tests steer burns
 * through a default outcome plus a queue taken one per block, the number of progress reports, a
 * hook called after each block, and whether and how reads are answered. All state sits under
 * lock_; the hook and the queue pushes run after the lock is released.
 */
#include "sim/chip/rom_store.h"

#include <algorithm>
#include <functional>
#include <string>

#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/interrupt_packet.h"
#include "protocol/vendor_request.h"
#include "sim/chip/station_events.h"

namespace vorn::chip {
namespace {

// This is the unit of a read request's wValue (size) and wIndex (offset). wValue 2 at wIndex 1
// reads 0x20000 bytes from offset 0x10000.
constexpr uint32_t kRomBlockUnit = 0x10000;
// A read request's data stage is exactly the 2-byte little-endian sequence number.
constexpr uint32_t kReadRequestBytes = 2;

}  // namespace

RomStore::RomStore(InterruptQueue& interrupts, BulkInQueue& bulk_in, ViolationLog& violations)
    : interrupts_(interrupts), bulk_in_(bulk_in), violations_(violations) {}

void RomStore::SetSize(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  size_ = bytes;
}

uint32_t RomStore::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return size_;
}

// Maps a target to its store, or null for any other target, which OnMessage counts as refused.
// Callers hold lock_.
std::vector<uint8_t>* RomStore::Store(uint8_t target) {
  if (target == kRomTargetImage) return &image_;
  if (target == kRomTargetBoot) return &boot_;
  return nullptr;
}

void RomStore::OnMessage(const BusMessage& m) {
  if (m.type != protocol::ToWire(protocol::BusMessageType::Rom)) return;
  // The fields come from fixed header bytes 24..31. The length is the payload actually received.
  RomBlock block;
  block.kind = m.header[24];
  block.target = m.header[25];
  block.tag = protocol::LoadLe16(&m.header[26]);
  block.offset = protocol::LoadLe32(&m.header[28]);
  block.length = static_cast<uint32_t>(m.payload.size());
  block.slices = m.slices;
  BurnOutcome outcome;
  uint32_t reports;
  std::function<void(const RomBlock&)> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    blocks_.push_back(block);
    // A queued outcome overrides the default for this one block only.
    outcome = outcome_;
    if (!queued_.empty()) {
      outcome = queued_.front();
      queued_.pop_front();
    }
    // These values are copied so that the hook and the pushes below run without lock_. A hook
    // calling back into this class could not take the non-recursive mutex again.
    reports = progress_reports_;
    hook = hook_;
    std::vector<uint8_t>* store = Store(block.target);
    // The sum is 64-bit, so offset plus length cannot wrap past the size check.
    const uint64_t end = uint64_t{block.offset} + block.length;
    // A block the ROM cannot take is answered as a failed burn (a bad block is the chip's to
    // refuse, not a fault of the bus).
    if (block.kind != 2 || !store || end > size_ || (block.tag & 0xFF00) != 0x0500) {
      ++refused_;
      // A refused block writes nothing and reports failure, except that kNoResult still reports
      // nothing at all.
      outcome = outcome == BurnOutcome::kNoResult ? outcome : BurnOutcome::kFailure;
    } else if (outcome != BurnOutcome::kFailure) {
      // Growing pads the store with the erased byte, so a block written past the current end
      // leaves 0xFF in the gap.
      if (store->size() < end) store->resize(static_cast<size_t>(end), kRomErasedByte);
      std::copy(m.payload.begin(), m.payload.end(), store->begin() + block.offset);
    }
  }
  // The hook runs for refused blocks too, before any interrupt is queued.
  if (hook) hook(block);
  if (outcome == BurnOutcome::kNoResult) return;
  // Progress values split the block evenly. With 3 reports for a 4096-byte block they are 1024,
  // 2048 and 3072. They precede a failure as well as a success.
  for (uint32_t i = 1; i <= reports; ++i)
    interrupts_.Push(
        SystemPacket(kRomBurnProgress, protocol::kRomReplyBurnResult,
                     static_cast<uint32_t>(uint64_t{block.length} * i / (reports + 1))));
  // A success result carries the block's end offset, so a 4096-byte block at 0x1000 reports
  // 0x2000.
  if (outcome == BurnOutcome::kFailure)
    interrupts_.Push(SystemPacket(kRomBurnFailure, protocol::kRomReplyBurnResult, 0));
  else
    interrupts_.Push(SystemPacket(0, protocol::kRomReplyBurnResult, block.offset + block.length));
}

bool RomStore::Answer(const usb::SetupPacket& s, const uint8_t* data, uint32_t length,
                      usb::TransferStatus* status) {
  // The reset is only counted. Returning true tells the caller the request was handled here.
  if (s.bRequest == protocol::ReqResetChip) {
    std::lock_guard<std::mutex> guard(lock_);
    ++resets_;
    *status = usb::TransferStatus::kSuccess;
    return true;
  }
  if (s.bRequest != protocol::ReqReadRom) return false;
  // Stalls when the data stage is anything but the two sequence bytes.
  if (!data || length != kReadRequestBytes) {
    violations_.Add("ROM read request with " + std::to_string(length) + " data bytes");
    *status = usb::TransferStatus::kStall;
    return true;
  }
  // In 32-bit arithmetic, 0xFFFF times 0x10000 still fits.
  const uint32_t size = uint32_t{s.wValue} * kRomBlockUnit;
  const uint32_t offset = uint32_t{s.wIndex} * kRomBlockUnit;
  const uint16_t sequence = protocol::LoadLe16(data);
  BulkInMessage reply;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++reads_;
    // Zero-size reads and reads past size_ are violations. The 64-bit sum keeps a large offset
    // from wrapping.
    if (size == 0 || uint64_t{offset} + size > size_) {
      violations_.Add("ROM read of " + std::to_string(size) + " bytes at " +
                      std::to_string(offset) + " of a ROM of " + std::to_string(size_));
      *status = usb::TransferStatus::kStall;
      return true;
    }
    *status = usb::TransferStatus::kSuccess;
    // With replies switched off, the request still succeeds and is counted, but nothing is queued.
    if (!answer_reads_) return true;
    reply.header.Type = protocol::ToWire(protocol::BusMessageType::RomReply);
    reply.header.TotalLength = size;
    // The sequence plus the skew goes in bytes 2..3 of TypeSpecific, wrapping at 16 bits: sequence
    // 0xFFFF with skew 2 replies 1.
    protocol::StoreLe16(reply.header.TypeSpecific + 2,
                        static_cast<uint16_t>(sequence + read_skew_));
    // Bytes beyond the image's current length read as erased. A 0x20000-byte read at 0x10000 from
    // a 0x18000-byte image copies 0x8000 bytes and leaves the rest 0xFF.
    reply.payload.assign(size, kRomErasedByte);
    const size_t have = image_.size() > offset ? std::min<size_t>(image_.size() - offset, size) : 0;
    std::copy_n(image_.begin() + offset, have, reply.payload.begin());
  }
  // Pushed after the lock is released, because Push may complete waiting reads through their
  // callbacks.
  bulk_in_.Push(std::move(reply));
  return true;
}

void RomStore::QueueBurnOutcome(BurnOutcome outcome) {
  std::lock_guard<std::mutex> guard(lock_);
  queued_.push_back(outcome);
}

void RomStore::SetBurnOutcome(BurnOutcome outcome) {
  std::lock_guard<std::mutex> guard(lock_);
  outcome_ = outcome;
}

void RomStore::SetProgressReports(uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  progress_reports_ = n;
}

void RomStore::SetBurnHook(std::function<void(const RomBlock&)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = std::move(hook);
}

void RomStore::SetReadReplies(bool answer, uint16_t skew) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_reads_ = answer;
  read_skew_ = skew;
}

// Returns a copy. Unknown targets give an empty vector.
std::vector<uint8_t> RomStore::Contents(uint8_t target) const {
  std::lock_guard<std::mutex> guard(lock_);
  return target == kRomTargetBoot    ? boot_
         : target == kRomTargetImage ? image_
                                     : std::vector<uint8_t>{};
}

void RomStore::SetContents(uint8_t target, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // Unknown targets are ignored.
  if (std::vector<uint8_t>* store = Store(target)) *store = std::move(bytes);
}

std::vector<RomBlock> RomStore::Blocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_;
}

uint32_t RomStore::Resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

uint32_t RomStore::RefusedBlocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}

uint32_t RomStore::Reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reads_;
}

}  // namespace vorn::chip
