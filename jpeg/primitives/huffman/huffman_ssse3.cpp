// The SSSE3 block coder (slots 2 to 5): the zigzag mask from byte shuffles.
#include "jpeg/primitives/huffman/huffman.h"
#include "jpeg/primitives/huffman/huffman_fast_coder.h"
#include "jpeg/primitives/huffman/huffman_shuffle_mask.h"

namespace vorn::jpeg::prim {

// The block coder built on ShuffleMask: sixteen byte shuffles put the 64 zero compares in zigzag
// order, and they are skipped when every AC coefficient is zero, where the mask is only DC's bit.
PrimitiveStatus EncodeBaselineBlockSsse3(const int16_t* coef, uint8_t* dst, int32_t dstLen,
                                         int32_t* pos, int16_t* lastDC, const uint32_t* dcSpec,
                                         const uint32_t* acSpec, HuffmanEncodeState* state,
                                         int32_t flush) {
  return EncodeBaselineBlockWith<ShuffleMask>(coef, dst, dstLen, pos, lastDC, dcSpec, acSpec, state,
                                              flush);
}

// This build's fast coder alone, for tests: true when it coded and committed the block, false when
// it left everything as it was for the plain coder.
bool huffman_detail::EncodeBlockFastSsse3(const int16_t* coef, uint8_t* dst, int32_t dstLen,
                                          int32_t* pos, int16_t* lastDC, const uint32_t* dcSpec,
                                          const uint32_t* acSpec, HuffmanEncodeState* state) {
  return EncodeBlockFast<ShuffleMask>(coef, dst, dstLen, pos, lastDC, dcSpec, acSpec, state);
}

// The many-block coder with the same mask; ShuffleMask has internal linkage, so this file compiles
// its own copy with its own flags.
PrimitiveStatus EncodeBaselineBlocksSsse3(const int16_t* blocks, int32_t count, uint8_t* dst,
                                          int32_t dstLen, int32_t* pos, BaselineScanCoder* scan,
                                          HuffmanEncodeState* state, int32_t* coded) {
  return EncodeBaselineBlocksWith<ShuffleMask>(blocks, count, dst, dstLen, pos, scan, state, coded);
}

}  // namespace vorn::jpeg::prim
