/*
 * Answers the chip's vendor control requests: Handle checks each setup against the protocol's
 * request table, then HandleIn returns profile data (capabilities, device values, monitor status,
 * timings, EDID, IP records) and HandleOut records what the host sets on each view; codes neither
 * of them handles go to the station's own answer functions. Malformed requests are logged as
 * violations and stalled. One mutex guards the profile, both ViewSettings and the counters, and
 * the getters and monitor setters take it too.
 */
#include "sim/chip/vendor_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/capability_block.h"
#include "protocol/vendor_request.h"

namespace vorn::chip {
namespace {

constexpr uint32_t kMaxTimingChunk = 512;
constexpr uint32_t kMaxShapeChunk = 512;
constexpr uint32_t kEdidBlock = 128;
constexpr uint32_t kGammaTableBytes = 256;

}  // namespace

VendorResponder::VendorResponder(const ChipProfile& profile, ViolationLog& violations)
    : profile_(profile), violations_(violations) {}

usb::TransferStatus VendorResponder::Refuse(const usb::SetupPacket& s, const char* why) {
  char text[128];
  // snprintf cuts the text to 127 characters, so a long reason is shortened rather than
  // overrunning the buffer.
  std::snprintf(text, sizeof text,
                "vendor request 0x%02X (value 0x%04X, index 0x%04X, length %u): %s", s.bRequest,
                s.wValue, s.wIndex, s.wLength, why);
  violations_.Add(text);
  return usb::TransferStatus::kStall;
}

uint32_t VendorResponder::Answer(uint8_t* data, uint32_t length, const uint8_t* from, size_t size) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, size));
  if (n && data) std::memcpy(data, from, n);
  // Copies the smaller of buffer length and source size; with no buffer nothing is copied and 0
  // bytes are reported.
  return data ? n : 0;
}

std::array<uint8_t, protocol::kCapabilityBlockSize> VendorResponder::CapabilityBytes() const {
  protocol::CapabilityBlock c;
  c.Magic = profile_.capability_magic;
  c.CapabilityFlags = profile_.capability_flags;
  c.ViewDescriptor[0] = profile_.view_descriptor[0];
  c.ViewDescriptor[1] = profile_.view_descriptor[1];
  c.QualityOverride = profile_.quality_override;
  c.BandwidthLimit = profile_.bandwidth_limit;
  std::array<uint8_t, protocol::kCapabilityBlockSize> b{};
  protocol::EncodeCapabilityBlock(c, b);
  return b;
}

usb::TransferStatus VendorResponder::Handle(const usb::SetupPacket& s, uint8_t* data,
                                            uint32_t length, uint32_t* actual) {
  *actual = 0;
  std::lock_guard<std::mutex> guard(lock_);
  const protocol::VendorRequestInfo* info = protocol::FindVendorRequest(s.bRequest);
  // An unknown code stalls without logging a violation; only known codes used wrongly are logged.
  if (!info) return usb::TransferStatus::kStall;  // not a code of this chip
  const bool in = info->Direction == protocol::VendorDirection::In;
  const uint8_t expected = in ? protocol::kVendorRequestTypeIn : protocol::kVendorRequestTypeOut;
  if (s.bmRequestType != expected) return Refuse(s, "wrong request type for the code");
  if (length > s.wLength) return Refuse(s, "data stage longer than wLength");
  if (!protocol::MatchesVendorSetup(*info, info->Direction, s.wValue, s.wIndex, s.wLength))
    return Refuse(s, "setup does not match the request");
  // HandleIn and HandleOut run with lock_ still held, so they must not call View or the other
  // locking getters.
  if (in) return HandleIn(s, data, length, actual);
  usb::TransferStatus st = HandleOut(s, data, length);
  // A successful OUT request reports its whole data stage as taken; a refused one reports 0.
  if (st == usb::TransferStatus::kSuccess) *actual = length;
  return st;
}

usb::TransferStatus VendorResponder::HandleIn(const usb::SetupPacket& s, uint8_t* data,
                                              uint32_t length, uint32_t* actual) {
  switch (s.bRequest) {
    case protocol::ReqReadCapabilities: {
      auto block = CapabilityBytes();
      *actual = Answer(data, length, block.data(), block.size());
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqReadDeviceValue: {
      auto it = profile_.device_values.find(s.wIndex);
      if (it == profile_.device_values.end())
        return AnswerStationDeviceValue(profile_.station, s, data, length, actual);
      uint8_t v[4];
      // Values go out as 4 little-endian bytes, cut to the buffer length.
      protocol::StoreLe32(v, it->second);
      *actual = Answer(data, length, v, sizeof v);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqMemorySize:
      *actual = Answer(data, length, &profile_.memory_mib, 1);
      return usb::TransferStatus::kSuccess;
    case protocol::ReqMonitorStatus: {
      if (s.wValue > 1) return Refuse(s, "no such view");
      uint8_t connected = 0;
      // When flaps_.Next yields a value for this view, that value is answered; only otherwise is
      // the profile's connected flag reported and counted as a steady answer.
      if (!flaps_.Next(s.wValue, &connected)) {
        connected = profile_.monitors[s.wValue].connected ? 1 : 0;
        flaps_.CountSteady(s.wValue);
      }
      *actual = Answer(data, length, &connected, 1);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqReadTimings: {
      if (s.wValue > 1) return Refuse(s, "no such view");
      if (s.wLength > kMaxTimingChunk) return Refuse(s, "timing read longer than 512 bytes");
      const auto& table = profile_.timing_tables[s.wValue];
      size_t offset = s.wIndex;
      // The offset is clamped to the table, so a read at or past its end succeeds with 0 bytes; a
      // 600-byte table read at wIndex 512 with a 512-byte buffer returns 88 bytes.
      if (offset > table.size()) offset = table.size();
      *actual = Answer(data, length, table.data() + offset, table.size() - offset);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqReadEdid: {
      if (s.wIndex > 1) return Refuse(s, "no such view");
      // Here wIndex is the view and wValue a byte offset that must be a multiple of 128: on a
      // 256-byte EDID, wValue 128 returns bytes 128 to 255.
      if (s.wValue % kEdidBlock != 0) return Refuse(s, "EDID offset not on a block");
      const MonitorProfile& m = profile_.monitors[s.wIndex];
      // A disconnected monitor or an offset past the EDID stalls without a violation.
      if (!m.connected || s.wValue >= m.edid.size()) return usb::TransferStatus::kStall;
      *actual = Answer(data, length, m.edid.data() + s.wValue, m.edid.size() - s.wValue);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqIpDeviceInfo:
    case protocol::ReqIpDisplayInfo: {
      const std::vector<uint8_t>& record = s.bRequest == protocol::ReqIpDeviceInfo
                                               ? profile_.ip_device_info
                                               : profile_.ip_display_info;
      // An empty record stalls without a violation.
      if (record.empty()) return usb::TransferStatus::kStall;
      *actual = Answer(data, length, record.data(), record.size());
      return usb::TransferStatus::kSuccess;
    }
    default:
      return AnswerStationRequestIn(profile_.station, s, data, length, actual);
  }
}

usb::TransferStatus VendorResponder::HandleOut(const usb::SetupPacket& s, const uint8_t* data,
                                               uint32_t length) {
  switch (s.bRequest) {
    case protocol::ReqSetOutput: {
      if (s.wValue > 1) return Refuse(s, "no such view");
      ViewSettings& v = views_[s.wValue];
      // Any nonzero wIndex turns output on; output_requests counts every request, repeats
      // included.
      v.output_on = s.wIndex != 0;
      ++v.output_requests;
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqCursorPosition0:
    case protocol::ReqCursorPosition1: {
      // The request code alone picks the view; x and y are stored as sent, with no range check.
      ViewSettings& v = views_[s.bRequest == protocol::ReqCursorPosition0 ? 0 : 1];
      v.cursor_x = s.wValue;
      v.cursor_y = s.wIndex;
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqCursorShow0:
    case protocol::ReqCursorShow1: {
      const int view = s.bRequest == protocol::ReqCursorShow0 ? 0 : 1;
      if (!IsCursorSlotOfView(view, s.wValue)) return Refuse(s, "no such cursor slot");
      ViewSettings& v = views_[view];
      // The slot is stored whether or not a shape was ever uploaded to it.
      v.cursor_slot = s.wValue;
      v.cursor_visible = s.wIndex != 0;
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqCursorShape0:
    case protocol::ReqCursorShape1: {
      if (length > kMaxShapeChunk) return Refuse(s, "cursor shape chunk longer than 512 bytes");
      const int view = s.bRequest == protocol::ReqCursorShape0 ? 0 : 1;
      if (!IsCursorSlotOfView(view, s.wValue)) return Refuse(s, "no such cursor slot");
      ViewSettings& v = views_[view];
      std::vector<uint8_t>& shape = v.cursor_shapes[s.wValue];
      // wIndex is this chunk's byte offset within the slot's shape; the buffer grows to cover it
      // and never shrinks, so 512-byte chunks at wIndex 0 and 512 leave a 1024-byte shape.
      if (shape.size() < size_t{s.wIndex} + length) shape.resize(size_t{s.wIndex} + length);
      if (length) std::memcpy(shape.data() + s.wIndex, data, length);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqSetTiming: {
      if (s.wValue > 1) return Refuse(s, "no such view");
      ViewSettings& v = views_[s.wValue];
      // The length must equal the record's 32 bytes; a refused record leaves the previous timing
      // and has_timing untouched.
      if (length != v.timing.size() || !data) return Refuse(s, "timing record is not 32 bytes");
      std::memcpy(v.timing.data(), data, v.timing.size());
      v.has_timing = true;
      ++v.timing_requests;
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqResetBulkStream:
      ++reset_bulk_stream_;
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGammaControl: {
      // wValue carries the view in its high byte and the mode in its low byte: 0x0102 sets view 1
      // to mode 2.
      uint16_t view = s.wValue >> 8;
      uint8_t mode = s.wValue & 0xFF;
      if (view > 1) return Refuse(s, "no such view");
      if (mode != 0 && mode != 2) return Refuse(s, "gamma mode is neither 0 nor 2");
      views_[view].gamma_mode = mode;
      ++views_[view].gamma_control_requests;
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqGammaTable: {
      uint16_t view = s.wValue >> 8;
      if (view > 1) return Refuse(s, "no such view");
      // wIndex selects one of three tables, each kept whole under its wIndex and replaced by the
      // next upload of the same table.
      if (s.wIndex != 0x100 && s.wIndex != 0x200 && s.wIndex != 0x400)
        return Refuse(s, "no such gamma table");
      if (length != kGammaTableBytes || !data) return Refuse(s, "gamma table is not 256 bytes");
      views_[view].gamma_tables[s.wIndex].assign(data, data + length);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqStartDisplay:
      ++start_display_;
      return usb::TransferStatus::kSuccess;
    default:
      return AnswerStationRequestOut(profile_.station, s, data, length);
  }
}

ViewSettings VendorResponder::View(int view) const {
  std::lock_guard<std::mutex> guard(lock_);
  // view & 1 maps any number to 0 or 1, so view 2 reads view 0; the copy is taken under the lock.
  return views_[view & 1];
}

uint32_t VendorResponder::StartDisplayCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return start_display_;
}

uint32_t VendorResponder::ResetBulkStreamCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reset_bulk_stream_;
}

void VendorResponder::SetMonitor(int view, bool connected) {
  std::lock_guard<std::mutex> guard(lock_);
  // Later monitor status and EDID requests for this view read this flag.
  profile_.monitors[view & 1].connected = connected;
}

void VendorResponder::SetMonitorEdid(int view, std::vector<uint8_t> edid) {
  std::lock_guard<std::mutex> guard(lock_);
  profile_.monitors[view & 1].edid = std::move(edid);
}

bool VendorResponder::MonitorConnected(int view) const {
  std::lock_guard<std::mutex> guard(lock_);
  return profile_.monitors[view & 1].connected;
}

}  // namespace vorn::chip
