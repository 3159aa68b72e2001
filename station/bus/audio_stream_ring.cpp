/*
 * Helpers for the audio streams' byte rings, where the caller owns each offset and each helper
 * reduces it modulo the ring size, moves it past what it wrote, took or skipped, and hands it
 * back. Bytes are taken out by zeroing them, so unwritten space reads as silence. Drift correction
 * and lag bounding move the writer and reader by whole preloads. Gain is applied to 16-bit stereo
 * frames. Capture packets are sized per 1 ms frame from the sample rate.
 */
#include "station/bus/audio_stream_ring.h"

#include <algorithm>
#include <cstring>

namespace vorn::station {

ULONG AudioBytesToMs(ULONG bytes, ULONG bytes_per_ms, ULONG bytes_per_10ms, bool fractional) {
  if (bytes_per_ms == 0) return 0;
  // In fractional mode only whole 10 ms blocks count: 2500 bytes at 1764 per 10 ms gives 10 ms,
  // not 14.
  if (!fractional) return bytes / bytes_per_ms;
  if (bytes_per_10ms == 0) return 0;
  return bytes / bytes_per_10ms * 10;
}

void ApplyGain(const AudioGain& g, UCHAR* dst, const UCHAR* src, ULONG n) {
  // Mute is honoured only when a volume mode is set.
  if (g.VolumeMode != 0 && g.Mute) {
    std::memset(dst, 0, n);
    return;
  }
  // 0x10000 is 1.0 in Q16, so both gains at unity leave samples unchanged.
  const bool unity = g.Gain0 == 0x10000 && g.Gain1 == 0x10000;
  // The gain is defined for 16-bit stereo frames; every other format goes through unchanged.
  if (g.VolumeMode == 0 || unity || g.Channels != 2 || g.BytesPerFrame != 4) {
    std::memmove(dst, src, n);
    return;
  }
  if (g.Gain0 == 0 && g.Gain1 == 0) {
    std::memset(dst, 0, n);
    return;
  }
  const ULONG frames = n / 4;
  for (ULONG i = 0; i < frames; ++i) {
    const UCHAR* s = src + i * 4;
    UCHAR* d = dst + i * 4;
    const int16_t left = static_cast<int16_t>(s[0] | s[1] << 8);
    const int16_t right = static_cast<int16_t>(s[2] | s[3] << 8);
    // 32-bit products and an arithmetic shift, as the stream's Q16 gains are defined.
    const auto scale = [](int16_t v, LONG gain) {
      // Example: gain 0x8000 (one half) on -3 gives -98304 >> 16 = -2, since the shift rounds
      // toward minus infinity.
      return static_cast<uint16_t>(static_cast<int16_t>((int32_t{v} * gain) >> 16));
    };
    const uint16_t l = scale(left, g.Gain0), r = scale(right, g.Gain1);
    d[0] = static_cast<UCHAR>(l);
    d[1] = static_cast<UCHAR>(l >> 8);
    d[2] = static_cast<UCHAR>(r);
    d[3] = static_cast<UCHAR>(r >> 8);
  }
  // A partial frame at the end is passed on as it came rather than left stale.
  std::memmove(dst + frames * 4, src + frames * 4, n - frames * 4);
}

void RingWrite(UCHAR* ring, ULONG ring_size, ULONG* offset, const UCHAR* src, ULONG length) {
  if (!ring || ring_size == 0) return;
  ULONG at = *offset % ring_size;
  // Example: ring 100, offset 10, length 250: 150 bytes are skipped, copying starts at 60 from
  // src+150 and ends back at 60.
  if (length > ring_size) {
    // Only the last ring_size bytes would survive the wrapped copies.
    const ULONG skipped = length - ring_size;
    at = static_cast<ULONG>((uint64_t{at} + skipped) % ring_size);
    src += skipped;
    length = ring_size;
  }
  while (length) {
    const ULONG piece = std::min(length, ring_size - at);
    std::memcpy(ring + at, src, piece);
    src += piece;
    length -= piece;
    at = (at + piece) % ring_size;
  }
  *offset = at;
}

void RingTake(UCHAR* ring, ULONG ring_size, ULONG* offset, UCHAR* dst, ULONG length) {
  if (!ring || ring_size == 0) return;
  ULONG at = *offset % ring_size;
  while (length) {
    const ULONG piece = std::min(length, ring_size - at);
    std::memcpy(dst, ring + at, piece);
    // The zeroing makes the region read as silence if the reader comes round to it before the
    // writer does.
    std::memset(ring + at, 0, piece);
    dst += piece;
    length -= piece;
    at = (at + piece) % ring_size;
  }
  *offset = at;
}

ULONG RingGap(ULONG from, ULONG to, ULONG ring_size) {
  if (ring_size == 0) return 0;
  from %= ring_size;
  to %= ring_size;
  // Equal offsets give 0, so a full ring reads as empty. Example: ring 100, from 90 to 10 gives
  // 20.
  return to >= from ? to - from : ring_size - from + to;
}

bool CorrectCaptureDrift(UCHAR* ring, ULONG ring_size, ULONG read, ULONG* write,
                         ULONG preload_bytes) {
  // Only a writer closer than kDriftGapBytes to the reader is moved on, by one preload of zeros.
  if (!ring || ring_size == 0 || RingGap(read, *write, ring_size) >= kDriftGapBytes) return false;
  ULONG at = *write % ring_size;
  ULONG left = std::min(preload_bytes, ring_size);
  while (left) {
    const ULONG piece = std::min(left, ring_size - at);
    std::memset(ring + at, 0, piece);
    left -= piece;
    at = (at + piece) % ring_size;
  }
  *write = static_cast<ULONG>((uint64_t{*write} + preload_bytes) % ring_size);
  return true;
}

ULONG BoundCaptureLag(UCHAR* ring, ULONG ring_size, ULONG* read, ULONG standing,
                      ULONG preload_bytes, ULONG sample_bytes) {
  if (!ring || ring_size == 0 || preload_bytes == 0) return 0;
  // Lag is cut only when more than two preloads stand waiting. Example: preload 400, standing
  // 1000, 4-byte samples: 600 are zeroed and skipped, leaving one preload.
  if (standing >= ring_size || standing <= ULONGLONG{preload_bytes} * 2) return 0;
  ULONG drop = standing - preload_bytes;
  if (sample_bytes) drop -= drop % sample_bytes;
  ULONG at = *read % ring_size;
  for (ULONG left = drop; left;) {
    const ULONG piece = std::min(left, ring_size - at);
    std::memset(ring + at, 0, piece);
    left -= piece;
    at = (at + piece) % ring_size;
  }
  *read = at;
  return drop;
}

ULONG CaptureFrameBytes(ULONG rate, ULONG sample_bytes, ULONGLONG frame) {
  if (rate == 0 || sample_bytes == 0) return 0;
  // Samples due by the end of the frame less those due by its start; the frame count of a
  // stream stays far below what would overflow (2^32 ms of audio at 2^32 Hz).
  const ULONGLONG samples = (frame + 1) * rate / 1000 - frame * rate / 1000;
  return static_cast<ULONG>(samples * sample_bytes);
}

bool CapturePacketsValid(const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count,
                         ULONG buffer_length) {
  if (!packets || count == 0) return false;
  for (ULONG i = 0; i < count; ++i) {
    // Non-decreasing offsets within the buffer keep each packet's room in LayCapturePackets from
    // underflowing.
    if (packets[i].Offset > buffer_length) return false;
    if (i && packets[i].Offset < packets[i - 1].Offset) return false;
  }
  return true;
}

ULONG LayCapturePackets(USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count, ULONG rate,
                        ULONG sample_bytes, ULONGLONG first_frame, ULONG buffer_length) {
  ULONG sum = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG end = i + 1 < count ? packets[i + 1].Offset : buffer_length;
    ULONG room = end - packets[i].Offset;
    // Room is cut to whole samples, so a packet never ends inside a sample.
    if (sample_bytes) room -= room % sample_bytes;
    const ULONG length = std::min(room, CaptureFrameBytes(rate, sample_bytes, first_frame + i));
    packets[i].Length = length;
    packets[i].Status = 0;
    sum += length;
  }
  return sum;
}

}  // namespace vorn::station
