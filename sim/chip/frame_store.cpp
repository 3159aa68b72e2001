/*
 * Models the adapter's frame memory as one zero-filled byte array. OnMessage takes each
 * reassembled bus message: display messages are checked, written and decoded into per-view stored
 * frames, and two-plane messages are written into memory. Both are checked for range,
 * rectangle-ring and overlap rules, and each break goes to the violation log without stopping the
 * write. Each display message queues a frame acknowledgement, shaped by the lag, hold and drop
 * settings, which is pushed to the interrupt queue outside lock_. Shown renders the last full
 * frame of a view, with its rectangle over it, from the current memory bytes into BGRA. Every
 * member that touches shared state holds lock_; the helpers it calls assume it is held.
 */
#include "sim/chip/frame_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/bus_message.h"
#include "protocol/frame_descriptor.h"
#include "protocol/interrupt_packet.h"
#include "sim/chip/jpeg_decode.h"

namespace vorn::chip {
namespace {

using protocol::FrameDescriptor;
using protocol::FrameDescriptorForm;
using protocol::SurfaceFormat;
using protocol::ToWire;

constexpr uint32_t kDescriptor = protocol::kFrameDescriptorSize;
// Layout and format codes share one numbering, which is why the fit checks compare format with
// layout directly.
constexpr uint32_t kLayout4 = ToWire(SurfaceFormat::Planar420);
constexpr uint32_t kLayout6 = ToWire(SurfaceFormat::SemiPlanar420);
constexpr uint32_t kLayout9 = ToWire(SurfaceFormat::Rgb24);
constexpr uint32_t kJpeg = ToWire(SurfaceFormat::Jpeg420);

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Full-range BT.601, 16-bit fixed point.
void YccToBgra(int y, int cb, int cr, uint8_t* out) {
  cb -= 128;
  cr -= 128;
  // The constants are the BT.601 factors in 16.16 fixed point (116130 / 65536 is about 1.772);
  // adding 32768 rounds the shift. Mid grey (128, 128, 128) gives B = G = R = 128.
  out[0] = Clamp(y + ((116130 * cb + 32768) >> 16));
  out[1] = Clamp(y - ((22554 * cb + 46802 * cr + 32768) >> 16));
  out[2] = Clamp(y + ((91881 * cr + 32768) >> 16));
  out[3] = 0xFF;
}

}  // namespace

// calloc makes unwritten memory read as 0. A zero size allocates one byte so the pointer is
// non-null, while size_ stays 0 and every access is refused.
FrameStore::FrameStore(uint32_t memory_bytes, ViolationLog& violations, InterruptQueue& interrupts)
    : size_(memory_bytes),
      violations_(violations),
      interrupts_(interrupts),
      memory_(static_cast<uint8_t*>(std::calloc(memory_bytes ? memory_bytes : 1, 1))) {
  if (!memory_) std::abort();  // a test machine without the memory cannot model the chip
  // The default ring is the top kRingSize bytes minus a kRingTopGap gap at the very top, and is
  // empty when memory is smaller.
  ring_start_ = size_ > kRingSize ? size_ - kRingSize : 0;
  ring_end_ = size_ > kRingTopGap ? size_ - kRingTopGap : 0;
}

void FrameStore::Violation(std::string what) { violations_.Add("frame: " + std::move(what)); }

void FrameStore::FreeMemory::operator()(uint8_t* p) const { std::free(p); }

// Callers have checked the range; what would still fall outside memory is dropped.
void FrameStore::Write(uint32_t address, const uint8_t* data, uint32_t length) {
  if (address >= size_) return;
  std::memcpy(memory_.get() + address, data, std::min(length, size_ - address));
}

// Out-of-range addresses read as 0, so Shown draws black instead of faulting.
uint8_t FrameStore::At(uint32_t address) const { return address < size_ ? memory_[address] : 0; }

std::vector<uint8_t> FrameStore::Read(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (address >= size_) return {};
  // The length is clipped at the end of memory; an address at or beyond the end gives an empty
  // vector.
  length = std::min(length, size_ - address);
  return std::vector<uint8_t>(memory_.get() + address, memory_.get() + address + length);
}

void FrameStore::SetRing(uint32_t start, uint32_t end) {
  std::lock_guard<std::mutex> guard(lock_);
  ring_start_ = start;
  ring_end_ = end;
}

void FrameStore::SetMode(int view, uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> guard(lock_);
  if (view < 0 || view > 1) return;
  mode_[view][0] = width;
  mode_[view][1] = height;
}

void FrameStore::NewSession() {
  std::lock_guard<std::mutex> guard(lock_);
  // Clearing the last sequence lets the first message of the new session start at any sequence
  // without a violation. Acked sequences, lag, hold and drop settings carry over.
  last_sequence_.reset();
  // The last session's payloads and acknowledgements end with it: the new host knows nothing
  // of them, and an acknowledgement of an old sequence would release its own payloads.
  unacked_.clear();
  pending_.clear();
}

void FrameStore::SetModeSource(ModeSource source) {
  std::lock_guard<std::mutex> guard(lock_);
  mode_source_ = std::move(source);
}

bool FrameStore::CheckRange(const char* what, uint64_t address, uint64_t length) {
  // The sum is 64-bit so it cannot wrap: address 0xFFFFFFF0 with length 0x20 is 0x100000010 and is
  // refused.
  if (address + length > size_) {
    Violation(std::string(what) + " beyond frame memory at " + std::to_string(address) + " + " +
              std::to_string(length));
    return false;
  }
  return true;
}

// A plane of |rows| rows of |row_bytes| at |stride| must lie in frame memory and outside the
// ring, and its rows may not overlap.
bool FrameStore::CheckPlane(const char* what, uint64_t address, uint64_t stride, uint64_t rows,
                            uint64_t row_bytes) {
  // A plane with no rows or no bytes occupies nothing and always passes.
  if (rows == 0 || row_bytes == 0) return true;
  if (rows > 1 && stride < row_bytes) {
    Violation(std::string(what) + ": stride " + std::to_string(stride) + " below its row of " +
              std::to_string(row_bytes));
    return false;
  }
  // Three rows of 1920 bytes at stride 2048 span 2 * 2048 + 1920 = 6016 bytes.
  const uint64_t extent = (rows - 1) * stride + row_bytes;
  if (!CheckRange(what, address, extent)) return false;
  // The ring is the half-open range [ring_start_, ring_end_); any overlap with it is a violation.
  if (address < ring_end_ && address + extent > ring_start_) {
    Violation(std::string(what) + " in the rectangle ring at " + std::to_string(address));
    return false;
  }
  return true;
}

bool FrameStore::CheckFramePlanes(const StoredFrame& f, const Span* inside) {
  // Chroma dimensions round up: a 1919 x 1079 frame has 960 x 540 chroma samples.
  const uint64_t w = f.width, h = f.height, hc = (h + 1) / 2, wc = (w + 1) / 2;
  struct Plane {
    const char* what;
    uint64_t address, stride, rows, row_bytes;
  } planes[3];
  size_t count = 0;
  switch (f.layout) {
    case kLayout4:
      planes[count++] = {"Y plane", f.planes[0], f.strides[0], h, w};
      planes[count++] = {"Cb plane", f.planes[1], f.strides[1], hc, wc};
      // Cb and Cr of layout 4 share strides[1].
      planes[count++] = {"Cr plane", f.planes[2], f.strides[1], hc, wc};
      break;
    case kLayout6:
      planes[count++] = {"Y plane", f.planes[0], f.strides[0], h, w};
      planes[count++] = {"CbCr plane", f.planes[1], f.strides[1], hc, 2 * wc};
      break;
    case kLayout9:
      planes[count++] = {"RGB plane", f.planes[0], f.strides[0], h, 3 * w};
      break;
    default:
      Violation("unknown layout " + std::to_string(f.layout));
      return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const Plane& p = planes[i];
    if (!CheckPlane(p.what, p.address, p.stride, p.rows, p.row_bytes)) return false;
    // JPEG passes a null span because its samples are decoded into the planes, not carried in the
    // message.
    if (!inside || p.rows == 0 || p.row_bytes == 0) continue;
    // Raw planes are read from the bytes their own message wrote; anything else is stale.
    const uint64_t extent = (p.rows - 1) * p.stride + p.row_bytes;
    if (p.address < inside->begin || p.address + extent > inside->end) {
      Violation(std::string(p.what) + " at " + std::to_string(p.address) + " + " +
                std::to_string(extent) + " outside its message at " +
                std::to_string(inside->begin) + " .. " + std::to_string(inside->end));
      return false;
    }
  }
  return true;
}

// A write over a ring payload the device has not acknowledged destroys a frame it has still
// to decode.
void FrameStore::CheckOverwrite(uint32_t address, uint32_t length) {
  for (const InFlight& p : unacked_) {
    if (uint64_t{address} < uint64_t{p.address} + p.length &&
        uint64_t{p.address} < uint64_t{address} + length)
      Violation("overwrites the unacknowledged payload of sequence " + std::to_string(p.sequence) +
                " at " + std::to_string(p.address));
  }
}

void FrameStore::OnMessage(const BusMessage& m) {
  std::vector<InterruptQueue::Packet> acks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Every message counts, including types this store otherwise ignores.
    ++messages_;
    message_at_ = std::chrono::steady_clock::now();
    if (m.type == ToWire(protocol::BusMessageType::Display))
      OnDisplay(m, &acks);
    else if (m.type == ToWire(protocol::BusMessageType::TwoPlane))
      OnTwoPlane(m);
  }
  // Outside the lock: a completed read may run the host's handler, which may look back here.
  for (const auto& p : acks) interrupts_.Push(p);
}

void FrameStore::OnDisplay(const BusMessage& m, std::vector<InterruptQueue::Packet>* acks) {
  FrameDescriptor d;
  if (m.payload.size() < kDescriptor ||
      !protocol::DecodeFrameDescriptor(protocol::ByteSpan(m.payload.data(), kDescriptor), &d)) {
    Violation("display message without a valid descriptor");
    return;
  }
  // A length mismatch is only reported; the message is still written and its frame still read.
  if (uint64_t{d.PayloadLength} + kDescriptor != m.payload.size())
    Violation("PayloadLength " + std::to_string(d.PayloadLength) + " in a message of " +
              std::to_string(m.payload.size()));
  // One gap gives one violation, because last_sequence_ moves to the new value either way.
  if (last_sequence_ && d.Sequence != *last_sequence_ + 1)
    Violation("sequence " + std::to_string(d.Sequence) + " after " +
              std::to_string(*last_sequence_));
  last_sequence_ = d.Sequence;

  const uint32_t length = static_cast<uint32_t>(m.payload.size());
  // An out-of-range message is not written, but its descriptor is still read and it is still
  // acknowledged.
  if (CheckRange("display message", m.address, length)) {
    // A payload of the ring stays in it; a frame outside it stays out: one that crosses its
    // edge writes over payloads in flight or over the slots below.
    const uint64_t end = uint64_t{m.address} + length;
    // Example, ring [1000, 2000): a message at 1900 of 200 bytes ends at 2100, overlaps the ring
    // without lying wholly inside it, and is reported, then written anyway.
    if (m.address < ring_end_ && end > ring_start_ && (m.address < ring_start_ || end > ring_end_))
      Violation("display message at " + std::to_string(m.address) + " + " + std::to_string(length) +
                " crosses the edge of the rectangle ring");
    CheckOverwrite(m.address, length);
    Write(m.address, m.payload.data(), length);
  }
  // Only the start address decides whether the payload is tracked as an unacknowledged ring
  // payload.
  const bool in_ring = m.address < ring_end_ && m.address >= ring_start_;
  // Where the pixels of a raw frame or rectangle stand: behind its descriptor.
  const Span carried{uint64_t{m.address} + kDescriptor, uint64_t{m.address} + length};

  const FrameDescriptorForm form = protocol::FormOfPacketKind(d.PacketKind);
  StoredFrame f;
  f.kind = d.PacketKind;
  f.layout = d.Layout;
  f.sequence = d.Sequence;
  if (form == FrameDescriptorForm::Full) {
    // FullView0 is view 0; any other full kind is view 1.
    const int view = d.PacketKind == ToWire(protocol::FramePacketKind::FullView0) ? 0 : 1;
    f.format = d.Full.Format;
    f.planes[0] = d.Full.Plane1;
    f.planes[1] = d.Full.Plane2;
    f.planes[2] = d.Full.Plane3;
    f.strides[0] = d.Full.Stride1;
    f.strides[1] = d.Full.Stride2;
    f.x = d.Full.OffsetX;
    f.y = d.Full.OffsetY;
    bool size_from_planes = false;
    // The size comes from the first source that gives both dimensions: the descriptor, then
    // SetMode, then the mode source, then the plane layout.
    if (d.Full.Width && d.Full.Height) {
      f.width = d.Full.Width;
      f.height = d.Full.Height;
    } else if (mode_[view][0] && mode_[view][1]) {
      f.width = mode_[view][0];
      f.height = mode_[view][1];
    } else if (auto m = mode_source_ ? mode_source_(view) : std::pair<uint32_t, uint32_t>{};
               m.first && m.second) {
      f.width = m.first;
      f.height = m.second;
    } else if (f.strides[0]) {  // what the planes give
      size_from_planes = true;
      f.width = f.layout == kLayout9 ? f.strides[0] / 3 : f.strides[0];
      if (f.layout == kLayout9)
        f.height = d.PayloadLength / f.strides[0];
      else if (f.layout == kLayout4 && f.strides[1] && f.planes[2] > f.planes[1])
        f.height = 2 * (f.planes[2] - f.planes[1]) / f.strides[1];
      else if (f.planes[1] > f.planes[0])
        f.height = (f.planes[1] - f.planes[0]) / f.strides[0];
    }
    // A full frame carries planes of formats 4, 6 or 9 as they stand, or JPEG that decodes
    // into the Y and CbCr layout.
    const bool fits = f.format == kJpeg ? f.layout == kLayout6
                                        : (f.format == kLayout4 || f.format == kLayout6 ||
                                           f.format == kLayout9) &&
                                              f.layout == f.format;
    if (!fits)
      Violation("full frame of format " + std::to_string(f.format) + " in layout " +
                std::to_string(f.layout));
    // A frame is stored even when its JPEG fails to decode; Shown then shows nothing for the view
    // until a decodable frame arrives.
    if (fits && CheckFramePlanes(f, f.format == kJpeg ? nullptr : &carried)) {
      if (f.format == kJpeg)
        DecodeJpegInto(m.payload.data() + kDescriptor, m.payload.size() - kDescriptor, &f,
                       size_from_planes);
      // A new full frame drops the view's rectangle, since the rectangle was drawn over the
      // previous frame.
      full_[view] = f;
      rect_[view].reset();
      // The counter is atomic so FullFrames can read it without lock_.
      full_frames_[view].fetch_add(1, std::memory_order_release);
    }
  } else if (form == FrameDescriptorForm::Rect) {
    const int view = d.PacketKind == ToWire(protocol::FramePacketKind::RectView0) ? 0 : 1;
    f.format = d.Rect.Format;
    f.x = d.Rect.X;
    f.y = d.Rect.Y;
    f.width = d.Rect.Width;
    f.height = d.Rect.Height;
    f.planes[0] = d.Rect.Plane1;
    f.planes[1] = d.Rect.Plane2;
    f.planes[2] = d.Rect.Plane3;
    f.strides[0] = d.Rect.Stride1;
    f.strides[1] = d.Rect.Stride2;
    // A rectangle is Y and CbCr, raw or as JPEG.
    const bool fits = (f.format == kLayout6 || f.format == kJpeg) && f.layout == kLayout6;
    if (!fits)
      Violation("rectangle of format " + std::to_string(f.format) + " in layout " +
                std::to_string(f.layout));
    if (fits && CheckFramePlanes(f, f.format == kJpeg ? nullptr : &carried)) {
      if (f.format == kJpeg)
        DecodeJpegInto(m.payload.data() + kDescriptor, m.payload.size() - kDescriptor, &f, false);
      rect_[view] = f;
    }
  } else {  // a JPEG patch: its decoded samples go into a last full frame
    f.format = d.Patch.Format;
    f.width = d.Patch.Width;
    f.height = d.Patch.Height;
    f.planes[0] = d.Patch.Dest1;
    f.planes[1] = d.Patch.Dest2;
    f.planes[2] = d.Patch.Dest3;
    f.strides[0] = d.Patch.Stride1;
    f.strides[1] = d.Patch.Stride2;
    if (f.format != kJpeg) Violation("JPEG patch of format " + std::to_string(f.format));
    if (f.format == kJpeg && CheckFramePlanes(f, nullptr))
      DecodeJpegInto(m.payload.data() + kDescriptor, m.payload.size() - kDescriptor, &f, false);
  }
  // The payload stays tracked until its acknowledgement is sent or dropped, and CheckOverwrite
  // reports writes over it until then.
  if (in_ring) unacked_.push_back({d.Sequence, m.address, length});
  // Every display message with a valid descriptor is acknowledged, including ones rejected by the
  // checks above.
  Acknowledge(d.Sequence, acks);
}

void FrameStore::JpegFailed(std::string why) {
  ++jpeg_.failed;
  jpeg_.last_failure = std::move(why);
}

void FrameStore::DecodeJpegInto(const uint8_t* stream, size_t size, StoredFrame* t,
                                bool adopt_size) {
  // Without a decoder the frame stays undecoded, which keeps it off Shown.
  if (!JpegDecoderAvailable()) {
    ++jpeg_.undecoded;
    return;
  }
  const bool rgb = t->layout == kLayout9;
  if (t->layout != kLayout4 && t->layout != kLayout6 && !rgb) {
    JpegFailed("JPEG into layout " + std::to_string(t->layout));
    return;
  }
  DecodedJpeg image;
  std::string error;
  if (!DecodeJpeg(stream, size, t->width, t->height, rgb, &image, &error)) {
    JpegFailed(std::move(error));
    return;
  }
  if (image.width != t->width || image.height != t->height) {
    // Only a size taken from the planes may be replaced by the stream's own size; a stated size
    // must match.
    if (!adopt_size) {
      JpegFailed("stream of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                 " for a target of " + std::to_string(t->width) + " x " +
                 std::to_string(t->height));
      return;
    }
    t->width = image.width;  // smaller than what the planes hold, so it fits them
    t->height = image.height;
  }
  // Chroma rounds up: a width of 5 gives 3 Cb and 3 Cr samples per row and a 6-byte pairs row.
  const uint32_t w = image.width, h = image.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (rgb) {
    for (uint32_t r = 0; r < h; ++r)
      Write(t->planes[0] + r * t->strides[0], &image.bgr[size_t{r} * 3 * w], 3 * w);
  } else {
    for (uint32_t r = 0; r < h; ++r)
      Write(t->planes[0] + r * t->strides[0], &image.y[size_t{r} * w], w);
    // The buffer is reused for every chroma row of layout 6, which stores Cb and Cr interleaved.
    std::vector<uint8_t> pairs(2 * size_t{cw});
    for (uint32_t r = 0; r < ch; ++r) {
      const uint8_t* cb = &image.cb[size_t{r} * cw];
      const uint8_t* cr = &image.cr[size_t{r} * cw];
      if (t->layout == kLayout4) {
        Write(t->planes[1] + r * t->strides[1], cb, cw);
        Write(t->planes[2] + r * t->strides[1], cr, cw);
      } else {
        for (uint32_t x = 0; x < cw; ++x) {
          pairs[2 * x] = cb[x];
          pairs[2 * x + 1] = cr[x];
        }
        Write(t->planes[1] + r * t->strides[1], pairs.data(), 2 * cw);
      }
    }
  }
  t->decoded = true;
  ++jpeg_.decoded;
}

void FrameStore::OnTwoPlane(const BusMessage& m) {
  protocol::BusMessageHeader h;
  protocol::DecodeBusMessageHeader(protocol::ByteSpan(m.header.data(), m.header.size()), &h);
  const uint32_t w = h.TwoPlane.Width, rows_a = h.TwoPlane.Height, rows_b = rows_a / 2;
  // The payload is plane A then plane B at half the rows, rounded down: 1920 x 1080 needs 1920 *
  // 1080 + 1920 * 540 = 3110400 bytes.
  if (uint64_t{w} * rows_a + uint64_t{w} * rows_b != m.payload.size()) {
    Violation("two-plane write of " + std::to_string(m.payload.size()) + " bytes for " +
              std::to_string(w) + " x " + std::to_string(rows_a));
    return;
  }
  // Both planes are checked before either is written, so a bad plane B leaves memory untouched.
  // Two-plane writes are neither stored as frames nor acknowledged.
  if (!CheckPlane("plane A", h.Address, h.TwoPlane.StrideA, rows_a, w) ||
      !CheckPlane("plane B", h.TwoPlane.AddressB, h.TwoPlane.StrideB, rows_b, w))
    return;
  const uint8_t* p = m.payload.data();
  for (uint32_t r = 0; r < rows_a; ++r, p += w) {
    CheckOverwrite(h.Address + r * h.TwoPlane.StrideA, w);
    Write(h.Address + r * h.TwoPlane.StrideA, p, w);
  }
  for (uint32_t r = 0; r < rows_b; ++r, p += w) {
    CheckOverwrite(h.TwoPlane.AddressB + r * h.TwoPlane.StrideB, w);
    Write(h.TwoPlane.AddressB + r * h.TwoPlane.StrideB, p, w);
  }
}

void FrameStore::Acknowledge(uint32_t sequence, std::vector<InterruptQueue::Packet>* out) {
  // drop_ counts the next acknowledgements to lose; a dropped one never reaches acked_ or the
  // interrupt queue.
  if (drop_) {
    // A dropped acknowledgement still frees the payload on the device's side.
    --drop_;
    std::erase_if(unacked_, [&](const InFlight& p) { return p.sequence == sequence; });
    return;
  }
  pending_.push_back(sequence);
  // With hold_ set, acknowledgements wait for ReleaseAcks; otherwise the newest lag_ stay back.
  // With lag 2, sequences 5, 6 and 7 arriving send 5 only when 7 comes.
  if (!hold_) SendAcks(lag_, out);
}

void FrameStore::SendAcks(size_t keep, std::vector<InterruptQueue::Packet>* out) {
  // Oldest first, so acknowledgements go out in sequence order.
  while (pending_.size() > keep) {
    const uint32_t s = pending_.front();
    pending_.pop_front();
    acked_.push_back(s);
    ack_at_ = std::chrono::steady_clock::now();
    std::erase_if(unacked_, [&](const InFlight& p) { return p.sequence == s; });
    protocol::INT_IN_PACKET k;
    k.PacketFlags = protocol::kPacketFlagDisplay;
    k.EventBits = protocol::kEventFrameAck;
    k.AckSequence = s;
    InterruptQueue::Packet packet{};
    protocol::EncodeIntInPacket(k, protocol::MutableByteSpan(packet.data(), packet.size()));
    out->push_back(packet);
  }
}

// The new lag applies at the next acknowledgement; lowering it sends nothing by itself.
void FrameStore::SetAckLag(uint32_t lag) {
  std::lock_guard<std::mutex> guard(lock_);
  lag_ = lag;
}

// Clearing the hold does not flush; pending acknowledgements wait for the next message or
// ReleaseAcks.
void FrameStore::HoldAcks(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  hold_ = hold;
}

void FrameStore::DropAcks(uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  drop_ = count;
}

// Sends every pending acknowledgement whatever the hold and lag, pushing them after the lock is
// released.
void FrameStore::ReleaseAcks() {
  std::vector<InterruptQueue::Packet> acks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SendAcks(0, &acks);
  }
  for (const auto& p : acks) interrupts_.Push(p);
}

std::vector<uint32_t> FrameStore::AckedSequences() const {
  std::lock_guard<std::mutex> guard(lock_);
  return acked_;
}

size_t FrameStore::PendingAcks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

uint64_t FrameStore::Messages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

// Pairs the count with its time so a caller can wait for the count to move and know when it did.
FrameStore::Stamp FrameStore::MessageStamp() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {messages_, message_at_};
}

FrameStore::Stamp FrameStore::AckStamp() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {acked_.size(), ack_at_};
}

// Reads without lock_; other views give 0.
uint64_t FrameStore::FullFrames(int view) const {
  return view == 0 || view == 1 ? full_frames_[view].load(std::memory_order_acquire) : 0;
}

JpegCounts FrameStore::Jpeg() const {
  std::lock_guard<std::mutex> guard(lock_);
  return jpeg_;
}

std::optional<StoredFrame> FrameStore::LastFull(int view) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (view < 0 || view > 1) return std::nullopt;
  return full_[view];
}

std::optional<StoredFrame> FrameStore::LastRect(int view) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (view < 0 || view > 1) return std::nullopt;
  return rect_[view];
}

std::optional<Picture> FrameStore::Shown(int view) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (view < 0 || view > 1 || !full_[view]) return std::nullopt;
  const StoredFrame& f = *full_[view];
  // An undecoded JPEG in either frame would show stale memory, so nothing is returned instead.
  if ((f.format == kJpeg && !f.decoded) ||
      (rect_[view] && rect_[view]->format == kJpeg && !rect_[view]->decoded))
    return std::nullopt;
  Picture pic;
  pic.width = f.width;
  pic.height = f.height;
  // The picture takes the full frame's size; the full frame is drawn at 0, 0, and the rectangle at
  // its own x, y, clipped to the picture.
  pic.bgra.assign(size_t{f.width} * f.height * 4, 0);
  // Draws |s| with its top-left sample at picture pixel (ox, oy).
  auto draw = [&](const StoredFrame& s, uint32_t ox, uint32_t oy) {
    for (uint32_t y = 0; y < s.height && oy + y < pic.height; ++y) {
      for (uint32_t x = 0; x < s.width && ox + x < pic.width; ++x) {
        uint8_t* out = &pic.bgra[(size_t{oy + y} * pic.width + ox + x) * 4];
        const uint32_t luma = s.planes[0] + y * s.strides[0];
        switch (s.layout) {
          case kLayout4: {
            // Cb and Cr of layout 4 share one offset, because both planes use strides[1].
            const uint32_t c = (y / 2) * s.strides[1] + x / 2;
            YccToBgra(At(luma + x), At(s.planes[1] + c), At(s.planes[2] + c), out);
            break;
          }
          case kLayout6: {
            const uint32_t c = s.planes[1] + (y / 2) * s.strides[1] + (x / 2) * 2;
            YccToBgra(At(luma + x), At(c), At(c + 1), out);
            break;
          }
          // The three bytes go out in memory order as B, G, R, the order the JPEG path writes them
          // in.
          case kLayout9:
            out[0] = At(luma + 3 * x);
            out[1] = At(luma + 3 * x + 1);
            out[2] = At(luma + 3 * x + 2);
            out[3] = 0xFF;
            break;
        }
      }
    }
  };
  draw(f, 0, 0);
  if (rect_[view]) draw(*rect_[view], rect_[view]->x, rect_[view]->y);
  return pic;
}

}  // namespace vorn::chip
