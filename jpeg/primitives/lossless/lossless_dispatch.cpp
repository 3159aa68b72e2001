// Dispatch of the lossless primitives: the difference primitives have SSE2 and AVX2 builds,
// the coders and the statistics one portable build for every slot.
#include "jpeg/primitives/lossless/lossless.h"

namespace vorn::jpeg::prim {

// The braced list gives the portable build first, the SSE2 build second and the AVX2 build
// seventh, with nullptr in the four slots between, and ShareLower makes the table from it.
// constinit makes the table constant-initialized, so it is ready before any dynamic initializer
// could call through it.
constinit const DispatchTable<LosslessDiffRowFn> kLosslessDiffRowTable =
    ShareLower<LosslessDiffRowFn>({{LosslessDiffRowS2, LosslessDiffRowSse2, nullptr, nullptr,
                                    nullptr, nullptr, LosslessDiffRowAvx2}});
constinit const DispatchTable<LosslessDiffFirstRowFn> kLosslessDiffFirstRowTable =
    ShareLower<LosslessDiffFirstRowFn>({{LosslessDiffFirstRowS2, LosslessDiffFirstRowSse2, nullptr,
                                         nullptr, nullptr, nullptr, LosslessDiffFirstRowAvx2}});
// Same layout as the difference-row tables: the portable, SSE2 and AVX2 shift builds in slots 0, 1
// and 6.
constinit const DispatchTable<ShiftRightWords16InPlaceFn> kShiftRightWords16InPlaceTable =
    ShareLower<ShiftRightWords16InPlaceFn>(
        {{ShiftRightWords16InPlaceS2, ShiftRightWords16InPlaceSse2, nullptr, nullptr, nullptr,
          nullptr, ShiftRightWords16InPlaceAvx2}});
// Only slot 0, the portable build, is listed for the two coders and the statistics counter.
constinit const DispatchTable<EncodeLosslessValueFn> kEncodeLosslessValueTable =
    ShareLower<EncodeLosslessValueFn>({{EncodeLosslessValueS2}});
constinit const DispatchTable<EncodeLosslessRowFn> kEncodeLosslessRowTable =
    ShareLower<EncodeLosslessRowFn>({{EncodeLosslessRowS2}});
constinit const DispatchTable<CountLosslessStatisticsFn> kCountLosslessStatisticsTable =
    ShareLower<CountLosslessStatisticsFn>({{CountLosslessStatisticsS2}});

// Each wrapper passes its arguments unchanged to the entry Current() returns, so checks and status
// codes are that build's. The portable, SSE2 and AVX2 difference and shift builds here check in
// the same order.
PrimitiveStatus LosslessDiffRow(const uint16_t* cur, const uint16_t* prev, int16_t* dst,
                                int32_t count, int32_t predictor) {
  return kLosslessDiffRowTable.Current()(cur, prev, dst, count, predictor);
}

PrimitiveStatus LosslessDiffFirstRow(const uint16_t* cur, int16_t* dst, int32_t count,
                                     int32_t precision, int32_t pointTransform) {
  return kLosslessDiffFirstRowTable.Current()(cur, dst, count, precision, pointTransform);
}

PrimitiveStatus ShiftRightWords16InPlace(int32_t shift, int16_t* data, int32_t count) {
  return kShiftRightWords16InPlaceTable.Current()(shift, data, count);
}

// Codes one difference per call, or only flushes when flush is nonzero.
PrimitiveStatus EncodeLosslessValue(const int16_t* diff, uint8_t* dst, int32_t dstLen, int32_t* pos,
                                    const uint32_t* dcSpec, HuffmanEncodeState* state,
                                    int32_t flush) {
  return kEncodeLosslessValueTable.Current()(diff, dst, dstLen, pos, dcSpec, state, flush);
}

// Codes count positions of up to four components, interleaved, with one spec per component.
PrimitiveStatus EncodeLosslessRow(const int16_t* const rows[4], int32_t count, int32_t n,
                                  uint8_t* dst, int32_t dstLen, int32_t* pos,
                                  const uint32_t* const specs[4], HuffmanEncodeState* state,
                                  int32_t flush) {
  return kEncodeLosslessRowTable.Current()(rows, count, n, dst, dstLen, pos, specs, state, flush);
}

// Adds one to the bin of a single difference's category.
PrimitiveStatus CountLosslessStatistics(const int16_t* diff, uint32_t* counts) {
  return kCountLosslessStatisticsTable.Current()(diff, counts);
}

}  // namespace vorn::jpeg::prim
