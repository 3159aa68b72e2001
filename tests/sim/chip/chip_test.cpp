// The adapter chip model through its USB face: descriptors, vendor requests, stored settings,
// scripts, bulk OUT reassembly and the interrupt queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/capability_block.h"
#include "protocol/channels.h"
#include "protocol/vendor_request.h"
#include "sim/chip/chip.h"

namespace vorn::chip {
namespace {

using usb::TransferStatus;

// The status RunSync returned, with the data trimmed to the bytes actually moved.
struct Result {
  TransferStatus status;
  std::vector<uint8_t> data;
};

Result Control(Chip& chip, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length, std::vector<uint8_t> out = {}) {
  // An IN request gets a zeroed buffer of the requested length to fill, and an OUT request sends
  // the given bytes. When both are empty, the transfer has a null buffer and a length of zero.
  std::vector<uint8_t> buffer = out.empty() ? std::vector<uint8_t>(length) : out;
  usb::Transfer t;
  t.setup = {type, request, value, index, length};
  t.buffer = buffer.empty() ? nullptr : buffer.data();
  t.length = static_cast<uint32_t>(buffer.size());
  // This waits at most 200 ms. The status shows whether the chip completed, stalled or left the
  // transfer to be cancelled.
  TransferStatus st = usb::RunSync(chip, t, std::chrono::milliseconds(200));
  // Trimming to t.actual makes a short reply visible as a smaller vector. For example, a 112-byte
  // read answered with 10 bytes comes back as 10 bytes.
  buffer.resize(t.actual);
  return {st, buffer};
}

Result VendorIn(Chip& chip, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return Control(chip, protocol::kVendorRequestTypeIn, request, value, index, length);
}

TransferStatus VendorOut(Chip& chip, uint8_t request, uint16_t value, uint16_t index,
                         std::vector<uint8_t> data = {}) {
  // The data size becomes wLength, so a request without data is a zero-length OUT stage.
  return Control(chip, protocol::kVendorRequestTypeOut, request, value, index,
                 static_cast<uint16_t>(data.size()), data)
      .status;
}

Result Descriptor(Chip& chip, uint8_t type, uint8_t index, uint16_t length, uint16_t lang = 0) {
  // The descriptor type goes in the high byte of wValue and the index in the low byte. The
  // language ID is passed in wIndex, and it only matters for string descriptors.
  return Control(chip, usb::kDirIn, usb::kRequestGetDescriptor,
                 static_cast<uint16_t>((type << 8) | index), lang, length);
}

TransferStatus BulkOut(Chip& chip, std::vector<uint8_t> data) {
  // A bulk transfer has no setup stage; only the endpoint, buffer and length are set.
  usb::Transfer t;
  t.endpoint = kEndpointBulkOut;
  t.buffer = data.data();
  t.length = static_cast<uint32_t>(data.size());
  return usb::RunSync(chip, t, std::chrono::milliseconds(200));
}

std::vector<uint8_t> Header(uint32_t type, uint32_t total, uint32_t slice_length,
                            uint32_t slice_offset, bool more) {
  protocol::BusMessageHeader h;
  h.Type = type;
  h.TotalLength = total;
  h.Address = 0x1000;
  // Type 7 leaves the slice fields unset, because that message type uses those header bytes for
  // its own two-plane fields (see the stores at header offsets 16 to 22 further down).
  if (type != 7) {
    h.Slice.SliceLength = slice_length;
    h.Slice.SliceOffset = slice_offset;
    h.Slice.MoreSlices = more ? 1 : 0;
  }
  // The header is always encoded into 32 bytes, with the payload appended after it by Cat.
  std::vector<uint8_t> out(32);
  protocol::EncodeBusMessageHeader(h, out);
  return out;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Byte i is seed + 7*i, wrapped to 8 bits. With seed 1 the bytes are 1, 8, 15, 22 and so on, so
  // payloads built from different seeds differ byte by byte.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  // `a` is taken by value, so the caller's first vector stays unchanged.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Endpoint addresses of the configuration descriptor, in order.
std::vector<uint8_t> Endpoints(const std::vector<uint8_t>& config) {
  std::vector<uint8_t> eps;
  // The loop steps from descriptor to descriptor by each descriptor's own length byte. A zero
  // length ends the walk, so a malformed block cannot loop forever. Byte 1 is the descriptor type,
  // and byte 2 of an endpoint descriptor is its address.
  for (size_t i = 0; i + 1 < config.size() && config[i] > 0; i += config[i])
    if (config[i + 1] == usb::kDescriptorEndpoint) eps.push_back(config[i + 2]);
  return eps;
}

TEST(ChipDescriptors, FollowTheProfile) {
  struct Case {
    bool usb3;
    bool ip_endpoint;
    uint16_t bcd;
    std::vector<uint8_t> endpoints;
  } cases[] = {
      {false, false, 0x0200, {0x81, 0x02, 0x83}},
      {true, false, 0x0300, {0x81, 0x02, 0x83}},
      {true, true, 0x0300, {0x81, 0x02, 0x83, 0x04}},
  };
  for (const Case& c : cases) {
    // The 64 in the profile is also what ReqMemorySize reports in the vendor test below.
    ChipProfile p = MakeProfile({2, 64, c.usb3});
    p.has_ip_endpoint = c.ip_endpoint;
    Chip chip(p);
    Result dev = Descriptor(chip, usb::kDescriptorDevice, 0, 18);
    ASSERT_EQ(dev.status, TransferStatus::kSuccess);
    ASSERT_EQ(dev.data.size(), 18u);
    // bcdUSB is little-endian at bytes 2 and 3 of the device descriptor. iProduct is at byte 15.
    EXPECT_EQ(dev.data[2] | (dev.data[3] << 8), c.bcd);
    EXPECT_EQ(dev.data[15], kStringProduct);
    // Reading the 9-byte configuration header first gives wTotalLength at bytes 2 and 3. The full
    // configuration is then requested at exactly that length.
    Result head = Descriptor(chip, usb::kDescriptorConfiguration, 0, 9);
    ASSERT_EQ(head.data.size(), 9u);
    uint16_t total = static_cast<uint16_t>(head.data[2] | (head.data[3] << 8));
    Result config = Descriptor(chip, usb::kDescriptorConfiguration, 0, total);
    ASSERT_EQ(config.data.size(), total);
    EXPECT_EQ(Endpoints(config.data), c.endpoints) << "usb3 " << c.usb3;
    // Only a USB 3 profile serves a BOS descriptor; a USB 2 profile stalls the request.
    EXPECT_EQ(Descriptor(chip, usb::kDescriptorBos, 0, 5).status,
              c.usb3 ? TransferStatus::kSuccess : TransferStatus::kStall);
  }
}

TEST(ChipDescriptors, ProductStringAndItsAbsence) {
  ChipProfile p = MakeProfile({1, 64, false});
  p.product = u"Station";
  Chip chip(p);
  Result s = Descriptor(chip, usb::kDescriptorString, kStringProduct, 255, kLanguageEnglishUs);
  ASSERT_EQ(s.status, TransferStatus::kSuccess);
  // A string descriptor is 2 header bytes plus two UTF-16 bytes per character. "Station" has 7
  // characters, giving 16 bytes, and byte 2 holds the low byte of 'S'.
  ASSERT_EQ(s.data.size(), 2u + 2 * 7);
  EXPECT_EQ(s.data[2], 'S');

  // The same profile is reused with the string switched off. iProduct then reads 0, and asking for
  // the string stalls.
  p.has_product_string = false;
  Chip bare(p);
  EXPECT_EQ(Descriptor(bare, usb::kDescriptorDevice, 0, 18).data[15], 0);
  EXPECT_EQ(
      Descriptor(bare, usb::kDescriptorString, kStringProduct, 255, kLanguageEnglishUs).status,
      TransferStatus::kStall);
}

TEST(ChipVendor, AnswersFromTheProfile) {
  ChipProfile p = MakeProfile({2, 64, true});
  p.capability_flags = 0x1234;
  p.quality_override = 77;
  Chip chip(p);

  Result cap = VendorIn(chip, protocol::ReqReadCapabilities, 0, 0, 112);
  ASSERT_EQ(cap.data.size(), 112u);
  protocol::CapabilityBlock block;
  // The 112 bytes must decode as a capability block whose fields echo the profile set above.
  ASSERT_TRUE(protocol::DecodeCapabilityBlock(cap.data, &block));
  EXPECT_EQ(block.Magic, protocol::kCapabilityMagic);
  EXPECT_EQ(block.CapabilityFlags, 0x1234u);
  EXPECT_EQ(block.ViewDescriptor[0], p.view_descriptor[0]);
  EXPECT_EQ(block.QualityOverride, 77);

  Result version =
      VendorIn(chip, protocol::ReqReadDeviceValue, 0, protocol::DeviceValueVendorCmdVersion, 4);
  ASSERT_EQ(version.data.size(), 4u);
  // The version comes back as a 4-byte little-endian value.
  EXPECT_EQ(protocol::LoadLe32(version.data.data()), 8u);
  EXPECT_EQ(VendorIn(chip, protocol::ReqMemorySize, 0, 0, 1).data, std::vector<uint8_t>{64});
  // wValue selects the monitor, and the one-byte reply is its connection state: 1 here, and 0 once
  // SetMonitor unplugs it.
  EXPECT_EQ(VendorIn(chip, protocol::ReqMonitorStatus, 1, 0, 1).data, std::vector<uint8_t>{1});

  // EDID by block and view; timings by byte offset.
  Result edid = VendorIn(chip, protocol::ReqReadEdid, 0, 1, 128);
  EXPECT_EQ(edid.data, p.monitors[1].edid);
  // Here wValue is a byte offset into view 1's EDID. Offset 0 returns the profile's block, while
  // offset 128 is refused with a stall for this profile.
  EXPECT_EQ(VendorIn(chip, protocol::ReqReadEdid, 128, 1, 128).status, TransferStatus::kStall);
  Result timings = VendorIn(chip, protocol::ReqReadTimings, 0, 64, 64);
  ASSERT_EQ(timings.data.size(), 64u);
  // For timings, wIndex is the byte offset, so the reply must match table 0 starting at its byte
  // 64.
  EXPECT_TRUE(
      std::equal(timings.data.begin(), timings.data.end(), p.timing_tables[0].begin() + 64));

  chip.SetMonitor(1, false);
  EXPECT_EQ(VendorIn(chip, protocol::ReqMonitorStatus, 1, 0, 1).data, std::vector<uint8_t>{0});
  // None of the reads above count as protocol violations, and neither does the monitor change.
  EXPECT_EQ(chip.violations().Count(), 0u);
}

TEST(ChipVendor, StoresSettingsPerViewAndCountsBadRequests) {
  Chip chip(MakeProfile({2, 64, true}));
  // For ReqSetOutput, wValue names the view and wIndex the state, so only view 1 is turned on.
  EXPECT_EQ(VendorOut(chip, protocol::ReqSetOutput, 1, 1), TransferStatus::kSuccess);
  // The timing record is 32 bytes. Its first byte is the seed 3, which View(0).timing[0] reflects.
  EXPECT_EQ(VendorOut(chip, protocol::ReqSetTiming, 0, 0, Bytes(32, 3)), TransferStatus::kSuccess);
  // Gamma packs the view into the high byte and the mode into the low byte: 0x0102 means view 1,
  // mode 2.
  EXPECT_EQ(VendorOut(chip, protocol::ReqGammaControl, (1 << 8) + 2, 0), TransferStatus::kSuccess);
  EXPECT_EQ(VendorOut(chip, protocol::ReqStartDisplay, 0, 0), TransferStatus::kSuccess);
  EXPECT_TRUE(chip.View(1).output_on);
  EXPECT_FALSE(chip.View(0).output_on);
  EXPECT_TRUE(chip.View(0).has_timing);
  EXPECT_EQ(chip.View(0).timing[0], 3);
  EXPECT_EQ(chip.View(1).gamma_mode, 2);
  EXPECT_EQ(chip.StartDisplayCount(), 1u);
  EXPECT_EQ(chip.violations().Count(), 0u);

  // A timing record of the wrong size, a view that does not exist, an IN code sent OUT.
  EXPECT_EQ(VendorOut(chip, protocol::ReqSetTiming, 0, 0, Bytes(31, 0)), TransferStatus::kStall);
  EXPECT_EQ(VendorOut(chip, protocol::ReqSetOutput, 2, 1), TransferStatus::kStall);
  EXPECT_EQ(VendorOut(chip, protocol::ReqMemorySize, 0, 0), TransferStatus::kStall);
  EXPECT_EQ(chip.violations().Count(), 3u);
  // The log counts both ReqSetTiming attempts, the accepted one and the refused one.
  EXPECT_EQ(chip.log().CountVendor(protocol::ReqSetTiming), 2u);
}

// Five shape slots per view: view 0's requests name slots 0-4, view 1's slots 5-9.
TEST(ChipVendor, CursorRequestsNameASlotOfTheirView) {
  struct Case {
    uint8_t request;
    uint16_t slot;
    bool taken;
  } cases[] = {
      {protocol::ReqCursorShow0, 0, true},   {protocol::ReqCursorShow0, 4, true},
      {protocol::ReqCursorShow0, 5, false},  {protocol::ReqCursorShow1, 5, true},
      {protocol::ReqCursorShow1, 9, true},   {protocol::ReqCursorShow1, 4, false},
      {protocol::ReqCursorShow1, 10, false}, {protocol::ReqCursorShape0, 4, true},
      {protocol::ReqCursorShape0, 9, false}, {protocol::ReqCursorShape1, 7, true},
      {protocol::ReqCursorShape1, 1, false}, {protocol::ReqCursorShape1, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " slot " + std::to_string(c.slot));
    Chip chip(MakeProfile({2, 64, true}));
    const bool shape =
        c.request == protocol::ReqCursorShape0 || c.request == protocol::ReqCursorShape1;
    // A shape request carries 8 bytes of data with wIndex 0. A show request carries no data and
    // sets wIndex to 1.
    const TransferStatus st = VendorOut(chip, c.request, c.slot, shape ? 0 : 1,
                                        shape ? Bytes(8, 1) : std::vector<uint8_t>{});
    // The comparison yields a bool, which converts to view 1 for the view-1 requests and to 0
    // otherwise.
    const int view =
        c.request == protocol::ReqCursorShow1 || c.request == protocol::ReqCursorShape1;
    const ViewSettings v = chip.View(view);
    if (c.taken) {
      EXPECT_EQ(st, TransferStatus::kSuccess);
      EXPECT_EQ(chip.violations().Count(), 0u);
      // For a shape, exactly one entry must exist at that slot. For a show, the view's cursor_slot
      // must be the slot that was sent.
      EXPECT_EQ(shape ? v.cursor_shapes.count(c.slot) : v.cursor_slot, shape ? 1u : c.slot);
    } else {
      EXPECT_EQ(st, TransferStatus::kStall);
      EXPECT_EQ(chip.violations().Count(), 1u);
      // A refused request leaves the view without any stored shape and with the cursor hidden.
      EXPECT_TRUE(v.cursor_shapes.empty());
      EXPECT_FALSE(v.cursor_visible);
    }
  }
}

TEST(ChipScript, StallFailShortTimeOutGone) {
  clock::ScopedSpeed fast(1000);
  Chip chip(MakeProfile({1, 64, true}));
  RequestScript& s = chip.script();
  // Each scripted action is given a count of 1, and the queued actions answer the next four reads
  // in order. The fifth read at the end therefore gets the full 112-byte reply. The 10 in the
  // kShort action is the shortened reply length.
  s.OnRequest(protocol::ReqReadCapabilities, {ScriptKind::kStall, 1});
  s.OnRequest(protocol::ReqReadCapabilities, {ScriptKind::kFail, 1});
  s.OnRequest(protocol::ReqReadCapabilities, {ScriptKind::kShort, 1, 10});
  s.OnRequest(protocol::ReqReadCapabilities, {ScriptKind::kTimeOut, 1});
  EXPECT_EQ(VendorIn(chip, protocol::ReqReadCapabilities, 0, 0, 112).status,
            TransferStatus::kStall);
  EXPECT_EQ(VendorIn(chip, protocol::ReqReadCapabilities, 0, 0, 112).status,
            TransferStatus::kError);
  Result shortened = VendorIn(chip, protocol::ReqReadCapabilities, 0, 0, 112);
  EXPECT_EQ(shortened.status, TransferStatus::kSuccess);
  EXPECT_EQ(shortened.data.size(), 10u);
  // A time-out holds the transfer until the host cancels it.
  EXPECT_EQ(VendorIn(chip, protocol::ReqReadCapabilities, 0, 0, 112).status,
            TransferStatus::kCancelled);
  // Cancelling must also release the transfer from the chip's held list.
  EXPECT_EQ(chip.HeldTransfers(), 0u);
  EXPECT_EQ(VendorIn(chip, protocol::ReqReadCapabilities, 0, 0, 112).data.size(), 112u);

  s.OnRequest(protocol::ReqMemorySize, {ScriptKind::kGone, 1});
  // After kGone the chip reports itself disconnected, and even standard requests then fail with
  // kDeviceGone.
  EXPECT_EQ(VendorIn(chip, protocol::ReqMemorySize, 0, 0, 1).status, TransferStatus::kDeviceGone);
  EXPECT_FALSE(chip.Connected());
  EXPECT_EQ(Descriptor(chip, usb::kDescriptorDevice, 0, 18).status, TransferStatus::kDeviceGone);

  auto log = chip.log().VendorRequests();
  // The log must hold at least the five capability reads plus the memory-size request. Index 3 is
  // the timed-out read, which the log records as cancelled.
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[3].status, TransferStatus::kCancelled);
}

TEST(ChipBulkOut, ReassemblesWholeAndSlicedMessages) {
  Chip chip(MakeProfile({1, 64, true}));
  // The payloads are arbitrary bytes, not frames: reassembly alone, without frame decoding.
  chip.bulk_out().SetSink(nullptr);
  const std::vector<uint8_t> payload = Bytes(1000, 1);

  // The plug-in's form: the header alone, then the payload in chunks.
  EXPECT_EQ(BulkOut(chip, Header(0, 1000, 1000, 0, false)), TransferStatus::kSuccess);
  EXPECT_TRUE(chip.bulk_out().InMessage());
  BulkOut(chip, {payload.begin(), payload.begin() + 600});
  BulkOut(chip, {payload.begin() + 600, payload.end()});

  // The station's form: each slice behind its own header.
  BulkOut(chip, Cat(Header(0, 1000, 400, 0, true), {payload.begin(), payload.begin() + 400}));
  BulkOut(chip, Cat(Header(0, 1000, 600, 400, false), {payload.begin() + 400, payload.end()}));

  // A two-plane write: one header, the payload follows in pieces.
  BulkOut(chip, Cat(Header(7, 1000, 0, 0, false), {payload.begin(), payload.begin() + 10}));
  BulkOut(chip, {payload.begin() + 10, payload.end()});

  ASSERT_EQ(chip.bulk_out().Completed(), 3u);
  for (const BusMessage& m : chip.bulk_out().Recent()) EXPECT_EQ(m.payload, payload);
  // Only the middle message, the one built from two sliced transfers, counts 2 slices.
  EXPECT_EQ(chip.bulk_out().Recent()[1].slices, 2u);
  EXPECT_EQ(chip.violations().Count(), 0u);
}

// Buffers of messages that left the recent list serve later ones: neither the sink nor the
// recent list may see a byte of another message, whatever the order of sizes.
TEST(ChipBulkOut, ReusedBuffersHoldOnlyTheirOwnMessage) {
  Chip chip(MakeProfile({1, 64, true}));
  std::vector<std::vector<uint8_t>> seen;
  chip.bulk_out().SetSink([&](const BusMessage& m) { seen.push_back(m.payload); });
  std::vector<std::vector<uint8_t>> sent;
  // The lengths cycle through 5000, 7 and 900 bytes, so a buffer freed by a large message later
  // serves a small one and the reverse. The seed changes with i, so any leftover bytes would show
  // as a mismatch.
  for (uint32_t i = 0; i < 3 * BulkOutReassembler::kKeptMessages; ++i) {
    const uint32_t length = i % 3 == 0 ? 5000 : i % 3 == 1 ? 7 : 900;
    sent.push_back(Bytes(length, static_cast<uint8_t>(i)));
    BulkOut(chip, Cat(Header(0, length, length, 0, false), sent.back()));
  }
  // The sink must see every message in sending order, each byte for byte.
  ASSERT_EQ(seen, sent);
  const std::vector<BusMessage> recent = chip.bulk_out().Recent();
  ASSERT_EQ(recent.size(), BulkOutReassembler::kKeptMessages);
  for (size_t k = 0; k < recent.size(); ++k)
    EXPECT_EQ(recent[k].payload, sent[sent.size() - recent.size() + k]) << k;
}

TEST(ChipBulkOut, CountsViolationsAndRecovers) {
  Chip chip(MakeProfile({1, 64, true}));
  // Sixteen bytes are fewer than the 32-byte header, so this transfer counts as a violation.
  BulkOut(chip, Bytes(16, 0));  // too short for a header
  BulkOut(chip, Cat(Header(0, 100, 40, 0, true), Bytes(40, 0)));
  // The first slice ends at offset 40, but this slice claims offset 50.
  BulkOut(chip, Cat(Header(0, 100, 60, 50, false), Bytes(60, 0)));  // gap in the offsets
  BulkOut(chip, Header(0, 100, 50, 0, false));                      // last slice ending early
  auto stray = Header(0, 8, 8, 0, false);
  stray[22] = 1;  // the bytes behind the more-slices flag are zero
  BulkOut(chip, Cat(stray, Bytes(8, 0)));
  auto more = Header(0, 8, 4, 0, true);
  more[20] = 2;  // the flag is 0 or 1
  BulkOut(chip, Cat(more, Bytes(4, 0)));
  // One violation each for the short transfer, the offset gap, the early last slice, the stray
  // byte 22 and the flag value 2. The opening slice at offset 0 is not counted.
  EXPECT_EQ(chip.violations().Count(), 5u);
  // After the stream reset the next message goes through.
  chip.bulk_out().Reset();
  // After Reset, a clean 8-byte message completes normally.
  BulkOut(chip, Cat(Header(0, 8, 8, 0, false), Bytes(8, 0)));
  EXPECT_EQ(chip.bulk_out().Completed(), 1u);
}

// The last eight header bytes are zero in display messages and two-plane writes; other types
// (a ROM block here) carry their own fields there. Directly and behind the station alike.
TEST(ChipBulkOut, TypeSpecificHeaderBytesAreZeroInDisplayMessages) {
  struct Case {
    uint32_t type;
    // Header byte 0 is never one of the bytes under test, so 0 can serve as "set nothing".
    size_t byte;  // set to 1; 0: none
    bool refused;
  } cases[] = {
      {0, 0, false}, {0, 24, true}, {0, 31, true},  {7, 0, false},
      {7, 27, true}, {5, 0, false}, {5, 24, false}, {5, 31, false},
  };
  for (bool station : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(station ? "station" : "direct") + " type " + std::to_string(c.type) +
                   " byte " + std::to_string(c.byte));
      Chip chip(MakeProfile({1, 64, true}));
      // This switches between the chip's station bulk OUT path and its direct reassembler. The
      // same cases must give the same outcome on both.
      chip.UseStationBulkOut(station);
      auto header = Header(c.type, 8, 8, 0, false);
      if (c.type == 7) {  // one row of 8 bytes in plane A, none in plane B
        protocol::StoreLe16(&header[16], 8);
        protocol::StoreLe16(&header[18], 8);
        protocol::StoreLe16(&header[20], 8);
        protocol::StoreLe16(&header[22], 1);
      }
      // Types 0 and 7 refuse a 1 at bytes 24 to 31. Type 5 keeps its own fields there and accepts
      // it.
      if (c.byte) header[c.byte] = 1;
      BulkOut(chip, Cat(header, Bytes(8, 0)));
      size_t stray = 0;
      // The refusal is recognised by the text "stray bytes" in the violation message, and it must
      // appear exactly once.
      for (const std::string& v : chip.violations().Messages())
        if (v.find("stray bytes") != std::string::npos) ++stray;
      EXPECT_EQ(stray, c.refused ? 1u : 0u);
      const uint64_t completed =
          station ? chip.station_bulk_out().Completed(protocol::MessageTypeToChannel(c.type, false))
                  : chip.bulk_out().Completed();
      EXPECT_EQ(completed, c.refused ? 0u : 1u);
    }
  }
}

TEST(ChipInterrupt, ReadsWaitForPacketsAndCancel) {
  Chip chip(MakeProfile({1, 64, true}));
  // The packet starts zeroed with 0x04 in its first byte.
  InterruptQueue::Packet p{};
  p[0] = 0x04;
  chip.interrupts().Push(p);  // queued before any read

  std::vector<uint8_t> buffer(64);
  usb::Transfer t;
  t.endpoint = kEndpointInterrupt;
  t.buffer = buffer.data();
  t.length = 64;
  // A packet was already queued, so the read completes at once with all 64 bytes.
  EXPECT_EQ(usb::RunSync(chip, t, std::chrono::milliseconds(100)), TransferStatus::kSuccess);
  EXPECT_EQ(t.actual, 64u);
  EXPECT_EQ(buffer[0], 0x04);

  bool timed_out = false;
  {
    clock::ScopedSpeed fast(1000);
    // No packet is queued now, so the 500 ms wait runs out. RunSync then cancels the read and sets
    // timed_out.
    EXPECT_EQ(usb::RunSync(chip, t, std::chrono::milliseconds(500), &timed_out),
              TransferStatus::kCancelled);
  }
  EXPECT_TRUE(timed_out);
  // After the cancel, no read is left waiting. Only the first packet counts as delivered.
  EXPECT_EQ(chip.interrupts().WaitingReads(), 0u);
  EXPECT_EQ(chip.interrupts().Delivered(), 1u);
}

}  // namespace
}  // namespace vorn::chip
