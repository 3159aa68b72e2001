// The AVX2 build of the difference primitives (slot 6): the SSE2 build's arithmetic sixteen
// samples a step, the neighbours moved across the lane boundary with a permute and an align.
#include <immintrin.h>

#include "jpeg/primitives/lossless/lossless.h"
#include "jpeg/primitives/lossless/lossless_rows.h"

namespace vorn::jpeg::prim {
namespace {

using namespace lossless_rows;

constexpr int32_t kStep = 16;

// Per lane floor((a - b) / 2) of the signed 16-bit values, which predictors 5 and 6 use. For a = 2
// and b = 5 it gives 1 - 2 - 1 = -2, which is floor(-3 / 2).
__m256i HalfDifference(__m256i a, __m256i b) {
  const __m256i low = _mm256_and_si256(_mm256_andnot_si256(a, b), _mm256_set1_epi16(1));
  return _mm256_sub_epi16(_mm256_sub_epi16(_mm256_srai_epi16(a, 1), _mm256_srai_epi16(b, 1)), low);
}

// Per lane floor((a + b) / 2) for predictor 7. For a = 3 and b = 5 it gives 1 + 2 + 1 = 4, and no
// lane needs a 17th bit even when the plain sum would overflow.
__m256i HalfSum(__m256i a, __m256i b) {
  const __m256i low = _mm256_and_si256(_mm256_and_si256(a, b), _mm256_set1_epi16(1));
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(a, 1), _mm256_srai_epi16(b, 1)), low);
}

// The samples one position to the left: |x| moved up a lane, the last lane of |before| in.
__m256i Left(__m256i x, __m256i before) {
  // The permute builds [high half of |before|, low half of |x|]. The align works within each
  // 128-bit half, so this pair gives lane 0 before[15] and lane 8 x[7]; an align on its own cannot
  // move a sample across the halves.
  return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(before, x, 0x21), 14);
}

// Lane 15 holds the last sample of the last full group. The tail starts from it as its left or
// upper-left neighbour.
uint16_t LastLane(__m256i v) { return static_cast<uint16_t>(_mm256_extract_epi16(v, 15)); }

// The predictor is chosen at compile time, so each instantiation carries only its own arithmetic.
// The sums wrap at 16 bits, which agrees with Predict because only the low 16 bits of a prediction
// count.
template <int32_t P>
__m256i Prediction(__m256i ra, __m256i rb, __m256i rc) {
  if constexpr (P == 1) return ra;
  if constexpr (P == 2) return rb;
  if constexpr (P == 3) return rc;
  if constexpr (P == 4) return _mm256_sub_epi16(_mm256_add_epi16(ra, rb), rc);
  if constexpr (P == 5) return _mm256_add_epi16(ra, HalfDifference(rb, rc));
  if constexpr (P == 6) return _mm256_add_epi16(rb, HalfDifference(ra, rc));
  if constexpr (P == 7) return HalfSum(ra, rb);
}

// Only reached with count > 16, so at least one group runs. For count = 17 that one group covers
// positions 1 to 16 and the tail does nothing.
template <int32_t P>
void DiffRows(const uint16_t* cur, const uint16_t* prev, int16_t* dst, int32_t count) {
  const uint16_t first = cur[0], firstUpper = prev[0];
  // Lane 15 of each seed holds cur[0] or prev[0], so the first group's Left brings them in as the
  // neighbours of position 1.
  __m256i beforeX = _mm256_insert_epi16(_mm256_setzero_si256(), static_cast<int16_t>(first), 15);
  __m256i beforeUp =
      _mm256_insert_epi16(_mm256_setzero_si256(), static_cast<int16_t>(firstUpper), 15);
  // Position 0 is done apart. For count = 40 the groups cover 1 to 16 and 17 to 32, and the tail
  // does 33 to 39.
  int32_t i = 1;
  for (; i + kStep <= count; i += kStep) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
    const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
    const __m256i pred = Prediction<P>(Left(x, beforeX), up, Left(up, beforeUp));
    // The 16-bit subtraction wraps the same way Wrap does in the tail.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_sub_epi16(x, pred));
    beforeX = x;
    beforeUp = up;
  }
  // Built from values read before the loop, so it comes out the same whether dst is cur, prev or
  // apart.
  dst[0] = Wrap(first - firstUpper);
  DiffTail(cur, prev, dst, i, count, P, LastLane(beforeX), LastLane(beforeUp));
}

}  // namespace

PrimitiveStatus LosslessDiffRowAvx2(const uint16_t* cur, const uint16_t* prev, int16_t* dst,
                                    int32_t count, int32_t predictor) {
  const PrimitiveStatus status = CheckDiffRow(cur, prev, dst, count, predictor);
  if (status != StatusOk) return status;
  // With count <= 16 not even positions 1 to 16 fill a group, so the whole row takes the
  // sample-by-sample path.
  if (count <= kStep || !SameOrApart(dst, cur, count) || !SameOrApart(dst, prev, count)) {
    const uint16_t left = cur[0], upperLeft = prev[0];
    dst[0] = Wrap(left - upperLeft);
    DiffTail(cur, prev, dst, 1, count, predictor, left, upperLeft);
    return StatusOk;
  }
  // CheckDiffRow has already limited predictor to 1..7, so default stands for predictor 7.
  switch (predictor) {
    case 1:
      DiffRows<1>(cur, prev, dst, count);
      break;
    case 2:
      DiffRows<2>(cur, prev, dst, count);
      break;
    case 3:
      DiffRows<3>(cur, prev, dst, count);
      break;
    case 4:
      DiffRows<4>(cur, prev, dst, count);
      break;
    case 5:
      DiffRows<5>(cur, prev, dst, count);
      break;
    case 6:
      DiffRows<6>(cur, prev, dst, count);
      break;
    default:
      DiffRows<7>(cur, prev, dst, count);
      break;
  }
  return StatusOk;
}

PrimitiveStatus LosslessDiffFirstRowAvx2(const uint16_t* cur, int16_t* dst, int32_t count,
                                         int32_t precision, int32_t pointTransform) {
  const PrimitiveStatus status = CheckFirstRow(cur, dst, count, precision, pointTransform);
  if (status != StatusOk) return status;
  const uint16_t first = cur[0];
  // Half the range of the shifted samples. Precision 8 with pointTransform 2 gives 1 << 5 = 32,
  // and CheckFirstRow keeps the exponent within 0..15.
  const int32_t base = 1 << (precision - pointTransform - 1);
  if (count <= kStep || !SameOrApart(dst, cur, count)) {
    dst[0] = Wrap(first - base);
    FirstRowTail(cur, dst, 1, count, first);
    return StatusOk;
  }
  __m256i before = _mm256_insert_epi16(_mm256_setzero_si256(), static_cast<int16_t>(first), 15);
  int32_t i = 1;
  for (; i + kStep <= count; i += kStep) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
    // Each lane minus its left neighbour; the first group gets cur[0] from the seed.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_sub_epi16(x, Left(x, before)));
    before = x;
  }
  dst[0] = Wrap(first - base);
  FirstRowTail(cur, dst, i, count, LastLane(before));
  return StatusOk;
}

PrimitiveStatus ShiftRightWords16InPlaceAvx2(int32_t shift, int16_t* data, int32_t count) {
  if (data == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  if (shift == 0) return StatusOk;
  // An arithmetic shift by 15 already leaves only sign bits, so larger shifts give the same
  // result. The clamp makes the scalar tail agree with the vector part.
  const int32_t s = shift > 15 ? 15 : shift;
  // _mm256_sra_epi16 reads one count, from the low 64 bits of this register, and applies it to
  // every lane.
  const __m128i by = _mm_cvtsi32_si128(s);
  int32_t i = 0;
  // For count = 20 there is one group of 16, and the last 4 samples are shifted one by one.
  for (; i + kStep <= count; i += kStep) {
    __m256i* p = reinterpret_cast<__m256i*>(data + i);
    _mm256_storeu_si256(p, _mm256_sra_epi16(_mm256_loadu_si256(p), by));
  }
  for (; i < count; ++i) data[i] = static_cast<int16_t>(data[i] >> s);
  return StatusOk;
}

}  // namespace vorn::jpeg::prim
