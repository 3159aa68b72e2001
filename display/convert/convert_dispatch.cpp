// The converters' dispatch tables: slot 0 the portable build, slots 1-5 SSE2, slot 6 AVX2.
#include "display/convert/convert_builds.h"

namespace vorn::display {

using namespace convert;
using jpeg::prim::DispatchTable;
using jpeg::prim::ShareLower;

// Only slots 0, 1 and 6 name builds. The null slots 2 to 5 are filled by ShareLower, and by the
// tables' layout they run the SSE2 build, as slots 1 to 5 are SSE2.
constexpr DispatchTable<BgraToYCbCr420InterleavedFn> kBgraToYCbCr420InterleavedTable =
    ShareLower<BgraToYCbCr420InterleavedFn>(
        {{BgraToYCbCr420InterleavedPortable, BgraToYCbCr420InterleavedSse2, nullptr, nullptr,
          nullptr, nullptr, BgraToYCbCr420InterleavedAvx2}});
constexpr DispatchTable<PixelRowsFn> kBgraToRgb24Table = ShareLower<PixelRowsFn>(
    {{BgraToRgb24Portable, BgraToRgb24Sse2, nullptr, nullptr, nullptr, nullptr, BgraToRgb24Avx2}});
constexpr DispatchTable<PixelRowsFn> kRgb565ToRgb32Table =
    ShareLower<PixelRowsFn>({{Rgb565ToRgb32Portable, Rgb565ToRgb32Sse2, nullptr, nullptr, nullptr,
                              nullptr, Rgb565ToRgb32Avx2}});

// Current() picks the slot for the running processor on every call. All builds give the same
// bytes, so the choice changes only speed.
void BgraToYCbCr420Interleaved(const ConvertSource& src, const ConvertPlane& y,
                               const ConvertPlane& cbcr) {
  kBgraToYCbCr420InterleavedTable.Current()(src, y, cbcr);
}

// Same dispatch as above for the 24-bit conversion; each build writes nothing beyond a row's 3 x
// width bytes.
void BgraToRgb24(uint8_t* dst, const uint8_t* src, int32_t dstStride, int32_t srcStride,
                 int32_t width, int32_t height) {
  kBgraToRgb24Table.Current()(dst, src, dstStride, srcStride, width, height);
}

void Rgb565ToRgb32(uint8_t* dst, const uint8_t* src, int32_t dstStride, int32_t srcStride,
                   int32_t width, int32_t height) {
  kRgb565ToRgb32Table.Current()(dst, src, dstStride, srcStride, width, height);
}

}  // namespace vorn::display
