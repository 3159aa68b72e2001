// The plain builds of the quantisation-table primitives and the division behind the forward
// table.
#include <array>
#include <cstring>

#include "jpeg/primitives/movement/movement.h"
#include "jpeg/primitives/quant/quant_table.h"

namespace vorn::jpeg::prim {
namespace {

// Places natural-order entry k at zigzag position ZigzagNaturalIndex[k], so the array is read as
// natural index to zigzag index.
constexpr std::array<uint8_t, 64> ToZigzag(const std::array<uint8_t, 64>& natural) {
  std::array<uint8_t, 64> zigzag{};
  for (int32_t k = 0; k < 64; ++k) zigzag[ZigzagNaturalIndex[k]] = natural[k];
  return zigzag;
}

// Tables K.1 and K.2 as printed, row by row.
constexpr std::array<uint8_t, 64> kLumaNatural = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint8_t, 64> kChromaNatural = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr std::array<uint8_t, 64> kLumaZigzag = ToZigzag(kLumaNatural);
constexpr std::array<uint8_t, 64> kChromaZigzag = ToZigzag(kChromaNatural);
// Spot checks of the reorder: zigzag 2 is row 1, column 0 (luma 12), zigzag 5 is row 0, column 2
// (luma 10), and zigzag 4 is row 1, column 1 (chroma 21).
static_assert(kLumaZigzag[2] == 12 && kLumaZigzag[5] == 10 && kChromaZigzag[4] == 21);

// value / divisor rounded to nearest, ties to even.
uint32_t DivideRounded(uint32_t value, uint32_t divisor) {
  uint32_t q = value / divisor;
  const uint32_t twiceRest = 2 * (value % divisor);
  // A remainder of exactly half rounds up only when q is odd: 7 / 2 gives q = 3 and twiceRest = 2,
  // so 4; 5 / 2 stays 2.
  if (twiceRest > divisor || (twiceRest == divisor && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

const RawQuantTable StdLumaQuant = ToZigzag(kLumaNatural);
const RawQuantTable StdChromaQuant = ToZigzag(kChromaNatural);

PrimitiveStatus ScaleQuantTableByQualityS2(uint8_t* table, int32_t quality) {
  if (table == nullptr) return StatusNullPointer;
  if (quality <= 0) return StatusBadArgument;
  // Every quality above 100 scales as 100; limiting it first keeps 2 x quality in range.
  if (quality > 100) quality = 100;
  // Quality 50 gives scale 100 and leaves the table as it is, 25 gives 200, 75 gives 50, and 100
  // gives 0.
  const int32_t scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (int32_t i = 0; i < 64; ++i) {
    // Adding 50 rounds the percentage: scale 50 on entry 16 gives (800 + 50) / 100 = 8. At scale 0
    // every v is 0 and is raised to 1, so no entry is ever 0.
    const int32_t v = (scale * table[i] + 50) / 100;
    table[i] = static_cast<uint8_t>(v <= 0 ? 1 : (v >= 255 ? 255 : v));
  }
  return StatusOk;
}

PrimitiveStatus BuildForwardQuantTableS2(const uint8_t* raw, uint16_t* forward) {
  if (raw == nullptr || forward == nullptr) return StatusNullPointer;
  // The 64 bytes as an 8x8 image, widened, reordered to natural order and inverted.
  int16_t wide[64];
  WidenImage8To16S2(raw, 8, wide, 16, 8, 8);
  // The reorder writes 16-bit lanes straight into |forward|; entries of 1 to 255 keep the same
  // bits as uint16_t.
  ZigzagToNatural8x8S2(wide, reinterpret_cast<int16_t*>(forward));
  // Each entry becomes kForwardQuantOne divided by the quantiser, rounded. A raw 0 yields 0xFFFF
  // and the status StatusZeroDivisor.
  return DivideConstantByVector16InPlace(static_cast<int32_t>(kForwardQuantOne), forward, 64);
}

PrimitiveStatus DivideConstantByVector16(const uint16_t* src, int32_t value, uint16_t* dst,
                                         int32_t length) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (length <= 0) return StatusBadSize;
  // Only the low 16 bits of |value| count: 0x10001 divides as 1, and 0x10000 as 0.
  const uint32_t v = static_cast<uint16_t>(value);
  PrimitiveStatus status = StatusOk;
  for (int32_t i = 0; i < length; ++i) {
    const uint32_t d = src[i];
    // The zero divisor is recorded but the loop goes on, so every element is still written and the
    // status sticks to the end.
    if (d == 0) status = StatusZeroDivisor;
    uint32_t q;
    // The zero constant is tested first, so 0 over a zero divisor stores 0 yet still reports the
    // zero divisor.
    if (v == 0) {
      q = 0;
    } else if (d == 0) {
      q = 0xFFFF;
    } else {
      q = DivideRounded(v, d);  // at most 65535 (d = 1) or 32768 (d = 2)
    }
    dst[i] = static_cast<uint16_t>(q);
  }
  return status;
}

PrimitiveStatus DivideConstantByVector16InPlace(int32_t value, uint16_t* vector, int32_t length) {
  if (vector == nullptr) return StatusNullPointer;
  if (length <= 0) return StatusBadSize;
  // Each element is read before it is written at the same index, so passing one buffer as both
  // source and destination works.
  return DivideConstantByVector16(vector, value, vector, length);
}

// The plain build is the only entry given; the six null slots go to ShareLower as they are.
constinit const DispatchTable<ScaleQuantTableByQualityFn> kScaleQuantTableByQualityTable =
    ShareLower<ScaleQuantTableByQualityFn>(
        {{ScaleQuantTableByQualityS2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}});
constinit const DispatchTable<BuildForwardQuantTableFn> kBuildForwardQuantTableTable =
    ShareLower<BuildForwardQuantTableFn>(
        {{BuildForwardQuantTableS2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}});

PrimitiveStatus ScaleQuantTableByQuality(uint8_t* table, int32_t quality) {
  return kScaleQuantTableByQualityTable.Current()(table, quality);
}

PrimitiveStatus BuildForwardQuantTable(const uint8_t* raw, uint16_t* forward) {
  return kBuildForwardQuantTableTable.Current()(raw, forward);
}

}  // namespace vorn::jpeg::prim
