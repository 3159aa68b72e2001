/*
 * Checks and executes the command packets that arrive on endpoint 0x04. Each packet is a 16-byte
 * head (code, value, index, data length, then eight reserved bytes that must be zero) followed by
 * exactly data-length bytes. Cursor position, slot, visibility and shape images are kept per view
 * under one mutex, and OverlayCursor copies a view's cursor into display settings. Every packet
 * that fails a check is logged as a violation and counted as refused, and every accepted one is
 * counted as executed.
 */
#include "sim/chip/ip_commands.h"

#include <cstdio>
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/vendor_request.h"

namespace vorn::chip {

IpCommands::IpCommands(ViolationLog& violations) : violations_(violations) {}

// Refuse takes the lock itself, so it is only called before Execute locks; the refusals inside the
// switch count and log directly, since calling Refuse there would lock the same mutex twice.
bool IpCommands::Refuse(uint16_t code, const char* why) {
  char text[128];
  std::snprintf(text, sizeof text, "command packet 0x%04X on endpoint 0x04: %s", code, why);
  violations_.Add(text);
  std::lock_guard<std::mutex> guard(lock_);
  ++refused_;
  return false;
}

bool IpCommands::Execute(const uint8_t* bytes, uint32_t length) {
  // A null or short packet is reported with code 0, since no code can be read from it yet.
  if (!bytes || length < kIpPacketHeadSize) return Refuse(0, "shorter than its 16-byte head");
  const uint16_t code = protocol::LoadLe16(bytes + 0);
  const uint16_t value = protocol::LoadLe16(bytes + 2);
  const uint16_t index = protocol::LoadLe16(bytes + 4);
  const uint16_t data_length = protocol::LoadLe16(bytes + 6);
  for (uint32_t i = 8; i < kIpPacketHeadSize; ++i)
    if (bytes[i] != 0) return Refuse(code, "reserved bytes are not zero");
  // Here length is at least the head size, so the subtraction cannot wrap; a 20-byte packet passes
  // only with a data length of 4.
  if (uint32_t{data_length} != length - kIpPacketHeadSize)
    return Refuse(code, "data length is not the bytes behind the head");
  const uint8_t* data = bytes + kIpPacketHeadSize;

  std::lock_guard<std::mutex> guard(lock_);
  switch (code) {
    case protocol::ReqCursorPosition0:
    case protocol::ReqCursorPosition1:
    case protocol::ReqCursorShow0:
    case protocol::ReqCursorShow1: {
      if (data_length != 0) {
        ++refused_;
        violations_.Add("command packet with data on a code that takes none");
        return false;
      }
      const bool view1 = code == protocol::ReqCursorPosition1 || code == protocol::ReqCursorShow1;
      const bool position =
          code == protocol::ReqCursorPosition0 || code == protocol::ReqCursorPosition1;
      // Only show packets name a slot; position packets carry x in value and y in index.
      if (!position && !IsCursorSlotOfView(view1 ? 1 : 0, value)) {
        ++refused_;
        violations_.Add("command packet naming no cursor slot of its view");
        return false;
      }
      Cursor& c = cursors_[view1 ? 1 : 0];
      if (position) {
        c.x = value;
        c.y = index;
      } else {
        c.slot = value;
        c.visible = index != 0;
      }
      break;
    }
    case protocol::ReqCursorShape0:
    case protocol::ReqCursorShape1: {
      const int view = code == protocol::ReqCursorShape0 ? 0 : 1;
      if (!IsCursorSlotOfView(view, value)) {
        ++refused_;
        violations_.Add("command packet naming no cursor slot of its view");
        return false;
      }
      Cursor& c = cursors_[view];
      std::vector<uint8_t>& shape = c.shapes[value];
      // The index is the byte offset of the data in the slot's image, as the control request
      // it replaces carries it; a shape too long for one packet comes in pieces.
      const size_t end = size_t{index} + data_length;
      // The image grows but never shrinks, so earlier pieces stay; a 64-byte piece at index 256
      // makes it at least 320 bytes long, with zeros wherever no piece has landed yet.
      if (shape.size() < end) shape.resize(end);
      if (data_length) std::memcpy(shape.data() + index, data, data_length);
      break;
    }
    default:
      ++refused_;
      violations_.Add("command packet with a code the chip does not execute");
      return false;
  }
  ++executed_;
  return true;
}

void IpCommands::OverlayCursor(int view, ViewSettings* settings) const {
  // An out-of-range view or a null target leaves the settings untouched.
  if (view < 0 || view > 1 || !settings) return;
  std::lock_guard<std::mutex> guard(lock_);
  const Cursor& c = cursors_[view];
  settings->cursor_x = c.x;
  settings->cursor_y = c.y;
  settings->cursor_slot = c.slot;
  settings->cursor_visible = c.visible;
  settings->cursor_shapes = c.shapes;
}

uint64_t IpCommands::Executed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return executed_;
}

uint64_t IpCommands::Refused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}

}  // namespace vorn::chip
