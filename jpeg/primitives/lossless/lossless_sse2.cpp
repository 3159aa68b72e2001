// The SSE2 build of the difference primitives (slots 0 to 5): eight samples a step, the left
// and upper-left neighbours shifted in from the registers of the step before. The halved sums
// and differences of predictors 5 to 7 are taken from the halves of their terms, so they need
// no 17th bit: floor((a - b) / 2) = (a >> 1) - (b >> 1) - (~a & b & 1) and floor((a + b) / 2)
// = (a >> 1) + (b >> 1) + (a & b & 1).
#include <emmintrin.h>

#include "jpeg/primitives/lossless/lossless.h"
#include "jpeg/primitives/lossless/lossless_rows.h"

namespace vorn::jpeg::prim {
namespace {

using namespace lossless_rows;

// Eight 16-bit samples fill one 128-bit register, so each step covers eight positions.
constexpr int32_t kStep = 8;

// Per lane floor((a - b) / 2) on signed lanes. For a = 5 and b = 2 it gives 2 - 1 - 0 = 1, which
// is floor(3 / 2).
__m128i HalfDifference(__m128i a, __m128i b) {
  const __m128i low = _mm_and_si128(_mm_andnot_si128(a, b), _mm_set1_epi16(1));
  return _mm_sub_epi16(_mm_sub_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)), low);
}

// Per lane floor((a + b) / 2). For a = b = 32767 it gives 16383 + 16383 + 1 = 32767, although the
// plain sum would overflow a lane.
__m128i HalfSum(__m128i a, __m128i b) {
  const __m128i low = _mm_and_si128(_mm_and_si128(a, b), _mm_set1_epi16(1));
  return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)), low);
}

// The samples one position to the left: |x| moved up a lane, the last lane of |before| in.
__m128i Left(__m128i x, __m128i before) {
  // The 2-byte shift moves each lane up one and leaves lane 0 zero, and the 14-byte shift brings
  // lane 7 of |before| down to lane 0. With lane 7 of before = cur[0] and x = cur[1..8], the
  // result is cur[0..7].
  return _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(before, 14));
}

// Compile-time predictor choice. The lane sums wrap at 16 bits, and only the low 16 bits of a
// prediction count.
template <int32_t P>
__m128i Prediction(__m128i ra, __m128i rb, __m128i rc) {
  if constexpr (P == 1) return ra;
  if constexpr (P == 2) return rb;
  if constexpr (P == 3) return rc;
  if constexpr (P == 4) return _mm_sub_epi16(_mm_add_epi16(ra, rb), rc);
  if constexpr (P == 5) return _mm_add_epi16(ra, HalfDifference(rb, rc));
  if constexpr (P == 6) return _mm_add_epi16(rb, HalfDifference(ra, rc));
  if constexpr (P == 7) return HalfSum(ra, rb);
}

// Only reached with count > 8, so at least one group runs before the tail.
template <int32_t P>
void DiffRows(const uint16_t* cur, const uint16_t* prev, int16_t* dst, int32_t count) {
  const uint16_t first = cur[0], firstUpper = prev[0];
  // Lane 7 of each seed holds cur[0] or prev[0], the neighbours of position 1.
  __m128i beforeX = _mm_insert_epi16(_mm_setzero_si128(), first, 7);
  __m128i beforeUp = _mm_insert_epi16(_mm_setzero_si128(), firstUpper, 7);
  int32_t i = 1;
  // For count = 20 the groups cover 1 to 8 and 9 to 16, and the tail does 17 to 19.
  for (; i + kStep <= count; i += kStep) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    const __m128i pred = Prediction<P>(Left(x, beforeX), up, Left(up, beforeUp));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_sub_epi16(x, pred));
    beforeX = x;
    beforeUp = up;
  }
  // Built from values read before the loop, so it is the same whether dst is cur, prev or apart.
  dst[0] = Wrap(first - firstUpper);
  // _mm_extract_epi16 returns the lane zero-extended, so the cast gives back the sample exactly.
  DiffTail(cur, prev, dst, i, count, P, static_cast<uint16_t>(_mm_extract_epi16(beforeX, 7)),
           static_cast<uint16_t>(_mm_extract_epi16(beforeUp, 7)));
}

}  // namespace

PrimitiveStatus LosslessDiffRowSse2(const uint16_t* cur, const uint16_t* prev, int16_t* dst,
                                    int32_t count, int32_t predictor) {
  const PrimitiveStatus status = CheckDiffRow(cur, prev, dst, count, predictor);
  if (status != StatusOk) return status;
  // With count <= 8 no group of eight fits after position 0, so the whole row goes sample by
  // sample.
  if (count <= kStep || !SameOrApart(dst, cur, count) || !SameOrApart(dst, prev, count)) {
    const uint16_t left = cur[0], upperLeft = prev[0];
    dst[0] = Wrap(left - upperLeft);
    DiffTail(cur, prev, dst, 1, count, predictor, left, upperLeft);
    return StatusOk;
  }
  // The predictor is already checked to be 1..7, so default is predictor 7.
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

PrimitiveStatus LosslessDiffFirstRowSse2(const uint16_t* cur, int16_t* dst, int32_t count,
                                         int32_t precision, int32_t pointTransform) {
  const PrimitiveStatus status = CheckFirstRow(cur, dst, count, precision, pointTransform);
  if (status != StatusOk) return status;
  const uint16_t first = cur[0];
  // Precision 16 with pointTransform 0 gives 32768, which Wrap brings back into the int16 range.
  const int32_t base = 1 << (precision - pointTransform - 1);
  if (count <= kStep || !SameOrApart(dst, cur, count)) {
    dst[0] = Wrap(first - base);
    FirstRowTail(cur, dst, 1, count, first);
    return StatusOk;
  }
  __m128i before = _mm_insert_epi16(_mm_setzero_si128(), first, 7);
  int32_t i = 1;
  for (; i + kStep <= count; i += kStep) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
    // Each lane minus its left neighbour; the first group takes cur[0] from the seed.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_sub_epi16(x, Left(x, before)));
    before = x;
  }
  dst[0] = Wrap(first - base);
  FirstRowTail(cur, dst, i, count, static_cast<uint16_t>(_mm_extract_epi16(before, 7)));
  return StatusOk;
}

PrimitiveStatus ShiftRightWords16InPlaceSse2(int32_t shift, int16_t* data, int32_t count) {
  if (data == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  if (shift == 0) return StatusOk;
  // Shifts above 15 give the same result as 15, so the clamp keeps the vector and scalar parts in
  // agreement.
  const int32_t s = shift > 15 ? 15 : shift;
  // _mm_sra_epi16 takes its count from the low 64 bits of this register, the same count for all
  // eight lanes.
  const __m128i by = _mm_cvtsi32_si128(s);
  int32_t i = 0;
  // For count = 10 there is one group of eight, and two samples are left to the scalar loop.
  for (; i + kStep <= count; i += kStep) {
    __m128i* p = reinterpret_cast<__m128i*>(data + i);
    _mm_storeu_si128(p, _mm_sra_epi16(_mm_loadu_si128(p), by));
  }
  for (; i < count; ++i) data[i] = static_cast<int16_t>(data[i] >> s);
  return StatusOk;
}

}  // namespace vorn::jpeg::prim
