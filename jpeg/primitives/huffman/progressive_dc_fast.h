// The DC coders of progressive scans and their statistics twin as the SSE2 and AVX2 builds
// compile them, each build's file with its own flags (everything here has internal linkage,
// so no build's copy can stand in for another's).
//
// A DC coder codes one coefficient a block, so there is no band to walk: what differs from
// the portable build is the category, taken by a bit scan instead of a table look-up, and the
// code and the difference bits going into the bit writer's bytes as one value. That is taken
// only where nothing can stop it part-way: a state between calls (0 to 7 pending bits) and at
// least kDcFastRoom free bytes (7 pending, 16 code and 11 difference bits make 4 bytes, each
// possibly followed by a stuffed 0x00). Everything else (a flush, a bad argument, an output
// that may run full) goes to the portable build, which then defines the result. The bytes,
// position, state and last DC are the portable build's in every case.
#pragma once

#include <cstdint>

#include "jpeg/primitives/huffman/progressive.h"

namespace vorn::jpeg::prim {
namespace {
namespace progressive_dc_fast {

constexpr int32_t kMaxAl = 13;
constexpr int32_t kDcFastRoom = 8;
constexpr int32_t kMaxDcCategory = 11;
// The bits of the baseline writer's accumulator: the pending bits left-aligned below bit 24.
constexpr uint32_t kAccumulatorBits = 0xFFFFFF;

// Bit length of m (0 for 0).
inline int32_t BitLength(uint32_t m) { return m == 0 ? 0 : 32 - __builtin_clz(m); }

inline bool FastPathOpen(const uint8_t* dst, int32_t dstLen, const int32_t* pos,
                         const HuffmanEncodeState* state) {
  return dst != nullptr && pos != nullptr && state != nullptr && *pos >= 0 &&
         dstLen - *pos >= kDcFastRoom && static_cast<uint32_t>(state->pendingBits) <= 7;
}

// Appends the low |n| bits of |value| (1 <= n <= 27) after the state's pending bits and writes
// the whole bytes out with stuffing, as HuffmanPutBits would in steps of at most 16 bits. The
// caller has made sure of kDcFastRoom free bytes.
inline void PutUnchecked(uint64_t value, int32_t n, uint8_t* dst, int32_t* pos,
                         HuffmanEncodeState* state) {
  // Bit 23 of the accumulator becomes bit 63 here; bits above 23 never reach the output.
  uint64_t acc = uint64_t{static_cast<uint32_t>(state->accumulator) & kAccumulatorBits} << 40;
  int32_t c = state->pendingBits + n;
  acc |= (value & ((uint64_t{1} << n) - 1)) << (64 - c);
  int32_t p = *pos;
  while (c >= 8) {
    const uint8_t byte = static_cast<uint8_t>(acc >> 56);
    dst[p++] = byte;
    if (byte == 0xFF) dst[p++] = 0;
    acc <<= 8;
    c -= 8;
  }
  *pos = p;
  state->accumulator = (acc >> 40) & kAccumulatorBits;
  state->pendingBits = c;
}

inline PrimitiveStatus DcFirst(const int16_t* block, uint8_t* dst, int32_t dstLen, int32_t* pos,
                               int16_t* lastDC, int32_t al, const uint32_t* dcSpec,
                               HuffmanEncodeState* state, int32_t flush) {
  if (flush || block == nullptr || lastDC == nullptr || dcSpec == nullptr ||
      static_cast<uint32_t>(al) > kMaxAl || !FastPathOpen(dst, dstLen, pos, state)) {
    return EncodeDcFirstScanBlockS2(block, dst, dstLen, pos, lastDC, al, dcSpec, state, flush);
  }
  const int32_t v = block[0] >> al;
  const int32_t d = v - *lastDC;
  *lastDC = static_cast<int16_t>(v);
  const int32_t sign = d >> 31;
  const int32_t c = BitLength(static_cast<uint32_t>((d ^ sign) - sign));
  if (c > kMaxDcCategory) return StatusCategoryTooLarge;
  const uint32_t entry = dcSpec[c];
  const uint32_t length = entry >> 16;
  if (length - 1 >= static_cast<uint32_t>(kMaxHuffmanCodeLength)) return StatusBadHuffmanTable;
  // The code, then the difference (less 1 when negative) in its low c bits.
  const uint64_t code = entry & ((1u << length) - 1);
  const uint64_t bits = static_cast<uint32_t>(d + sign) & ((1u << c) - 1);
  PutUnchecked((code << c) | bits, static_cast<int32_t>(length) + c, dst, pos, state);
  return StatusOk;
}

inline PrimitiveStatus DcRefine(const int16_t* block, uint8_t* dst, int32_t dstLen, int32_t* pos,
                                int32_t al, HuffmanEncodeState* state, int32_t flush) {
  if (flush || block == nullptr || static_cast<uint32_t>(al) > kMaxAl ||
      !FastPathOpen(dst, dstLen, pos, state)) {
    return EncodeDcRefineScanBlockS2(block, dst, dstLen, pos, al, state, flush);
  }
  PutUnchecked(static_cast<uint32_t>(block[0] >> al) & 1, 1, dst, pos, state);
  return StatusOk;
}

inline PrimitiveStatus CountDcFirst(const int16_t* block, uint32_t* counts, int16_t* lastDC,
                                    int32_t al) {
  if (block == nullptr || counts == nullptr || lastDC == nullptr) return StatusNullPointer;
  if (static_cast<uint32_t>(al) > kMaxAl) return StatusBadArgument;
  const int32_t v = block[0] >> al;
  const int32_t d = v - *lastDC;
  *lastDC = static_cast<int16_t>(v);
  const int32_t sign = d >> 31;
  const int32_t c = BitLength(static_cast<uint32_t>((d ^ sign) - sign));
  if (c > kMaxDcCategory) return StatusCategoryTooLarge;
  ++counts[c];
  return StatusOk;
}

}  // namespace progressive_dc_fast
}  // namespace
}  // namespace vorn::jpeg::prim
