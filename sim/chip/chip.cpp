/*
 * Models the chip at the level of USB transfers. Submit applies any injected transfer fault, then
 * routes each transfer by endpoint. Control requests go to standard handling, scripted actions and
 * the ROM, panel, audio, function and vendor handlers. Bulk OUT bytes go to a reassembler whose
 * completed messages feed the traffic counter, frames, ROM and audio. Interrupt and bulk IN reads
 * go to queues that answer later. Every other path ends in Finish, which logs, captures and calls
 * the completion. Transfers told to time out wait in held_ until Cancel or Unplug. lock_ is never
 * held while Finish runs.
 */
#include "sim/chip/chip.h"

#include <algorithm>
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/capability_block.h"
#include "protocol/vendor_request.h"
#include "sim/chip/ip_profile.h"
#include "sim/chip/transfer_faults.h"

namespace vorn::chip {

using usb::TransferStatus;

Chip::Chip(ChipProfile profile)
    : profile_(std::move(profile)),
      descriptors_(profile_),
      bulk_out_(violations_),
      station_bulk_out_(violations_),
      frames_(uint32_t{profile_.memory_mib} << 20, violations_, interrupts_),
      rom_(interrupts_, bulk_in_, violations_),
      vendor_(profile_, violations_),
      panel_(violations_),
      ip_commands_(violations_) {
  // The host of an adapter with endpoint 0x04 puts the payload ring at a fixed place.
  if (profile_.has_ip_endpoint) frames_.SetRing(kIpRingStart, kIpRingEnd);
  // An adapter whose capability block sets the host to 24-bit RGB gets no ring: the host may
  // put frames anywhere in memory.
  else if (protocol::CapabilityFormatMode(profile_.capability_flags, profile_.bcd_usb) == 2)
    frames_.SetRing(frames_.MemorySize(), frames_.MemorySize());
  // The ROM size is given in MiB and shifted to bytes.
  rom_.SetSize(uint32_t{profile_.station.rom_size_mib} << 20);
  interrupts_.SetCapture(&capture_);
  // One sink serves both reassemblers, so either one produces the same downstream effects, in the
  // order counter, frames, ROM, audio.
  auto sink = [this](const BusMessage& m) {
    traffic_.Count(m.header.data(), m.payload.data(), static_cast<uint32_t>(m.payload.size()));
    frames_.OnMessage(m);
    rom_.OnMessage(m);
    audio_out_.OnMessage(m);
  };
  bulk_out_.SetSink(sink);
  station_bulk_out_.SetSink(sink);
  // A frame takes the size of the timing the host set on its view (active width at byte 8,
  // active height at byte 16 of the record).
  frames_.SetModeSource([this](int view) -> std::pair<uint32_t, uint32_t> {
    const ViewSettings s = vendor_.View(view);
    // A view without timing yields a zero size.
    if (!s.has_timing) return {0, 0};
    return {protocol::LoadLe16(&s.timing[8]), protocol::LoadLe16(&s.timing[16])};
  });
}

// Unplug completes every held transfer with kDeviceGone, so none is left waiting after
// destruction.
Chip::~Chip() { Unplug(); }

// Selects which reassembler the main bulk OUT endpoint feeds. Switching mid-message leaves the
// other reassembler's partial state as it was.
void Chip::UseStationBulkOut(bool on) { station_bulk_out_on_ = on; }

bool Chip::Connected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

void Chip::Finish(usb::Transfer& t, LoggedRequest& entry, TransferStatus status, uint32_t actual) {
  t.status = status;
  t.actual = actual;
  entry.status = status;
  entry.actual = actual;
  // Entries with serial 0 (the scripted interrupt results) are completed but not logged.
  if (entry.serial) log_.Add(entry);
  // Control transfers are captured here with their data stage; bulk OUT is captured in
  // SubmitBulkOut.
  if (t.endpoint == 0) {
    // The data stage as it went: what the chip answered, or what the host sent.
    const bool in = (t.setup.bmRequestType & usb::kDirIn) != 0;
    const bool moved = status == TransferStatus::kSuccess;
    if (in)
      capture_.RecordControl(t.setup, t.buffer, moved && t.buffer ? actual : 0);
    else
      capture_.RecordControl(t.setup, entry.data.data(),
                             moved ? static_cast<uint32_t>(entry.data.size()) : 0);
  }
  // The completion runs last, after logging and capture, so a callback that resubmits finds its
  // earlier entry already logged.
  t.complete(t);
}

void Chip::Hold(usb::Transfer& t, LoggedRequest entry) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only a pointer is kept: the transfer must stay alive until Cancel or Unplug finishes it.
  held_.push_back({&t, std::move(entry)});
}

void Chip::Submit(usb::Transfer& t) {
  LoggedRequest entry;
  bool connected;
  {
    std::lock_guard<std::mutex> guard(lock_);
    connected = connected_;
    // A serial is taken for every transfer, including ones that then fail.
    entry.serial = next_serial_++;
  }
  entry.endpoint = t.endpoint;
  entry.setup = t.setup;
  entry.length = t.length;
  // A disconnected chip answers kDeviceGone before any fault or script is consumed.
  if (!connected) {
    Finish(t, entry, TransferStatus::kDeviceGone, 0);
    return;
  }
  // An injected transfer fault takes precedence over the endpoint's script.
  switch (TakeTransferFault()) {
    case TransferFault::kNone:
      break;
    case TransferFault::kStall:
      Finish(t, entry, TransferStatus::kStall, 0);
      return;
    case TransferFault::kError:
      Finish(t, entry, TransferStatus::kError, 0);
      return;
    case TransferFault::kTimeOut:
      Hold(t, std::move(entry));
      return;
    case TransferFault::kGone:
      // Unplugging first finishes the held transfers with kDeviceGone before this one.
      Unplug();
      Finish(t, entry, TransferStatus::kDeviceGone, 0);
      ReportTransferGone(*this);
      return;
  }
  if (t.endpoint == 0) {
    SubmitControl(t, entry);
  } else if (t.endpoint == kEndpointBulkOut || t.endpoint == kEndpointIpBulkOut) {
    SubmitBulkOut(t, entry);
  } else if (t.endpoint == kEndpointInterrupt) {
    // Scripted results on the interrupt endpoint clear the serial so that they are not logged.
    auto action = script_.NextForEndpoint(t.endpoint);
    if (action && action->kind == ScriptKind::kStall) {
      entry.serial = 0;
      Finish(t, entry, TransferStatus::kStall, 0);
    } else if (action && action->kind == ScriptKind::kFail) {
      entry.serial = 0;
      Finish(t, entry, TransferStatus::kError, 0);
    } else if (action && action->kind == ScriptKind::kGone) {
      Unplug();
      entry.serial = 0;
      Finish(t, entry, TransferStatus::kDeviceGone, 0);
    } else {
      interrupts_.Submit(t);
    }
  } else if (t.endpoint == kEndpointBulkIn) {
    bulk_in_.Submit(t);  // served from the queued messages, or kept until one comes
  } else {
    // Any other endpoint stalls.
    Finish(t, entry, TransferStatus::kStall, 0);
  }
}

void Chip::SubmitControl(usb::Transfer& t, LoggedRequest& entry) {
  const usb::SetupPacket& s = t.setup;
  const bool in = (s.bmRequestType & usb::kDirIn) != 0;
  // Clamped to both the buffer and wLength: with t.length 64 and wLength 18, 18 bytes are used.
  uint32_t length = std::min<uint32_t>(t.length, s.wLength);
  // OUT data is copied into the log entry before any handler can see it.
  if (!in && t.buffer && length) entry.data.assign(t.buffer, t.buffer + length);
  // Standard requests bypass the scripts entirely.
  if ((s.bmRequestType & usb::kTypeMask) != usb::kTypeVendor) {
    uint32_t actual = 0;
    TransferStatus st = Standard(s, t.buffer, length, &actual);
    Finish(t, entry, st, actual);
    return;
  }
  std::optional<ScriptAction> action;
  // A script keyed on the device-value index in wIndex takes precedence; the script for the
  // request is used only when that one has nothing.
  if (s.bRequest == protocol::ReqReadDeviceValue && s.wIndex <= 0xFF)
    action = device_value_script_.NextForRequest(static_cast<uint8_t>(s.wIndex));
  if (!action) action = script_.NextForRequest(s.bRequest);
  ScriptKind kind = action ? action->kind : ScriptKind::kNormal;
  switch (kind) {
    case ScriptKind::kStall:
      Finish(t, entry, TransferStatus::kStall, 0);
      return;
    case ScriptKind::kFail:
      Finish(t, entry, TransferStatus::kError, 0);
      return;
    case ScriptKind::kTimeOut:
      Hold(t, std::move(entry));
      return;
    case ScriptKind::kGone:
      Unplug();
      Finish(t, entry, TransferStatus::kDeviceGone, 0);
      return;
    case ScriptKind::kShort:
    case ScriptKind::kNormal: {
      uint32_t actual = 0;
      // A short answer moves only its bytes: the rest of the host's buffer stays as it was.
      if (kind == ScriptKind::kShort && in) length = std::min(length, action->short_length);
      TransferStatus st;
      // Handlers are tried in order and the first that claims the request wins. The ROM is offered
      // OUT requests first.
      if (!in && rom_.Answer(s, t.buffer, length, &st)) {
        // The ROM's own requests (read, chip reset); a chip reset is a panel request too.
        if (s.bRequest == protocol::ReqResetChip) st = panel_.Handle(s, t.buffer, length, &actual);
      } else if (PanelRequests::Owns(s)) {
        st = panel_.Handle(s, t.buffer, length, &actual);
      } else if (audio_.Answer(s, t.buffer, length, &actual, &st)) {
        // The audio records and writes (sim/chip/audio_records.h).
      } else if (!in || !functions_.Answer(s, t.buffer, length, &actual, &st)) {
        st = vendor_.Handle(s, t.buffer, length, &actual);
      }
      // A failed request reports zero bytes moved.
      Finish(t, entry, st, st == TransferStatus::kSuccess ? actual : 0);
      return;
    }
  }
}

void Chip::SubmitBulkOut(usb::Transfer& t, LoggedRequest& entry) {
  // Only the first kBulkHeadBytes are logged, however long the transfer is.
  uint32_t head = std::min(t.length, RequestLog::kBulkHeadBytes);
  if (t.buffer && head) entry.data.assign(t.buffer, t.buffer + head);
  std::optional<ScriptAction> action = script_.NextForEndpoint(t.endpoint);
  ScriptKind kind = action ? action->kind : ScriptKind::kNormal;
  uint32_t accepted = t.length;
  switch (kind) {
    case ScriptKind::kStall:
      Finish(t, entry, TransferStatus::kStall, 0);
      return;
    case ScriptKind::kFail:
      Finish(t, entry, TransferStatus::kError, 0);
      return;
    case ScriptKind::kTimeOut:
      Hold(t, std::move(entry));
      return;
    case ScriptKind::kGone:
      Unplug();
      Finish(t, entry, TransferStatus::kDeviceGone, 0);
      return;
    case ScriptKind::kShort:
      // A short script accepts only short_length bytes and completes with that count, so the host
      // sees a short write.
      accepted = std::min(accepted, action->short_length);
      break;
    case ScriptKind::kNormal:
      break;
  }
  // The capture holds exactly the accepted bytes.
  capture_.Record(kCaptureBulkOut, t.endpoint, t.buffer, t.buffer ? accepted : 0);
  if (t.endpoint == kEndpointIpBulkOut) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Every IP packet is kept, including short ones.
      command_packets_.emplace_back(t.buffer, t.buffer + (t.buffer ? accepted : 0));
    }
    // Only a normally accepted packet is executed; a short packet is recorded but not run. If
    // execution fails, the transfer stalls.
    if (kind == ScriptKind::kNormal && !ip_commands_.Execute(t.buffer, accepted)) {
      Finish(t, entry, TransferStatus::kStall, 0);
      return;
    }
  } else if (t.buffer && station_bulk_out_on_) {
    station_bulk_out_.Feed(t.buffer, accepted);
  } else if (t.buffer) {
    bulk_out_.Feed(t.buffer, accepted);
  }
  Finish(t, entry, TransferStatus::kSuccess, accepted);
}

TransferStatus Chip::Standard(const usb::SetupPacket& s, uint8_t* data, uint32_t length,
                              uint32_t* actual) {
  *actual = 0;
  switch (s.bRequest) {
    case usb::kRequestGetDescriptor: {
      std::vector<uint8_t> d;
      // wValue holds the descriptor type in its high byte and the index in its low byte; wIndex is
      // passed as given.
      if (!descriptors_.Get(s.wValue >> 8, s.wValue & 0xFF, s.wIndex, &d))
        return TransferStatus::kStall;
      uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(d.size()));
      if (data && n) std::memcpy(data, d.data(), n);
      *actual = data ? n : 0;
      return TransferStatus::kSuccess;
    }
    case usb::kRequestSetConfiguration: {
      // Only configurations 0 and 1 are accepted. Any accepted value, 0 included, starts a new
      // frame session.
      if (s.wValue > 1) return TransferStatus::kStall;
      {
        std::lock_guard<std::mutex> guard(lock_);
        configuration_ = static_cast<uint8_t>(s.wValue);
      }
      frames_.NewSession();
      return TransferStatus::kSuccess;
    }
    case usb::kRequestGetConfiguration: {
      std::lock_guard<std::mutex> guard(lock_);
      if (data && length) {
        data[0] = configuration_;
        *actual = 1;
      }
      return TransferStatus::kSuccess;
    }
    case usb::kRequestGetStatus:
      if (data && length >= 2) {
        // Bit 0 of the first byte reports self power.
        data[0] = profile_.self_powered ? 1 : 0;
        data[1] = 0;
        *actual = 2;
      }
      return TransferStatus::kSuccess;
    // These requests are accepted without any effect.
    case usb::kRequestSetInterface:
    case usb::kRequestClearFeature:
    case usb::kRequestSetFeature:
    case usb::kRequestSetAddress:
      return TransferStatus::kSuccess;
    case usb::kRequestGetInterface:
      if (data && length) {
        data[0] = 0;
        *actual = 1;
      }
      return TransferStatus::kSuccess;
    // Any other standard request stalls.
    default:
      return TransferStatus::kStall;
  }
}

bool Chip::Cancel(usb::Transfer& t) {
  // Held transfers are searched first, then the interrupt and bulk IN queues; returns false if no
  // one holds the transfer.
  Held held{};
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.transfer == &t; });
    if (it != held_.end()) {
      held = std::move(*it);
      held_.erase(it);
      found = true;
    }
  }
  if (found) {
    // Completed with kCancelled after lock_ is released.
    Finish(t, held.entry, TransferStatus::kCancelled, 0);
    return true;
  }
  return interrupts_.Cancel(t) || bulk_in_.Cancel(t);
}

void Chip::ResetEndpoint(uint8_t endpoint) {
  // A reset of the main bulk OUT pipe is captured as a record with no data.
  if (endpoint == kEndpointBulkOut) {
    capture_.Record(kCaptureReset, endpoint, nullptr, 0);
    // A reset pipe starts over with a message header: a message cut off by the failed
    // transfer is dropped, not completed with the next message's bytes.
    bulk_out_.Reset();
    station_bulk_out_.Reset();
  }
  // A bulk IN reset drops any partly read message.
  if (endpoint == kEndpointBulkIn) bulk_in_.DropPartial();
  std::lock_guard<std::mutex> guard(lock_);
  // Resets are counted per endpoint in a short list searched linearly.
  for (auto& r : resets_)
    if (r.first == endpoint) {
      ++r.second;
      return;
    }
  resets_.emplace_back(endpoint, 1);
}

uint32_t Chip::EndpointResets(uint8_t endpoint) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& r : resets_)
    if (r.first == endpoint) return r.second;
  return 0;
}

ViewSettings Chip::View(int view) const {
  ViewSettings s = vendor_.View(view);
  // On adapters with the IP endpoint, cursor state from the IP commands is laid over the vendor
  // view.
  if (profile_.has_ip_endpoint) ip_commands_.OverlayCursor(view, &s);
  return s;
}

std::vector<std::vector<uint8_t>> Chip::CommandPackets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return command_packets_;
}

size_t Chip::HeldTransfers() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts held transfers and waiting bulk IN reads; waiting interrupt reads are not included.
  return held_.size() + bulk_in_.WaitingReads();
}

uint8_t Chip::Configuration() const {
  std::lock_guard<std::mutex> guard(lock_);
  return configuration_;
}

void Chip::Unplug() {
  std::deque<Held> held;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // connected_ is cleared first so that new submissions fail at once. Held transfers are taken
    // out under the lock and finished outside it, and a second call finds held_ empty.
    connected_ = false;
    held.swap(held_);
  }
  for (Held& h : held) Finish(*h.transfer, h.entry, TransferStatus::kDeviceGone, 0);
  interrupts_.Close(TransferStatus::kDeviceGone);
  bulk_in_.Close(TransferStatus::kDeviceGone);
}

}  // namespace vorn::chip
