// The audio data path's arithmetic: time from bytes, the software gain, the rings, the
// capture drift correction and the capture packet lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "station/bus/audio_stream_ring.h"

namespace vorn::station {
namespace {

struct MsCase {
  const char* name;
  ULONG bytes, per_ms, per_10ms;
  bool fractional;
  ULONG ms;
};
void PrintTo(const MsCase& c, std::ostream* os) { *os << c.name; }
class BytesToMs : public testing::TestWithParam<MsCase> {};
// With fractional false the count is bytes over per_ms, so 191 bytes at 192 per ms give 0; with
// fractional true whole 10 ms steps are counted from per_10ms, so 6174 bytes at 1764 per 10 ms
// (3.5 steps) give 30, not 35.
TEST_P(BytesToMs, CountsWholeMilliseconds) {
  const MsCase& c = GetParam();
  EXPECT_EQ(AudioBytesToMs(c.bytes, c.per_ms, c.per_10ms, c.fractional), c.ms);
}
INSTANTIATE_TEST_SUITE_P(Rates, BytesToMs,
                         testing::Values(MsCase{"s48k_10ms", 1920, 192, 1920, false, 10},
                                         MsCase{"s48k_below_1ms", 191, 192, 1920, false, 0},
                                         MsCase{"s48k_one_second", 192000, 192, 1920, false, 1000},
                                         MsCase{"s44k1_10ms", 1764, 176, 1764, true, 10},
                                         MsCase{"s44k1_below_10ms", 1000, 176, 1764, true, 0},
                                         MsCase{"s44k1_35ms", 6174, 176, 1764, true, 30},
                                         MsCase{"no_rate", 5000, 0, 0, false, 0},
                                         MsCase{"no_10ms_rate", 5000, 1, 0, true, 0}),
                         [](const testing::TestParamInfo<MsCase>& i) {
                           return std::string(i.param.name);
                         });

// Packs 16-bit samples little-endian, low byte first, so 1000 (0x03E8) becomes E8 03, the bytes
// written out by hand in the partial-frame case.
std::vector<UCHAR> Samples(std::initializer_list<int16_t> values) {
  std::vector<UCHAR> out;
  for (int16_t v : values) {
    out.push_back(static_cast<UCHAR>(static_cast<uint16_t>(v)));
    out.push_back(static_cast<UCHAR>(static_cast<uint16_t>(v) >> 8));
  }
  return out;
}

// The cases read the gain as mode, mute, channels, frame bytes and two 16.16 gains, where 0x10000
// is unity; only 16-bit stereo is scaled, and other layouts are copied whatever the gains.
struct GainCase {
  const char* name;
  AudioGain gain;
  std::vector<UCHAR> src;
  std::vector<UCHAR> expected;
};
void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }
class StreamGain : public testing::TestWithParam<GainCase> {};

TEST_P(StreamGain, WritesEveryByte) {
  const GainCase& c = GetParam();
  // The destination holds bytes of an earlier pass that must not survive.
  std::vector<UCHAR> dst(c.src.size(), 0xEE);
  ApplyGain(c.gain, dst.data(), c.src.data(), static_cast<ULONG>(c.src.size()));
  EXPECT_EQ(dst, c.expected);
}

// Three stereo frames with both extremes, so scaling is checked at the limits of the 16-bit range
// as well as on small odd values.
const std::vector<UCHAR> kStereo = Samples({1000, -1000, -3, 32767, -32768, 7});
INSTANTIATE_TEST_SUITE_P(
    Modes, StreamGain,
    testing::Values(
        GainCase{"mode0_copies", {0, 1, 2, 4, 0, 0}, kStereo, kStereo},
        GainCase{"mute_is_silence",
                 {1, 1, 2, 4, 0x10000, 0x10000},
                 kStereo,
                 std::vector<UCHAR>(kStereo.size(), 0)},
        GainCase{"unity_copies", {1, 0, 2, 4, 0x10000, 0x10000}, kStereo, kStereo},
        GainCase{"zero_gain_is_silence",
                 {2, 0, 2, 4, 0, 0},
                 kStereo,
                 std::vector<UCHAR>(kStereo.size(), 0)},
        GainCase{"half_and_quarter",
                 {1, 0, 2, 4, 0x8000, 0x4000},
                 kStereo,
                 Samples({500, -250, -2, 8191, -16384, 1})},
        GainCase{"mono_copied_at_unity", {1, 0, 1, 2, 0x8000, 0x8000}, kStereo, kStereo},
        GainCase{"six_channels_copied_at_unity", {1, 0, 6, 12, 0x4000, 0x4000}, kStereo, kStereo},
        GainCase{"stereo_24bit_copied_at_unity", {1, 0, 2, 6, 0x4000, 0x4000}, kStereo, kStereo},
        GainCase{"partial_frame_passed_on",
                 {1, 0, 2, 4, 0x8000, 0x8000},
                 {0xE8, 0x03, 0x18, 0xFC, 0x55, 0x66},
                 {0xF4, 0x01, 0x0C, 0xFE, 0x55, 0x66}}),
    [](const testing::TestParamInfo<GainCase>& i) { return std::string(i.param.name); });

// The ring as a byte-by-byte writer would leave it.
void SlowRingWrite(std::vector<UCHAR>& ring, ULONG* offset, const std::vector<UCHAR>& src) {
  // The reference the fast RingWrite is held to; for a piece longer than the ring only its last
  // lap survives, and the offset ends at the start plus the length, modulo the size.
  for (UCHAR b : src) {
    ring[*offset] = b;
    *offset = (*offset + 1) % ring.size();
  }
}

// ring_size, offset and length drive both the write and the take cases below.
struct RingCase {
  const char* name;
  ULONG ring_size, offset, length;
};
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }
class Ring : public testing::TestWithParam<RingCase> {};

TEST_P(Ring, WriteWrapsAsOftenAsNeeded) {
  const RingCase& c = GetParam();
  std::vector<UCHAR> src(c.length);
  // The i/251 term keeps the pattern from repeating every 256 bytes, so a byte landing at the
  // wrong offset or lap differs from the reference.
  for (ULONG i = 0; i < c.length; ++i) src[i] = static_cast<UCHAR>(i * 31 + i / 251);
  std::vector<UCHAR> ring(c.ring_size, 0x77), expected = ring;
  ULONG offset = c.offset, expected_offset = c.offset;
  RingWrite(ring.data(), c.ring_size, &offset, src.data(), c.length);
  SlowRingWrite(expected, &expected_offset, src);
  EXPECT_EQ(offset, expected_offset);
  EXPECT_TRUE(ring == expected);
}

TEST_P(Ring, TakeWrapsAndLeavesSilence) {
  const RingCase& c = GetParam();
  const ULONG length = std::min(c.length, c.ring_size);  // a packet never outgrows the ring
  std::vector<UCHAR> ring(c.ring_size);
  // Every byte is 1 to 255, so a zero left behind can only come from RingTake clearing what it
  // took.
  for (ULONG i = 0; i < c.ring_size; ++i) ring[i] = static_cast<UCHAR>(i % 255 + 1);
  const std::vector<UCHAR> before = ring;
  std::vector<UCHAR> out(length, 0xEE);
  ULONG offset = c.offset;
  RingTake(ring.data(), c.ring_size, &offset, out.data(), length);
  for (ULONG i = 0; i < length; ++i) {
    const ULONG at = (c.offset + i) % c.ring_size;
    ASSERT_EQ(out[i], before[at]) << i;
    ASSERT_EQ(ring[at], 0) << i;
  }
  EXPECT_EQ(offset, (c.offset + length) % c.ring_size);
  // Nothing outside the bytes taken changed.
  ULONG untouched = 0;
  for (ULONG i = 0; i < c.ring_size; ++i) untouched += ring[i] == before[i];
  EXPECT_EQ(untouched, c.ring_size - length);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Ring,
    testing::Values(RingCase{"inside", 384000, 1000, 1920},
                    RingCase{"to_the_end", 384000, 382080, 1920},
                    RingCase{"across_the_end", 384000, 383000, 1920},
                    RingCase{"whole_ring", 384000, 5, 384000},
                    // The largest bulk-IN piece against a two-second 48 kHz stereo ring.
                    RingCase{"piece_larger_than_ring", 384000, 1000, 1044480},
                    RingCase{"tiny_ring_many_laps", 7, 3, 100}),
    [](const testing::TestParamInfo<RingCase>& i) { return std::string(i.param.name); });

// A ring of size zero takes no write and gives no bytes: the offset stays 3 and the source buffer
// is not touched.
TEST(Ring, EmptyRingTakesNothing) {
  UCHAR src[4] = {1, 2, 3, 4};
  ULONG offset = 3;
  RingWrite(nullptr, 0, &offset, src, 4);
  RingTake(nullptr, 0, &offset, src, 4);
  EXPECT_EQ(offset, 3u);
  EXPECT_EQ(src[0], 1);
}

// The gap is the distance from read forward to write; when it is 14 bytes or less, write jumps one
// preload ahead over zeroed bytes, and from 15 it stays.
struct DriftCase {
  const char* name;
  ULONG read, write;
  bool moved;
  ULONG write_after;
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }
class CaptureDrift : public testing::TestWithParam<DriftCase> {};
TEST_P(CaptureDrift, InsertsOnePreloadOfSilenceWhenTheReaderCaughtUp) {
  const DriftCase& c = GetParam();
  constexpr ULONG kRing = 384000, kPreload = 7680;
  std::vector<UCHAR> ring(kRing, 0x3C);  // bytes of an earlier lap
  ULONG write = c.write;
  EXPECT_EQ(CorrectCaptureDrift(ring.data(), kRing, c.read, &write, kPreload), c.moved);
  EXPECT_EQ(write, c.write_after);
  // The bytes passed over are silence; everything else is as it was.
  ULONG zeros = 0;
  for (ULONG i = 0; i < kRing; ++i) {
    // RingGap measures forward from the old write position, so the bytes counted are those the
    // jump passed over, including any that wrapped past the end.
    const bool passed = RingGap(c.write, i, kRing) < kPreload;
    if (c.moved && passed) {
      ASSERT_EQ(ring[i], 0) << i;
      ++zeros;
    } else {
      ASSERT_EQ(ring[i], 0x3C) << i;
    }
  }
  EXPECT_EQ(zeros, c.moved ? kPreload : 0u);
}
INSTANTIATE_TEST_SUITE_P(Gaps, CaptureDrift,
                         testing::Values(DriftCase{"caught_up", 5000, 5000, true, 12680},
                                         DriftCase{"gap_14", 5000, 5014, true, 12694},
                                         DriftCase{"gap_15", 5000, 5015, false, 5015},
                                         DriftCase{"wrapping_gap_small", 383990, 2, true, 7682},
                                         DriftCase{"wrapping_gap_large", 383990, 20, false, 20},
                                         DriftCase{"preload_wraps", 380000, 380000, true, 3680}),
                         [](const testing::TestParamInfo<DriftCase>& i) {
                           return std::string(i.param.name);
                         });

// The other way: more than two preloads stood waiting through a window of reads (a
// microphone running fast) and the reader drops the excess over one preload in whole samples;
// the bytes dropped read as taken.
struct LagCase {
  const char* name;
  ULONG read, standing, preload;
  ULONG dropped, read_after;
};
void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }
class CaptureLag : public testing::TestWithParam<LagCase> {};
// Only standing above two preloads drops bytes: standing less one preload, rounded down to the
// 4-byte samples passed at 812, with the dropped bytes zeroed and read moved past them.
TEST_P(CaptureLag, IsHeldNearOnePreload) {
  const LagCase& c = GetParam();
  constexpr ULONG kRing = 384000;
  std::vector<UCHAR> ring(kRing, 0x3C);
  ULONG read = c.read;
  EXPECT_EQ(BoundCaptureLag(ring.data(), kRing, &read, c.standing, c.preload, 4), c.dropped);
  EXPECT_EQ(read, c.read_after);
  for (ULONG i = 0; i < kRing; ++i)
    ASSERT_EQ(ring[i], RingGap(c.read, i, kRing) < c.dropped ? 0 : 0x3C) << i;
}
INSTANTIATE_TEST_SUITE_P(
    Gaps, CaptureLag,
    testing::Values(LagCase{"one_preload", 1000, 7680, 7680, 0, 1000},
                    LagCase{"two_preloads", 1000, 15360, 7680, 0, 1000},
                    LagCase{"just_past_two", 1000, 15364, 7680, 7684, 8684},
                    LagCase{"a_second_waiting", 0, 192000, 7680, 184320, 184320},
                    LagCase{"cut_to_whole_samples", 0, 15362, 7680, 7680, 7680},
                    LagCase{"wrapping", 380000, 24000, 7680, 16320, 12320},
                    LagCase{"no_read_in_the_window", 0, 0xFFFFFFFF, 7680, 0, 0},
                    LagCase{"no_preload", 0, 192000, 0, 0, 0}),
    [](const testing::TestParamInfo<LagCase>& i) { return std::string(i.param.name); });

// Each descriptor starts with length 999 and a non-zero status, so the tests see that
// LayCapturePackets overwrites both.
std::vector<USBD_ISO_PACKET_DESCRIPTOR> Packets(ULONG count, ULONG spacing) {
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> p(count);
  for (ULONG i = 0; i < count; ++i) p[i] = {i * spacing, 999, static_cast<USBD_STATUS>(0xC0000001)};
  return p;
}

TEST(CapturePackets, TenPacketsOfOneMillisecond) {
  auto p = Packets(10, 384);  // a 3840-byte URB
  // 48000 Hz at 4 bytes is 192 bytes a millisecond, so ten packets carry 1920 bytes though the URB
  // has room for 3840.
  EXPECT_EQ(LayCapturePackets(p.data(), 10, 48000, 4, 0, 3840), 1920u);
  for (const auto& d : p) {
    EXPECT_EQ(d.Length, 192u);
    EXPECT_EQ(d.Status, 0);
  }
}

// URBs of every length one after another: each packet carries the samples of its own 1 ms
// frame (never a packet with more, as a device clock running fast would send), all packets
// of a URB longer than 10 ms are filled, and the frames add up to the rate exactly.
struct FrameCase {
  const char* name;
  ULONG rate, packets;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
class CaptureFrames : public testing::TestWithParam<FrameCase> {};
TEST_P(CaptureFrames, EachPacketCarriesItsOwnFrame) {
  const FrameCase& c = GetParam();
  constexpr ULONG kSample = 4;  // 16-bit stereo
  constexpr ULONG kMs = 1000;   // a second of URBs
  // At 44100 Hz a frame holds 44 or 45 samples, so 176 or 180 bytes; at 48000 both bounds are 192.
  const ULONG low = c.rate / 1000 * kSample, high = (c.rate + 999) / 1000 * kSample;
  ULONGLONG frame = 0, total = 0;
  // Every packet count here divides 1000, so the loop stops at exactly 1000 frames and the total
  // is the rate times 4 bytes.
  for (ULONG urb = 0; frame < kMs; ++urb) {
    auto p = Packets(c.packets, high);
    const ULONG laid =
        LayCapturePackets(p.data(), c.packets, c.rate, kSample, frame, c.packets * high);
    ULONG sum = 0;
    for (ULONG i = 0; i < c.packets; ++i) {
      ASSERT_GE(p[i].Length, low) << "URB " << urb << " packet " << i;
      ASSERT_LE(p[i].Length, high) << "URB " << urb << " packet " << i;
      ASSERT_EQ(p[i].Status, 0);
      // Samples due by the frame's end, less those due by its start.
      const ULONGLONG f = frame + i;
      // For 44100 Hz, frame 9 takes 441 - 396 = 45 samples, 180 bytes, while frame 0 takes 44, 176
      // bytes.
      ASSERT_EQ(p[i].Length, ((f + 1) * c.rate / 1000 - f * c.rate / 1000) * kSample);
      sum += p[i].Length;
    }
    ASSERT_EQ(laid, sum);
    frame += c.packets;
    total += sum;
  }
  // Whole URBs past the second: the bytes of exactly the frames laid.
  EXPECT_EQ(total, frame * c.rate / 1000 * kSample);
}
INSTANTIATE_TEST_SUITE_P(
    Urbs, CaptureFrames,
    testing::Values(FrameCase{"s48k_1", 48000, 1}, FrameCase{"s48k_4", 48000, 4},
                    FrameCase{"s48k_8", 48000, 8}, FrameCase{"s48k_10", 48000, 10},
                    FrameCase{"s48k_20", 48000, 20}, FrameCase{"s44k1_1", 44100, 1},
                    FrameCase{"s44k1_4", 44100, 4}, FrameCase{"s44k1_8", 44100, 8},
                    FrameCase{"s44k1_10", 44100, 10}, FrameCase{"s44k1_20", 44100, 20}),
    [](const testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

TEST(CapturePackets, APacketWithLessRoomThanItsFrameGetsWholeSamplesOfIt) {
  // The first packet has 100 bytes before the second (25 samples), the last 1002 bytes before
  // the buffer's end: neither is given more than its room or its frame, nor half a sample.
  auto two = Packets(2, 100);
  // Room 100 before the second packet caps the first at 100 bytes; the second has 1002 bytes
  // before the end and gets its full 192.
  EXPECT_EQ(LayCapturePackets(two.data(), 2, 48000, 4, 0, 1102), 292u);
  EXPECT_EQ(two[0].Length, 100u);
  EXPECT_EQ(two[1].Length, 192u);
  auto odd = Packets(2, 190);
  // 190 bytes of room is not a whole number of 4-byte samples, so each packet gets 47 samples, 188
  // bytes.
  EXPECT_EQ(LayCapturePackets(odd.data(), 2, 48000, 4, 0, 380), 188u + 188u);
  EXPECT_EQ(odd[0].Length, 188u);
  EXPECT_EQ(odd[1].Length, 188u);
  // No rate yet: empty packets, their status set.
  auto none = Packets(3, 192);
  // With rate 0 every length is 0, yet each status is still cleared.
  EXPECT_EQ(LayCapturePackets(none.data(), 3, 0, 4, 0, 576), 0u);
  for (const auto& d : none) {
    EXPECT_EQ(d.Length, 0u);
    EXPECT_EQ(d.Status, 0);
  }
}

TEST(CapturePackets, PacketsThatDoNotDescribeTheBufferAreRefused) {
  auto backwards = Packets(3, 192);
  backwards[2].Offset = 100;
  auto beyond = Packets(3, 192);
  beyond[2].Offset = 5000;
  // Offsets must not go back, 100 after 192, nor pass the buffer's 576 bytes; a null array or a
  // count of zero is refused too.
  EXPECT_FALSE(CapturePacketsValid(backwards.data(), 3, 576));
  EXPECT_FALSE(CapturePacketsValid(beyond.data(), 3, 576));
  EXPECT_FALSE(CapturePacketsValid(nullptr, 0, 576));
  auto fine = Packets(3, 192);
  EXPECT_FALSE(CapturePacketsValid(fine.data(), 0, 576));
  EXPECT_TRUE(CapturePacketsValid(fine.data(), 3, 576));
  // The third offset, 384, equals the buffer length, which passes as an empty last packet.
  EXPECT_TRUE(CapturePacketsValid(fine.data(), 3, 384));  // the last packet empty at the end
}

}  // namespace
}  // namespace vorn::station
