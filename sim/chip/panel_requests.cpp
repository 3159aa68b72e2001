/*
 * Models the chip's panel settings as vendor control requests. Handle checks each setup packet
 * against the protocol's vendor request table, then reads or changes one PanelState under lock_.
 * Any rejected request goes to the violation log and is answered with STALL. Owns decides which
 * codes belong here; gamma control counts only for two of its modes. Language data arrives as
 * numbered blocks through LanguageBlock, which keeps its receiving progress in members beside the
 * state. State, SetState and TakePendingSave give tests a copy of the state, a replacement for it,
 * and saves one at a time.
 */
#include "sim/chip/panel_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/vendor_request.h"

namespace vorn::chip {
namespace {

// Every language block before the last must be exactly this long.
constexpr uint32_t kLanguageBlockBytes = protocol::kVendorChunkSize;
// Gamma control modes, taken from the low byte of wValue, that this class owns. Mode 1 also
// carries a level in wIndex's low byte, marked by 0x100 in its high byte.
constexpr uint8_t kNightLightOn = 1;
constexpr uint8_t kNightLightOther = 3;
constexpr uint16_t kNightLightLevelFlag = 0x100;

// Copies up to |length| bytes of an answer into the host's buffer and returns the count moved, or
// 0 when there is no buffer. For example, a 4-byte dword answer into a 2-byte data stage moves 2
// bytes.
uint32_t Answer(uint8_t* data, uint32_t length, const uint8_t* from, size_t size) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, size));
  if (n && data) std::memcpy(data, from, n);
  return data ? n : 0;
}

}  // namespace

PanelRequests::PanelRequests(ViolationLog& violations) : violations_(violations) {}

// For gamma control, modes other than 1 and 3 return false, so Handle refuses them as not a panel
// request.
bool PanelRequests::Owns(const usb::SetupPacket& s) {
  switch (s.bRequest) {
    case protocol::ReqSetCameraTouch:
    case protocol::ReqSetLanguageIndex:
    case protocol::ReqSetBrightness:
    case protocol::ReqSetPanelDword:
    case protocol::ReqSetLanguageData:
    case protocol::ReqSaveLanguageData:
    case protocol::ReqSetThirdPartyMode:
    case protocol::ReqSetRotation:
    case protocol::ReqGetCameraTouch:
    case protocol::ReqGetBrightness:
    case protocol::ReqGetLanguageIndex:
    case protocol::ReqGetPanelSecurityKey:
    case protocol::ReqGetPanelDword:
    case protocol::ReqResetChip:
      return true;
    case protocol::ReqGammaControl: {
      const uint8_t mode = s.wValue & 0xFF;
      return mode == kNightLightOn || mode == kNightLightOther;
    }
    default:
      return false;
  }
}

// Logs the whole setup packet with the reason, then stalls. snprintf cuts the text to 127
// characters.
usb::TransferStatus PanelRequests::Refuse(const usb::SetupPacket& s, const char* why) {
  char text[128];
  std::snprintf(text, sizeof text,
                "panel request 0x%02X (value 0x%04X, index 0x%04X, length %u): %s", s.bRequest,
                s.wValue, s.wIndex, s.wLength, why);
  violations_.Add(text);
  return usb::TransferStatus::kStall;
}

// The checks run in this order: known and owned code, direction bits against the table, data
// length against wLength, setup fields against the table, then minimum data. A request refused by
// these checks changes nothing.
usb::TransferStatus PanelRequests::Handle(const usb::SetupPacket& s, uint8_t* data, uint32_t length,
                                          uint32_t* actual) {
  *actual = 0;
  const protocol::VendorRequestInfo* info = protocol::FindVendorRequest(s.bRequest);
  if (!info || !Owns(s)) return Refuse(s, "not a panel request");
  const bool in = info->Direction == protocol::VendorDirection::In;
  if (s.bmRequestType != (in ? protocol::kVendorRequestTypeIn : protocol::kVendorRequestTypeOut))
    return Refuse(s, "wrong request type for the code");
  // The host may offer less data than wLength, but not more.
  if (length > s.wLength) return Refuse(s, "data stage longer than wLength");
  if (!protocol::MatchesVendorSetup(*info, info->Direction, s.wValue, s.wIndex, s.wLength))
    return Refuse(s, "setup does not match the request");
  // A request that needs data must have a buffer, even when the length alone would pass.
  if (length < info->MinLength || (info->MinLength && !data))
    return Refuse(s, "data stage shorter than the request needs");

  // Every case below reads or writes state_ or the language receiving members, so one lock covers
  // the whole switch.
  std::lock_guard<std::mutex> guard(lock_);
  switch (s.bRequest) {
    case protocol::ReqSetCameraTouch:
      // wValue selects the target (0 camera, 1 touch), and the low byte of wIndex is the value
      // stored.
      if (s.wValue > 1) return Refuse(s, "neither camera nor touch");
      (s.wValue == 0 ? state_.camera : state_.touch) = static_cast<uint8_t>(s.wIndex);
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGetCameraTouch: {
      if (s.wValue > 1) return Refuse(s, "neither camera nor touch");
      const uint8_t v = s.wValue == 0 ? state_.camera : state_.touch;
      *actual = Answer(data, length, &v, 1);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqSetBrightness:
      if (s.wValue > 0xFF) return Refuse(s, "brightness above 255");
      state_.brightness = static_cast<uint8_t>(s.wValue);
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGetBrightness:
      *actual = Answer(data, length, &state_.brightness, 1);
      return usb::TransferStatus::kSuccess;
    case protocol::ReqSetPanelDword:
      // Stores the first four data bytes as little-endian and reports the whole data stage as
      // taken.
      state_.dword = protocol::LoadLe32(data);
      *actual = length;
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGetPanelDword: {
      uint8_t v[4];
      // The dword is sent little-endian, so 0x12345678 goes out as 78 56 34 12.
      protocol::StoreLe32(v, state_.dword);
      *actual = Answer(data, length, v, sizeof v);
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqSetRotation:
      // Both the rotation (0..3, from wIndex) and the flag (0 or 1, from wValue) are checked
      // before either is stored.
      if (s.wIndex > 3) return Refuse(s, "rotation above 3");
      if (s.wValue > 1) return Refuse(s, "rotation flag neither 0 nor 1");
      state_.rotation = static_cast<uint8_t>(s.wIndex);
      state_.rotation_flag = static_cast<uint8_t>(s.wValue);
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGetPanelSecurityKey:
      *actual = Answer(data, length, state_.security_key.data(), state_.security_key.size());
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGetLanguageIndex: {
      if (s.wValue > 1) return Refuse(s, "language index selector neither 0 nor 1");
      // Two canned answers, chosen by wValue. The stored vector's length decides how much Answer
      // can move.
      const auto& answer = state_.language_index_answer[s.wValue];
      *actual = Answer(data, length, answer.data(), answer.size());
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqSetLanguageIndex:
      state_.language_index = s.wValue;
      return usb::TransferStatus::kSuccess;
    case protocol::ReqSetLanguageData: {
      usb::TransferStatus st = LanguageBlock(s, data, length);
      // Only a block that is taken reports its data as moved.
      if (st == usb::TransferStatus::kSuccess) *actual = length;
      return st;
    }
    case protocol::ReqSaveLanguageData:
      // saves counts every save. pending_saves is consumed one at a time by TakePendingSave.
      ++state_.saves;
      ++state_.pending_saves;
      return usb::TransferStatus::kSuccess;
    case protocol::ReqGammaControl: {
      // The high byte of wValue is the view and the low byte the mode. For example, wValue 0x0101
      // with wIndex 0x0140 puts view 1 in mode 1 at level 0x40. Mode 3 needs wIndex 0 and stores
      // level 0.
      const uint8_t view = static_cast<uint8_t>(s.wValue >> 8);
      const uint8_t mode = s.wValue & 0xFF;
      if (view > 1) return Refuse(s, "no such view");
      if (mode == kNightLightOn && (s.wIndex & 0xFF00) != kNightLightLevelFlag)
        return Refuse(s, "night light on without its level");
      if (mode != kNightLightOn && s.wIndex != 0)
        return Refuse(s, "night light mode with an index");
      state_.night_light_mode[view] = mode;
      state_.night_light_level[view] = mode == kNightLightOn ? s.wIndex & 0xFF : 0;
      return usb::TransferStatus::kSuccess;
    }
    case protocol::ReqSetThirdPartyMode:
      state_.third_party_mode = s.wValue;
      return usb::TransferStatus::kSuccess;
    case protocol::ReqResetChip:
      ++state_.resets;
      return usb::TransferStatus::kSuccess;
    default:
      return Refuse(s, "not a panel request");
  }
}

// Block i of n (wIndex = language << 8 | i, wValue = n): blocks come in order from 0, every
// one but the last 512 bytes; the language is kept once its last block is in.
usb::TransferStatus PanelRequests::LanguageBlock(const usb::SetupPacket& s, const uint8_t* data,
                                                 uint32_t length) {
  // For example, wIndex 0x0203 with wValue 5 is block 3 of 5 for language 2.
  const uint8_t language = static_cast<uint8_t>(s.wIndex >> 8);
  const uint16_t block = s.wIndex & 0xFF;
  const uint16_t blocks = s.wValue;
  if (blocks == 0 || block >= blocks) return Refuse(s, "block outside the block count");
  // Block 0 always starts over and drops any unfinished transfer, even one for another language.
  if (block == 0) {
    receiving_ = true;
    receiving_index_ = language;
    receiving_blocks_ = blocks;
    next_block_ = 0;
    received_.clear();
  }
  // Any mismatch abandons the transfer, so the host must start again from block 0.
  if (!receiving_ || language != receiving_index_ || blocks != receiving_blocks_ ||
      block != next_block_) {
    receiving_ = false;
    return Refuse(s, "language block out of order");
  }
  const bool last = block + 1 == blocks;
  if (!last && length != kLanguageBlockBytes) {
    receiving_ = false;
    return Refuse(s, "a language block before the last is not 512 bytes");
  }
  received_.insert(received_.end(), data, data + length);
  ++next_block_;
  // The language entry is replaced whole, and only when its last block arrives. A transfer
  // abandoned midway leaves the earlier copy in place.
  if (last) {
    state_.languages[language] = std::move(received_);
    // A moved-from vector is only valid but unspecified, so it is cleared before the next transfer
    // reuses it.
    received_.clear();
    receiving_ = false;
  }
  return usb::TransferStatus::kSuccess;
}

// Returns a copy taken under the lock, so callers see one consistent snapshot.
PanelState PanelRequests::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

void PanelRequests::SetState(const PanelState& state) {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = state;
}

// Returns true once for each save still pending, consuming it.
bool PanelRequests::TakePendingSave() {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_.pending_saves == 0) return false;
  --state_.pending_saves;
  return true;
}

}  // namespace vorn::chip
