// Dispatch of the data-movement primitives: the plain builds without SSE2, the SSE2 builds
// from slot 1, the AVX2 copies in the newest slot.
#include "jpeg/primitives/movement/movement.h"
#include "jpeg/primitives/movement/movement_checks.h"

namespace vorn::jpeg::prim {

// Each table lists seven slots: the plain S2 build first, the SSE2 build second and the AVX2 build
// last, with nullptr where a slot has no build of its own; ShareLower makes the table from that
// list.
#define VORN_PLAIN_ONLY(name) \
  ShareLower<name##Fn>({{name##S2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}})
// Plain and SSE2 builds; the AVX2 slot is left empty.
#define VORN_SSE2(name) \
  ShareLower<name##Fn>({{name##S2, name##Sse2, nullptr, nullptr, nullptr, nullptr, nullptr}})
// Used for the four copy primitives only; the clear, widen and 16-bit split tables stop at SSE2.
#define VORN_SSE2_AVX2(name) \
  ShareLower<name##Fn>({{name##S2, name##Sse2, nullptr, nullptr, nullptr, nullptr, name##Avx2}})

// constinit forces constant initialization, so a table is filled before any dynamic initializer
// could call a wrapper.
constinit const DispatchTable<CopyBytesFn> kCopyBytesTable = VORN_SSE2_AVX2(CopyBytes);
constinit const DispatchTable<CopyWords16Fn> kCopyWords16Table = VORN_SSE2_AVX2(CopyWords16);
constinit const DispatchTable<ZeroBytesFn> kZeroBytesTable = VORN_SSE2(ZeroBytes);
constinit const DispatchTable<CopyImage8Fn> kCopyImage8Table = VORN_SSE2_AVX2(CopyImage8);
constinit const DispatchTable<CopyImage16Fn> kCopyImage16Table = VORN_SSE2_AVX2(CopyImage16);
constinit const DispatchTable<WidenImage8To16Fn> kWidenImage8To16Table = VORN_SSE2(WidenImage8To16);
// The 8-bit splits, the zigzag reorder and the 4:2:2 unpack have only the plain build.
constinit const DispatchTable<SplitImage3Channels8Fn> kSplitImage3Channels8Table =
    VORN_PLAIN_ONLY(SplitImage3Channels8);
constinit const DispatchTable<SplitImage3Channels16Fn> kSplitImage3Channels16Table =
    VORN_SSE2(SplitImage3Channels16);
constinit const DispatchTable<SplitImage4Channels8Fn> kSplitImage4Channels8Table =
    VORN_PLAIN_ONLY(SplitImage4Channels8);
constinit const DispatchTable<SplitImage4Channels16Fn> kSplitImage4Channels16Table =
    VORN_SSE2(SplitImage4Channels16);
constinit const DispatchTable<ZigzagToNatural8x8Fn> kZigzagToNatural8x8Table =
    VORN_PLAIN_ONLY(ZigzagToNatural8x8);
constinit const DispatchTable<Packed422ToPlanesFn> kPacked422ToPlanesTable =
    VORN_PLAIN_ONLY(Packed422ToPlanes);

#undef VORN_PLAIN_ONLY
#undef VORN_SSE2
#undef VORN_SSE2_AVX2

// Each wrapper passes its arguments unchanged to the build that Current() picks; the builds do the
// argument checks themselves.
PrimitiveStatus CopyBytes(const void* src, void* dst, int32_t len) {
  return kCopyBytesTable.Current()(src, dst, len);
}

PrimitiveStatus CopyWords16(const int16_t* src, int16_t* dst, int32_t len) {
  return kCopyWords16Table.Current()(src, dst, len);
}

PrimitiveStatus ZeroBytes(void* dst, int32_t len) { return kZeroBytesTable.Current()(dst, len); }

// Checked here because the byte count is spread over several ZeroBytes calls below.
PrimitiveStatus ZeroWords16W7(int16_t* dst, int32_t len) {
  if (PrimitiveStatus s = CheckBuffer(dst, dst, len); s != StatusOk) return s;
  // 2 x len bytes, in pieces that fit ZeroBytes' 32-bit length.
  constexpr int32_t kPiece = 1 << 30;
  auto* bytes = reinterpret_cast<uint8_t*>(dst);
  // Counted in 64 bits because 2 x len overflows int32 from len = 2^30 up. With len = 2^31 - 1 the
  // count is 2^32 - 2 bytes, cleared as three pieces of 2^30 and one of 2^30 - 2.
  int64_t left = int64_t{len} * 2;
  // Each piece is positive and at most kPiece, so every ZeroBytes call gets a length its check
  // accepts.
  for (; left > 0; left -= kPiece, bytes += kPiece) {
    ZeroBytes(bytes, left < kPiece ? static_cast<int32_t>(left) : kPiece);
  }
  return StatusOk;
}

PrimitiveStatus CopyImage8(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                           int32_t width, int32_t height) {
  return kCopyImage8Table.Current()(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus CopyImage16(const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep,
                            int32_t width, int32_t height) {
  return kCopyImage16Table.Current()(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus WidenImage8To16(const uint8_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep,
                                int32_t width, int32_t height) {
  return kWidenImage8To16Table.Current()(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus SplitImage3Channels8(const uint8_t* src, int32_t srcStep, uint8_t* const dst[3],
                                     int32_t dstStep, int32_t width, int32_t height) {
  return kSplitImage3Channels8Table.Current()(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus SplitImage3Channels16(const int16_t* src, int32_t srcStep, int16_t* const dst[3],
                                      int32_t dstStep, int32_t width, int32_t height) {
  return kSplitImage3Channels16Table.Current()(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus SplitImage4Channels8(const uint8_t* src, int32_t srcStep, uint8_t* const dst[4],
                                     int32_t dstStep, int32_t width, int32_t height) {
  return kSplitImage4Channels8Table.Current()(src, srcStep, dst, dstStep, width, height);
}

PrimitiveStatus SplitImage4Channels16(const int16_t* src, int32_t srcStep, int16_t* const dst[4],
                                      int32_t dstStep, int32_t width, int32_t height) {
  return kSplitImage4Channels16Table.Current()(src, srcStep, dst, dstStep, width, height);
}

// Takes no size: the only build reads and writes one 64-sample block.
PrimitiveStatus ZigzagToNatural8x8(const int16_t* src, int16_t* dst) {
  return kZigzagToNatural8x8Table.Current()(src, dst);
}

// Unlike the other splits, each of the three planes has its own step in dstStep.
PrimitiveStatus Packed422ToPlanes(const uint8_t* src, int32_t srcStep, uint8_t* const dst[3],
                                  const int32_t dstStep[3], int32_t width, int32_t height) {
  return kPacked422ToPlanesTable.Current()(src, srcStep, dst, dstStep, width, height);
}

}  // namespace vorn::jpeg::prim
