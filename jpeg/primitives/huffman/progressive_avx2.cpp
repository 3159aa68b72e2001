// The AVX2 build of the progressive coders and their statistics twins (slot 6). The DC coders:
// progressive_dc_fast.h as this file's flags compile it (BMI2 shifts). The AC coders and twins:
// the magnitudes after the point transform compared with 0 and 1 sixteen at a time, the flag
// bytes put in zigzag order by byte shuffles from the four natural quarters, and BMI bit
// scans.
#include <immintrin.h>

#include "jpeg/primitives/huffman/huffman_shuffle_mask.h"
#include "jpeg/primitives/huffman/progressive.h"
#include "jpeg/primitives/huffman/progressive_dc_fast.h"
#include "jpeg/primitives/huffman/progressive_fast.h"

namespace vorn::jpeg::prim {
namespace {

// Builds, for one block, the two zigzag-order masks that the progressive_fast AC coders and
// statistics twins scan: bit k of nonZero is set when zigzag position k is non-zero after the
// point transform, and bit k of ones is set when it is exactly 1.
struct Avx2Masks {
  // Flag bytes of 32 naturals in order: 0x80 for a non-zero magnitude, 0x40 for a 1.
  static __m256i Flags(const int16_t* coef, __m128i shift) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi16(1);
    // The magnitude after the point transform is the absolute value shifted right logically by al.
    // For example, -5 with al = 1 becomes 5 >> 1 = 2.
    const __m256i a = _mm256_srl_epi16(
        _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef))), shift);
    const __m256i b = _mm256_srl_epi16(
        _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 16))), shift);
    // The packs instruction interleaves by 128-bit lane, leaving the 64-bit quarters as a0-7,
    // b0-7, a8-15, b8-15. The 0xD8 permute reorders them to quarters 0, 2, 1, 3, which restores
    // natural order 0 to 31.
    const __m256i zeros = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)), 0xD8);
    const __m256i ones = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpeq_epi16(a, one), _mm256_cmpeq_epi16(b, one)), 0xD8);
    // The andnot inverts the equal-to-zero mask, so a non-zero lane gets 0x80. A lane equal to 1
    // also gets 0x40, so it ends up as 0xC0.
    return _mm256_or_si256(_mm256_andnot_si256(zeros, _mm256_set1_epi8(static_cast<char>(0x80))),
                           _mm256_and_si256(ones, _mm256_set1_epi8(0x40)));
  }

  // This is an aligned load, so each control row of kZigzagShuffle must start on a 16-byte
  // boundary.
  static __m128i Control(int32_t group, int32_t quarter) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kZigzagShuffle.control[group][quarter]));
  }

  static void Of(const int16_t* block, int32_t al, uint64_t* nonZero, uint64_t* ones) {
    // _mm256_srl_epi16 takes its count from the low 64 bits of this register. The AC callers have
    // already rejected al above 13 through BandInRange.
    const __m128i shift = _mm_cvtsi32_si128(al);
    const __m256i low = Flags(block, shift);
    const __m256i high = Flags(block + 32, shift);
    const __m128i q[4] = {_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1),
                          _mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1)};
    uint64_t nz = 0, one = 0;
    // Each g is one group of 16 zigzag positions. Its flag bytes are gathered from all four
    // natural quarters by byte shuffles and merged by OR.
    for (int32_t g = 0; g < 4; ++g) {
      const __m128i f = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(q[0], Control(g, 0)),
                                                  _mm_shuffle_epi8(q[1], Control(g, 1))),
                                     _mm_or_si128(_mm_shuffle_epi8(q[2], Control(g, 2)),
                                                  _mm_shuffle_epi8(q[3], Control(g, 3))));
      // movemask collects bit 7 of each byte, which is the non-zero flag. The uint16_t cast keeps
      // only those 16 bits, and the shift places group g at bits 16g to 16g+15.
      nz |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(f))} << (16 * g);
      // Adding f to itself shifts each byte left by one, moving the 0x40 flag into bit 7. For
      // example, 0xC0 becomes 0x80 and is counted, while 0x80 becomes 0x00 and is not.
      one |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_add_epi8(f, f)))} << (16 * g);
    }
    *nonZero = nz;
    *ones = one;
  }
};

}  // namespace

PrimitiveStatus EncodeAcFirstScanBlockAvx2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                           int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                           const uint32_t* acSpec, HuffmanEncodeState* state,
                                           int32_t flush) {
  // The coder is passed as a function-pointer template argument, so the AVX2 masks are bound at
  // compile time. AcScanBlock performs the argument checks and the flush.
  return progressive_fast::AcScanBlock<progressive_fast::AcFirstEncode<Avx2Masks>>(
      block, dst, dstLen, pos, ss, se, al, acSpec, state, flush);
}

PrimitiveStatus EncodeAcRefineScanBlockAvx2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                            int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                            const uint32_t* acSpec, HuffmanEncodeState* state,
                                            int32_t flush) {
  return progressive_fast::AcScanBlock<progressive_fast::AcRefineEncode<Avx2Masks>>(
      block, dst, dstLen, pos, ss, se, al, acSpec, state, flush);
}

PrimitiveStatus CountAcFirstStatisticsAvx2(const int16_t* block, uint32_t* counts, int32_t ss,
                                           int32_t se, int32_t al, HuffmanEncodeState* state,
                                           int32_t flush) {
  return progressive_fast::CountAcFirst<Avx2Masks>(block, counts, ss, se, al, state, flush);
}

PrimitiveStatus CountAcRefineStatisticsAvx2(const int16_t* block, uint32_t* counts, int32_t ss,
                                            int32_t se, int32_t al, HuffmanEncodeState* state,
                                            int32_t flush) {
  return progressive_fast::CountAcRefine<Avx2Masks>(block, counts, ss, se, al, state, flush);
}

PrimitiveStatus EncodeDcFirstScanBlockAvx2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                           int32_t* pos, int16_t* lastDC, int32_t al,
                                           const uint32_t* dcSpec, HuffmanEncodeState* state,
                                           int32_t flush) {
  // The DC coders never use Avx2Masks. They take the fast path only when the state and the free
  // room allow it, and otherwise defer to the S2 build.
  return progressive_dc_fast::DcFirst(block, dst, dstLen, pos, lastDC, al, dcSpec, state, flush);
}

PrimitiveStatus EncodeDcRefineScanBlockAvx2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                            int32_t* pos, int32_t al, HuffmanEncodeState* state,
                                            int32_t flush) {
  return progressive_dc_fast::DcRefine(block, dst, dstLen, pos, al, state, flush);
}

PrimitiveStatus CountDcFirstStatisticsAvx2(const int16_t* block, uint32_t* counts, int16_t* lastDC,
                                           int32_t al) {
  return progressive_dc_fast::CountDcFirst(block, counts, lastDC, al);
}

}  // namespace vorn::jpeg::prim
