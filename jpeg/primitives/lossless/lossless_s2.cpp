// The portable builds of the lossless primitives: the sample-by-sample definitions.
#include "jpeg/primitives/lossless/lossless.h"

namespace vorn::jpeg::prim {
namespace {

// Keeps the low 16 bits and reads them as signed: 70000 gives 4464, 40000 gives -25536, and -1
// stays -1.
int16_t Wrap(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

// Reads a sample as signed, so 0xFFFF becomes -1. The vector builds match this with arithmetic
// shifts.
int32_t Signed(uint16_t v) { return static_cast<int16_t>(v); }

// The prediction of predictor p from the neighbours; only its low 16 bits count.
int32_t Predict(int32_t p, uint16_t ra, uint16_t rb, uint16_t rc) {
  // Callers check that the predictor is 1..7, so default stands for 7. With ra = 100, rb = 120 and
  // rc = 90, predictor 4 gives 130 and predictor 5 gives 100 + (30 >> 1) = 115. A negative half is
  // floored: (3 - 6) >> 1 is -2.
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

// The common checks of the two coders, before the flush: dst, dstLen, pos, state.
PrimitiveStatus CheckOutput(const uint8_t* dst, int32_t dstLen, const int32_t* pos,
                            const HuffmanEncodeState* state) {
  // dst is tested before dstLen, so a null dst with dstLen 0 reports StatusNullPointer.
  if (dst == nullptr) return StatusNullPointer;
  if (dstLen <= 0) return StatusBadSize;
  if (pos == nullptr || state == nullptr) return StatusNullPointer;
  return StatusOk;
}

PrimitiveStatus CheckPosition(int32_t dstLen, int32_t pos, const HuffmanEncodeState* state) {
  // pos may equal dstLen. A pendingBits outside 0..7 is rejected before any bit is put.
  if (pos < 0 || pos > dstLen) return StatusBadArgument;
  if (state->pendingBits < 0 || state->pendingBits > 7) return StatusBadArgument;
  return StatusOk;
}

PrimitiveStatus Flush(uint8_t* dst, int32_t dstLen, int32_t* pos, HuffmanEncodeState* state) {
  // Puts seven 1 bits. The state is reset even when the put fails, and the put's status is what
  // returns.
  const PrimitiveStatus status = HuffmanPutBits(0x7F, 7, dst, dstLen, pos, state);
  HuffmanStateReset(state);
  return status;
}

// One difference, the position and state already checked.
PrimitiveStatus CodeDifference(int16_t d, uint8_t* dst, int32_t dstLen, int32_t* pos,
                               const uint32_t* spec, HuffmanEncodeState* state) {
  // The difference's category indexes the spec. Each entry holds the code length in its high 16
  // bits and the code in its low 16 bits.
  const int32_t category = LosslessCategory(d);
  const uint32_t entry = spec[category];
  const int32_t length = static_cast<int32_t>(entry >> 16);
  // A length of 0 or above kMaxHuffmanCodeLength means the table has no usable code for this
  // category.
  if (length == 0 || length > kMaxHuffmanCodeLength) return StatusBadHuffmanTable;
  // With at least kLosslessFastMinFree bytes left, EncodeHuffmanDiff codes the difference in one
  // call, and any nonzero result is reported as a bad table.
  if (dstLen - *pos >= kLosslessFastMinFree) {
    return EncodeHuffmanDiff(&d, dst, pos, spec, state) == 0 ? StatusOk : StatusBadHuffmanTable;
  }
  // Otherwise the code and then the extra bits are put in separate calls, stopping at the first
  // failure.
  PrimitiveStatus status = HuffmanPutBits(entry & 0xFFFF, length, dst, dstLen, pos, state);
  if (status != StatusOk) return status;
  // The & 15 maps category 16 to no extra bits; categories 0 to 15 keep their own count.
  const int32_t extra = category & 15;
  if (extra == 0) return StatusOk;
  const int32_t v = d;
  // A negative difference is put as v - 1. With two extra bits, d = 3 leaves low bits 11 and d =
  // -3 leaves 00.
  return HuffmanPutBits(static_cast<uint32_t>(v >= 0 ? v : v - 1), extra, dst, dstLen, pos, state);
}

}  // namespace

PrimitiveStatus LosslessDiffRowS2(const uint16_t* cur, const uint16_t* prev, int16_t* dst,
                                  int32_t count, int32_t predictor) {
  if (cur == nullptr || prev == nullptr || dst == nullptr) return StatusNullPointer;
  if (count < 1) return StatusBadSize;
  if (predictor < 1 || predictor > 7) return StatusBadArgument;
  // Position 0 has no left neighbour: it is predicted from the row above. The neighbours of
  // the next position are kept in locals before dst[i] is written, so dst may be cur or prev.
  uint16_t left = cur[0];
  uint16_t upperLeft = prev[0];
  dst[0] = Wrap(cur[0] - prev[0]);
  // With predictor 1 and cur {10, 12, 11}, dst[1] is 2 and dst[2] is -1.
  for (int32_t i = 1; i < count; ++i) {
    const uint16_t x = cur[i];
    const uint16_t upper = prev[i];
    dst[i] = Wrap(x - Predict(predictor, left, upper, upperLeft));
    left = x;
    upperLeft = upper;
  }
  return StatusOk;
}

PrimitiveStatus LosslessDiffFirstRowS2(const uint16_t* cur, int16_t* dst, int32_t count,
                                       int32_t precision, int32_t pointTransform) {
  if (cur == nullptr || dst == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (precision < 2 || precision > 16 || pointTransform < 0 || pointTransform >= precision) {
    return StatusBadArgument;
  }
  uint16_t left = cur[0];
  // The first sample is predicted from half the range. Precision 12 with pointTransform 0 gives
  // 2048, so a sample of 2000 codes as -48.
  dst[0] = Wrap(cur[0] - (1 << (precision - pointTransform - 1)));
  for (int32_t i = 1; i < count; ++i) {
    const uint16_t x = cur[i];
    // Each later sample is predicted only from its left neighbour.
    dst[i] = Wrap(x - left);
    left = x;
  }
  return StatusOk;
}

PrimitiveStatus ShiftRightWords16InPlaceS2(int32_t shift, int16_t* data, int32_t count) {
  if (data == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  // A shift of 0 returns before touching data.
  if (shift == 0) return StatusOk;
  const int32_t s = shift > 15 ? 15 : shift;  // 15 already leaves only the sign of 16 bits
  // Each element is promoted to int and shifted with sign fill, so -3 shifted by 1 gives -2.
  for (int32_t i = 0; i < count; ++i) data[i] = static_cast<int16_t>(data[i] >> s);
  return StatusOk;
}

PrimitiveStatus EncodeLosslessValueS2(const int16_t* diff, uint8_t* dst, int32_t dstLen,
                                      int32_t* pos, const uint32_t* dcSpec,
                                      HuffmanEncodeState* state, int32_t flush) {
  PrimitiveStatus status = CheckOutput(dst, dstLen, pos, state);
  if (status != StatusOk) return status;
  // A flush needs only the output arguments. diff and dcSpec are not read, so they may be null.
  if (flush != 0) {
    if ((status = CheckPosition(dstLen, *pos, state)) != StatusOk) return status;
    return Flush(dst, dstLen, pos, state);
  }
  if (diff == nullptr || dcSpec == nullptr) return StatusNullPointer;
  if ((status = CheckPosition(dstLen, *pos, state)) != StatusOk) return status;
  // The position and state checks run before the one difference is coded.
  return CodeDifference(*diff, dst, dstLen, pos, dcSpec, state);
}

PrimitiveStatus EncodeLosslessRowS2(const int16_t* const rows[4], int32_t count, int32_t n,
                                    uint8_t* dst, int32_t dstLen, int32_t* pos,
                                    const uint32_t* const specs[4], HuffmanEncodeState* state,
                                    int32_t flush) {
  PrimitiveStatus status = CheckOutput(dst, dstLen, pos, state);
  if (status != StatusOk) return status;
  if (flush != 0) {
    if ((status = CheckPosition(dstLen, *pos, state)) != StatusOk) return status;
    return Flush(dst, dstLen, pos, state);
  }
  if (rows == nullptr) return StatusNullPointer;
  if (count <= 0 || n <= 0) return StatusBadSize;
  if (specs == nullptr) return StatusNullPointer;
  // At most four components are coded. Only the first n (up to four) entries of rows and specs are
  // checked and read.
  const int32_t components = n < 4 ? n : 4;
  for (int32_t k = 0; k < components; ++k) {
    if (rows[k] == nullptr || specs[k] == nullptr) return StatusNullPointer;
  }
  if ((status = CheckPosition(dstLen, *pos, state)) != StatusOk) return status;
  // Sample i of every component goes out before sample i + 1. On a failure, the codes already put
  // stay in dst and pos has advanced past them.
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t k = 0; k < components; ++k) {
      status = CodeDifference(rows[k][i], dst, dstLen, pos, specs[k], state);
      if (status != StatusOk) return status;
    }
  }
  return StatusOk;
}

PrimitiveStatus CountLosslessStatisticsS2(const int16_t* diff, uint32_t* counts) {
  if (diff == nullptr || counts == nullptr) return StatusNullPointer;
  // The category of one difference picks the bin. counts must be long enough for that index.
  ++counts[LosslessCategory(*diff)];
  return StatusOk;
}

}  // namespace vorn::jpeg::prim
