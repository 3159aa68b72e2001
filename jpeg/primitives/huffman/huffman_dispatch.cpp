// Dispatch of the Huffman primitives: the size queries, the table builder and the state reset
// have one build for every slot; the block coder and the blocks coder have their plain, SSE2, SSSE3
// and AVX2 builds.
#include "jpeg/primitives/huffman/huffman.h"

namespace vorn::jpeg::prim {

constinit const DispatchTable<HuffmanEncodeSpecSizeFn> kHuffmanEncodeSpecSizeTable =
    ShareLower<HuffmanEncodeSpecSizeFn>({{HuffmanEncodeSpecSizeS2}});
constinit const DispatchTable<HuffmanEncodeStateSizeFn> kHuffmanEncodeStateSizeTable =
    ShareLower<HuffmanEncodeStateSizeFn>({{HuffmanEncodeStateSizeS2}});
constinit const DispatchTable<BuildHuffmanEncodeSpecFn> kBuildHuffmanEncodeSpecTable =
    ShareLower<BuildHuffmanEncodeSpecFn>({{BuildHuffmanEncodeSpecS2}});
constinit const DispatchTable<ResetHuffmanEncodeStateFn> kResetHuffmanEncodeStateTable =
    ShareLower<ResetHuffmanEncodeStateFn>({{ResetHuffmanEncodeStateS2}});
// Slots in order: plain at 0, SSE2 at 1, SSSE3 at 2 and AVX2 at 6, the slot its own file names;
// slots 3 to 5 are given as null here.
constinit const DispatchTable<EncodeBaselineBlockFn> kEncodeBaselineBlockTable =
    ShareLower<EncodeBaselineBlockFn>(
        {{EncodeBaselineBlockS2, EncodeBaselineBlockSse2, EncodeBaselineBlockSsse3, nullptr,
          nullptr, nullptr, EncodeBaselineBlockAvx2}});
constinit const DispatchTable<EncodeBaselineBlocksFn> kEncodeBaselineBlocksTable =
    ShareLower<EncodeBaselineBlocksFn>(
        {{EncodeBaselineBlocksS2, EncodeBaselineBlocksSse2, EncodeBaselineBlocksSsse3, nullptr,
          nullptr, nullptr, EncodeBaselineBlocksAvx2}});

PrimitiveStatus HuffmanEncodeSpecSize(int32_t* size) {
  return kHuffmanEncodeSpecSizeTable.Current()(size);
}

PrimitiveStatus HuffmanEncodeStateSize(int32_t* size) {
  return kHuffmanEncodeStateSizeTable.Current()(size);
}

// The coders read each entry of |spec| as the code length in the high 16 bits and the code in the
// low 16 bits.
PrimitiveStatus BuildHuffmanEncodeSpec(const uint8_t* bits, const uint8_t* values, uint32_t* spec) {
  return kBuildHuffmanEncodeSpecTable.Current()(bits, values, spec);
}

// Both coders refuse a state whose pendingBits lies outside 0..7.
PrimitiveStatus ResetHuffmanEncodeState(HuffmanEncodeState* state) {
  return kResetHuffmanEncodeStateTable.Current()(state);
}

// In the AVX2 build, a non-zero |flush| completes the pending bits with 1-bits and resets |state|
// without coding a block. Otherwise the arguments are checked, then the fast coder runs, and the
// plain coder takes the block if the fast coder gives up.
PrimitiveStatus EncodeBaselineBlock(const int16_t* coef, uint8_t* dst, int32_t dstLen, int32_t* pos,
                                    int16_t* lastDC, const uint32_t* dcSpec, const uint32_t* acSpec,
                                    HuffmanEncodeState* state, int32_t flush) {
  return kEncodeBaselineBlockTable.Current()(coef, dst, dstLen, pos, lastDC, dcSpec, acSpec, state,
                                             flush);
}

// In the AVX2 build, coding stops once fewer than kBaselineBlocksMinFree bytes are free, and
// *coded reports how many blocks went out. The MCU position, restart count and last DC values
// carry over in |scan| to the next call.
PrimitiveStatus EncodeBaselineBlocks(const int16_t* blocks, int32_t count, uint8_t* dst,
                                     int32_t dstLen, int32_t* pos, BaselineScanCoder* scan,
                                     HuffmanEncodeState* state, int32_t* coded) {
  return kEncodeBaselineBlocksTable.Current()(blocks, count, dst, dstLen, pos, scan, state, coded);
}

}  // namespace vorn::jpeg::prim
