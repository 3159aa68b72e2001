// The SSE2 build of the progressive coders and their statistics twins (slots 0 to 5). The DC
// coders: progressive_dc_fast.h as this file's flags compile it. The AC coders and twins: the
// magnitudes after the point transform compared with 0 and 1 eight at a time, the flags put in
// zigzag order one byte each, and the two masks taken from them.
#include <emmintrin.h>

#include "jpeg/primitives/huffman/huffman_internal.h"
#include "jpeg/primitives/huffman/progressive.h"
#include "jpeg/primitives/huffman/progressive_dc_fast.h"
#include "jpeg/primitives/huffman/progressive_fast.h"

namespace vorn::jpeg::prim {
namespace {

// Builds two 64-bit masks of one block for the shared fast progressive coders. Bit k is set where
// the coefficient at zigzag position k has a non-zero magnitude after the point transform, and, in
// the second mask, where that magnitude is exactly 1. Flags makes one flag byte per coefficient in
// natural order. Of reorders the bytes to zigzag order and gathers each mask with a byte movemask.
// The exported functions plug these masks into the progressive_fast AC templates, and pass the DC
// coders and DC statistics to progressive_dc_fast unchanged.
struct Sse2Masks {
  // Flag bytes: 0x80 for a non-zero magnitude, 0x40 for a magnitude of 1.
  static __m128i Flags(__m128i a, __m128i b, __m128i shift) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    auto magnitude = [&](__m128i x) {
      // (x ^ sign) - sign is |x|. For -32768 it leaves the pattern 0x8000, which the logical shift
      // reads as 32768, so that value keeps a non-zero magnitude for Al below 16.
      const __m128i sign = _mm_srai_epi16(x, 15);
      return _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(x, sign), sign), shift);
    };
    const __m128i ma = magnitude(a), mb = magnitude(b);
    // Each comparison gives 0 or -1 per 16-bit lane, and the signed saturating pack turns these
    // into 0x00 or 0xFF bytes, with a's eight lanes before b's.
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(ma, zero), _mm_cmpeq_epi16(mb, zero));
    const __m128i ones = _mm_packs_epi16(_mm_cmpeq_epi16(ma, one), _mm_cmpeq_epi16(mb, one));
    // A byte gets 0x80 unless its magnitude is zero, plus 0x40 when the magnitude is 1, so a
    // magnitude of 1 gives 0xC0.
    return _mm_or_si128(_mm_andnot_si128(zeros, _mm_set1_epi8(static_cast<char>(0x80))),
                        _mm_and_si128(ones, _mm_set1_epi8(0x40)));
  }

  static void Of(const int16_t* block, int32_t al, uint64_t* nonZero, uint64_t* ones) {
    // _mm_srl_epi16 takes its count from the low 64 bits of this register.
    const __m128i shift = _mm_cvtsi32_si128(al);
    alignas(16) uint8_t natural[64];
    alignas(16) uint8_t zigzag[64];
    for (int32_t j = 0; j < 64; j += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + j));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + j + 8));
      _mm_store_si128(reinterpret_cast<__m128i*>(natural + j), Flags(a, b, shift));
    }
    // kZigzagNatural gives the natural index for each zigzag position k, so zigzag holds the flags
    // in scan order.
    for (int32_t k = 0; k < 64; ++k) zigzag[k] = natural[huffman_detail::kZigzagNatural[k]];
    uint64_t nz = 0, one = 0;
    for (int32_t j = 0; j < 64; j += 16) {
      const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i*>(zigzag + j));
      // movemask collects the 0x80 bits of sixteen bytes; bit i of the result lands at bit j + i,
      // the zigzag position.
      nz |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(f))} << j;
      // Adding each byte to itself shifts it left by one, which moves the 0x40 flag into the top
      // bit for the same movemask to read.
      one |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_add_epi8(f, f)))} << j;
    }
    *nonZero = nz;
    *ones = one;
  }
};

}  // namespace

PrimitiveStatus EncodeAcFirstScanBlockSse2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                           int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                           const uint32_t* acSpec, HuffmanEncodeState* state,
                                           int32_t flush) {
  // The fast template takes Sse2Masks as its source of masks.
  return progressive_fast::AcScanBlock<progressive_fast::AcFirstEncode<Sse2Masks>>(
      block, dst, dstLen, pos, ss, se, al, acSpec, state, flush);
}

PrimitiveStatus EncodeAcRefineScanBlockSse2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                            int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                            const uint32_t* acSpec, HuffmanEncodeState* state,
                                            int32_t flush) {
  return progressive_fast::AcScanBlock<progressive_fast::AcRefineEncode<Sse2Masks>>(
      block, dst, dstLen, pos, ss, se, al, acSpec, state, flush);
}

PrimitiveStatus CountAcFirstStatisticsSse2(const int16_t* block, uint32_t* counts, int32_t ss,
                                           int32_t se, int32_t al, HuffmanEncodeState* state,
                                           int32_t flush) {
  // The statistics twins use the same masks as the coders.
  return progressive_fast::CountAcFirst<Sse2Masks>(block, counts, ss, se, al, state, flush);
}

PrimitiveStatus CountAcRefineStatisticsSse2(const int16_t* block, uint32_t* counts, int32_t ss,
                                            int32_t se, int32_t al, HuffmanEncodeState* state,
                                            int32_t flush) {
  return progressive_fast::CountAcRefine<Sse2Masks>(block, counts, ss, se, al, state, flush);
}

PrimitiveStatus EncodeDcFirstScanBlockSse2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                           int32_t* pos, int16_t* lastDC, int32_t al,
                                           const uint32_t* dcSpec, HuffmanEncodeState* state,
                                           int32_t flush) {
  return progressive_dc_fast::DcFirst(block, dst, dstLen, pos, lastDC, al, dcSpec, state, flush);
}

PrimitiveStatus EncodeDcRefineScanBlockSse2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                            int32_t* pos, int32_t al, HuffmanEncodeState* state,
                                            int32_t flush) {
  return progressive_dc_fast::DcRefine(block, dst, dstLen, pos, al, state, flush);
}

PrimitiveStatus CountDcFirstStatisticsSse2(const int16_t* block, uint32_t* counts, int16_t* lastDC,
                                           int32_t al) {
  return progressive_dc_fast::CountDcFirst(block, counts, lastDC, al);
}

}  // namespace vorn::jpeg::prim
