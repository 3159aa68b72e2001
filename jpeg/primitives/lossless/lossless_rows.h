// What the SSE2 and AVX2 builds of the difference primitives share, compiled into each build's
// file with its flags (internal linkage throughout): the argument checks, the overlap rule of
// the vector paths and the sample-by-sample tail.
//
// The vector paths load each group of samples of cur and prev before they store that group's
// differences and carry the neighbours of the next group in registers, so dst may be cur or
// prev itself, as in the portable build; a dst that overlaps either otherwise could change
// what a later group reads, and such rows are done sample by sample.
#pragma once

#include <cstdint>

#include "jpeg/primitives/lossless/lossless.h"

namespace vorn::jpeg::prim {
namespace {
namespace lossless_rows {

inline int16_t Wrap(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

inline int32_t Signed(uint16_t v) { return static_cast<int16_t>(v); }

inline int32_t Predict(int32_t p, uint16_t ra, uint16_t rb, uint16_t rc) {
  switch (p) {
    case 1:
      return ra;
    case 2:
      return rb;
    case 3:
      return rc;
    case 4:
      return ra + rb - rc;
    case 5:
      return Signed(ra) + ((Signed(rb) - Signed(rc)) >> 1);
    case 6:
      return Signed(rb) + ((Signed(ra) - Signed(rc)) >> 1);
    default:
      return (Signed(ra) + Signed(rb)) >> 1;
  }
}

// Whether dst (count samples) is |src| itself or apart from it.
inline bool SameOrApart(const void* dst, const void* src, int32_t count) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  const uintptr_t bytes = static_cast<uintptr_t>(count) * 2;
  return d == s || d + bytes <= s || s + bytes <= d;
}

inline PrimitiveStatus CheckDiffRow(const uint16_t* cur, const uint16_t* prev, const int16_t* dst,
                                    int32_t count, int32_t predictor) {
  if (cur == nullptr || prev == nullptr || dst == nullptr) return StatusNullPointer;
  if (count < 1) return StatusBadSize;
  if (predictor < 1 || predictor > 7) return StatusBadArgument;
  return StatusOk;
}

inline PrimitiveStatus CheckFirstRow(const uint16_t* cur, const int16_t* dst, int32_t count,
                                     int32_t precision, int32_t pointTransform) {
  if (cur == nullptr || dst == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (precision < 2 || precision > 16 || pointTransform < 0 || pointTransform >= precision) {
    return StatusBadArgument;
  }
  return StatusOk;
}

// Positions from..count-1 of a row, with the original left and upper-left samples of |from|.
inline void DiffTail(const uint16_t* cur, const uint16_t* prev, int16_t* dst, int32_t from,
                     int32_t count, int32_t predictor, uint16_t left, uint16_t upperLeft) {
  for (int32_t i = from; i < count; ++i) {
    const uint16_t x = cur[i];
    const uint16_t upper = prev[i];
    dst[i] = Wrap(x - Predict(predictor, left, upper, upperLeft));
    left = x;
    upperLeft = upper;
  }
}

inline void FirstRowTail(const uint16_t* cur, int16_t* dst, int32_t from, int32_t count,
                         uint16_t left) {
  for (int32_t i = from; i < count; ++i) {
    const uint16_t x = cur[i];
    dst[i] = Wrap(x - left);
    left = x;
  }
}

}  // namespace lossless_rows
}  // namespace
}  // namespace vorn::jpeg::prim
