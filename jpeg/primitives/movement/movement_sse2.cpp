// The SSE2 builds of the copy, clear, widen and 16-bit split primitives: ordinary stores for
// moves that fit the cache, non-temporal 16-byte stores and a store fence for large ones.
#include <emmintrin.h>

#include <cstring>

#include "jpeg/primitives/movement/movement.h"
#include "jpeg/primitives/movement/movement_checks.h"
#include "jpeg/primitives/movement/movement_streaming.h"

namespace vorn::jpeg::prim {
namespace {

// Copies n bytes with streaming stores: one unaligned head store, then 64-byte blocks to the
// 16-byte-aligned destination, then the rest.
void StreamCopy(const uint8_t* src, uint8_t* dst, size_t n) {
  // Under 16 bytes there is no aligned block to stream, so memcpy does it all.
  if (n < 16) {
    std::memcpy(dst, src, n);
    return;
  }
  // This unaligned store covers the whole head of at most 15 bytes, so skipping it below leaves no
  // gap.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  // For example, a dst ending in 0x09 gives head 7, after which dst is 16-byte aligned as
  // _mm_stream_si128 requires.
  const size_t head = HeadTo16(dst);
  src += head, dst += head, n -= head;
  // Four loads before four stores per 64-byte block, then single 16-byte blocks, then a memcpy for
  // the rest of under 16 bytes.
  for (; n >= 64; n -= 64, src += 64, dst += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
  for (; n >= 16; n -= 16, src += 16, dst += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  }
  std::memcpy(dst, src, n);
}

// Clears n bytes with plain stores up to 16-byte alignment, non-temporal 16-byte stores after
// that, and memset for the rest.
void StreamZero(uint8_t* dst, size_t n) {
  // Capped at n so that a buffer shorter than its head is cleared by memset alone. With n = 10 and
  // a head of 7, 3 bytes are left for the tail memset.
  const size_t head = HeadTo16(dst) < n ? HeadTo16(dst) : n;
  std::memset(dst, 0, head);
  dst += head, n -= head;
  const __m128i zero = _mm_setzero_si128();
  for (; n >= 16; n -= 16, dst += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(dst), zero);
  std::memset(dst, 0, n);
}

// The bytes after the head that aligns dst to 16.
int64_t AfterHead(const void* dst, int64_t bytes) {
  const int64_t head = static_cast<int64_t>(HeadTo16(dst));
  return bytes > head ? bytes - head : 0;
}

// Streaming depends on the bytes past the head, and the fence orders the non-temporal stores
// before later stores; otherwise memcpy is used.
PrimitiveStatus CopyBuffer(const void* src, void* dst, size_t bytes) {
  if (CopyBytesStreams(AfterHead(dst, static_cast<int64_t>(bytes)))) {
    StreamCopy(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), bytes);
    _mm_sfence();
  } else {
    std::memcpy(dst, src, bytes);
  }
  return StatusOk;
}

template <typename T>
PrimitiveStatus CopyImage(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width,
                          int32_t height) {
  if (PrimitiveStatus s = CheckImage(src, dst, width, height); s != StatusOk) return s;
  const size_t rowBytes = static_cast<size_t>(width) * sizeof(T);
  const size_t total = rowBytes * static_cast<size_t>(height);
  // One decision for the whole image, by size alone with no cache query, so every row of a call
  // uses the same stores and one fence covers them.
  const bool stream = CopyImageStreams(static_cast<int64_t>(total));
  auto copy = [stream](const void* from, void* to, size_t n) {
    if (stream) {
      StreamCopy(static_cast<const uint8_t*>(from), static_cast<uint8_t*>(to), n);
    } else {
      std::memcpy(to, from, n);
    }
  };
  // Contiguous rows, with both steps equal to the row size, go as one copy; a negative step never
  // matches once cast to size_t.
  if (static_cast<size_t>(srcStep) == rowBytes && srcStep == dstStep) {
    copy(src, dst, total);
  } else {
    for (int32_t r = 0; r < height; ++r) copy(Row(src, srcStep, r), Row(dst, dstStep, r), rowBytes);
  }
  if (stream) _mm_sfence();
  return StatusOk;
}

// Stores four 16-bit samples, as one non-temporal 32-bit store per pair when streaming.
template <bool Stream>
void StorePair(int16_t* out, int16_t a, int16_t b) {
  if constexpr (Stream) {
    // a goes to the low half, so on x86's little-endian layout it lands at out[0] and b at out[1];
    // out must be 4-byte aligned.
    const uint32_t pair =
        static_cast<uint16_t>(a) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16);
    _mm_stream_si32(reinterpret_cast<int*>(out), static_cast<int>(pair));
  } else {
    StoreSample(out, 0, a);
    StoreSample(out, 1, b);
  }
}

// One channel of one row of a 16-bit split; with streaming, pairs go to 4-byte-aligned
// addresses as non-temporal stores and a misaligned first sample is stored on its own.
template <int32_t Channels, bool Stream>
void SplitRow16(const int16_t* in, int32_t c, int16_t* out, int32_t width) {
  int32_t x = 0;
  // The caller streams only 2-aligned planes, so storing one sample here makes out + 1 4-byte
  // aligned. An out ending in 0x2 stores sample 0 alone, then pairs from 0x4.
  if (Stream && (reinterpret_cast<uintptr_t>(out) & 3) != 0) {
    StoreSample(out, 0, LoadSample(in, c));
    x = 1;
  }
  // Pairs while two samples remain; with width 5 and an aligned out these are (0,1) and (2,3).
  for (; x + 1 < width; x += 2)
    StorePair<Stream>(out + x, LoadSample(in, Channels * x + c),
                      LoadSample(in, Channels * (x + 1) + c));
  // An odd count of remaining samples leaves one sample, which is stored plainly.
  if (x < width) StoreSample(out, x, LoadSample(in, Channels * x + c));
}

template <int32_t Channels>
PrimitiveStatus Split16(const int16_t* src, int32_t srcStep, int16_t* const* dst, int32_t dstStep,
                        int32_t width, int32_t height) {
  if (PrimitiveStatus s = CheckSplit(src, dst, Channels, width, height); s != StatusOk) return s;
  // Bytes read plus bytes written, 2 x Channels x width per row each way. With 3 channels at 1000
  // x 1000 that is 12,000,000, and the int64_t factor keeps the product from overflowing.
  const int64_t weighted = int64_t{4} * Channels * width * height;
  const bool stream = LargeImageStreams(weighted);
  for (int32_t r = 0; r < height; ++r) {
    const int16_t* in = Row(src, srcStep, r);
    for (int32_t c = 0; c < Channels; ++c) {
      int16_t* out = Row(dst[c], dstStep, r);
      // A plane that is not even 2-byte aligned cannot take aligned pairs; store it plainly.
      if (stream && (reinterpret_cast<uintptr_t>(out) & 1) == 0) {
        SplitRow16<Channels, true>(in, c, out, width);
      } else {
        SplitRow16<Channels, false>(in, c, out, width);
      }
    }
  }
  // One fence after all planes and rows orders every non-temporal store made above.
  if (stream) _mm_sfence();
  return StatusOk;
}

}  // namespace

PrimitiveStatus CopyBytesSse2(const void* src, void* dst, int32_t len) {
  if (PrimitiveStatus s = CheckBuffer(src, dst, len); s != StatusOk) return s;
  return CopyBuffer(src, dst, static_cast<size_t>(len));
}

PrimitiveStatus CopyWords16Sse2(const int16_t* src, int16_t* dst, int32_t len) {
  if (PrimitiveStatus s = CheckBuffer(src, dst, len); s != StatusOk) return s;
  return CopyBuffer(src, dst, static_cast<size_t>(len) * 2);
}

PrimitiveStatus ZeroBytesSse2(void* dst, int32_t len) {
  if (PrimitiveStatus s = CheckBuffer(dst, dst, len); s != StatusOk) return s;
  const size_t bytes = static_cast<size_t>(len);
  // ZeroBytesStreams needs the buffer to reach the whole cache size, rather than the half that a
  // copy needs.
  if (ZeroBytesStreams(AfterHead(dst, len))) {
    StreamZero(static_cast<uint8_t*>(dst), bytes);
    _mm_sfence();
  } else {
    std::memset(dst, 0, bytes);
  }
  return StatusOk;
}

PrimitiveStatus CopyImage8Sse2(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                               int32_t width, int32_t height) {
  return CopyImage(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus CopyImage16Sse2(const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep,
                                int32_t width, int32_t height) {
  return CopyImage(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus WidenImage8To16Sse2(const uint8_t* src, int32_t srcStep, int16_t* dst,
                                    int32_t dstStep, int32_t width, int32_t height) {
  if (PrimitiveStatus s = CheckImage(src, dst, width, height); s != StatusOk) return s;
  if (srcStep <= 0 || dstStep <= 0) return StatusBadStep;
  // Weighted as width bytes read plus 2 x width bytes written per row.
  const bool stream = LargeImageStreams(int64_t{3} * width * height);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* in = Row(src, srcStep, r);
    int16_t* out = Row(dst, dstStep, r);
    int32_t x = 0;
    // Streaming stores need a 16-byte-aligned destination: widen single samples up to it.
    const bool aligned = stream && (reinterpret_cast<uintptr_t>(out) & 1) == 0;
    if (aligned) {
      // At most 7 samples, since out + x moves 2 bytes per sample.
      for (; x < width && (reinterpret_cast<uintptr_t>(out + x) & 15) != 0; ++x) out[x] = in[x];
    }
    for (; x + 16 <= width; x += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      // Interleaving with zero bytes zero-extends 16 input bytes into two vectors of eight int16_t
      // each.
      const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
      if (aligned) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), lo);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + x + 8), hi);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), hi);
      }
    }
    // The rest of the row, under 16 samples.
    for (; x < width; ++x) StoreSample(out, x, static_cast<int16_t>(in[x]));
  }
  if (stream) _mm_sfence();
  return StatusOk;
}

PrimitiveStatus SplitImage3Channels16Sse2(const int16_t* src, int32_t srcStep,
                                          int16_t* const dst[3], int32_t dstStep, int32_t width,
                                          int32_t height) {
  return Split16<3>(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus SplitImage4Channels16Sse2(const int16_t* src, int32_t srcStep,
                                          int16_t* const dst[4], int32_t dstStep, int32_t width,
                                          int32_t height) {
  return Split16<4>(src, srcStep, dst, dstStep, width, height);
}

}  // namespace vorn::jpeg::prim
