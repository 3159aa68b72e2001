/*
 * Checks the quantisation primitives: quality scaling of the standard luminance and chrominance
 * tables, the rounded-reciprocal forward table, the constant-by-vector division, and the encoder's
 * table object that holds raw and forward tables side by side. Scaling is pinned two ways: by an
 * FNV-1a hash of every quality's tables, and entry by entry against libjpeg when it is linked. The
 * forward and float tables are indexed so that entry k belongs to the raw quantiser at
 * ZigzagNaturalIndex[k]. Failing calls are checked to leave their outputs and the table's
 * initialised flag untouched.
 */
#include "jpeg/primitives/quant/quant_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "jpeg/primitives/movement/movement.h"

#if VORN_HAVE_LIBJPEG
#include <jpeglib.h>
#endif

namespace vorn::jpeg::prim {
namespace {

uint64_t Fnv1a(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // One FNV-1a step per byte: xor the byte in, then multiply by the 64-bit FNV prime, wrapping
  // modulo 2^64, so the hash depends on byte order as well as content.
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
// The standard 64-bit FNV offset basis, the starting value of every hash in this file.
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;

// Scales a copy, so the shared standard tables are never changed; a failed status is recorded but
// the copy is still returned, so the comparison that follows also reports.
std::vector<uint8_t> Scaled(const std::array<uint8_t, 64>& base, int32_t quality) {
  std::vector<uint8_t> t(base.begin(), base.end());
  EXPECT_EQ(ScaleQuantTableByQuality(t.data(), quality), StatusOk);
  return t;
}

TEST(QuantTable, StandardTablesAndQualityScaling) {
  EXPECT_EQ(std::vector<uint8_t>(StdLumaQuant.begin(), StdLumaQuant.begin() + 8),
            (std::vector<uint8_t>{16, 11, 12, 14, 12, 10, 16, 14}));
  EXPECT_EQ(std::vector<uint8_t>(StdChromaQuant.begin(), StdChromaQuant.begin() + 8),
            (std::vector<uint8_t>{17, 18, 18, 24, 21, 24, 47, 26}));
  // Quality 50 gives a scale of 100 percent, so the table must come back unchanged.
  EXPECT_EQ(Scaled(StdLumaQuant, 50),
            std::vector<uint8_t>(StdLumaQuant.begin(), StdLumaQuant.end()));
  const std::vector<uint8_t> q95 = Scaled(StdLumaQuant, 95);
  EXPECT_EQ(q95[0], 2);    // (10 x 16 + 50) / 100
  EXPECT_EQ(q95[63], 10);  // (10 x 99 + 50) / 100
  // At quality 1 every scaled entry passes 255 and is clamped there.
  EXPECT_EQ(Scaled(StdLumaQuant, 1), std::vector<uint8_t>(64, 255));
  // At quality 100 the scale is 0, and every entry is raised to the floor of 1.
  EXPECT_EQ(Scaled(StdChromaQuant, 100), std::vector<uint8_t>(64, 1));
  // Qualities beyond 100 act as 100, up to the largest, whose doubling would overflow.
  for (int32_t q : {101, 1000, 1 << 30, std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(Scaled(StdLumaQuant, q), std::vector<uint8_t>(64, 1)) << q;
  }
}

TEST(QuantTable, ScalingChecks) {
  uint8_t t[64];
  std::memset(t, 7, sizeof t);
  // With both arguments bad the null pointer is reported, so the pointer is checked before the
  // quality.
  EXPECT_EQ(ScaleQuantTableByQuality(nullptr, 0), StatusNullPointer);
  EXPECT_EQ(ScaleQuantTableByQuality(t, 0), StatusBadArgument);
  EXPECT_EQ(ScaleQuantTableByQuality(t, -3), StatusBadArgument);
  // The two rejected qualities must not have written anything to the table.
  for (uint8_t v : t) ASSERT_EQ(v, 7);
}

// Every quality's luminance and chrominance tables, in zigzag order.
uint64_t HashOfAllQualities() {
  // Hashes 200 tables of 64 bytes, luminance before chrominance for each quality from 1 to 100;
  // changing that order changes the pinned value.
  uint64_t h = kFnvBasis;
  for (int32_t q = 1; q <= 100; ++q) {
    for (const auto* base : {&StdLumaQuant, &StdChromaQuant}) {
      const std::vector<uint8_t> t = Scaled(*base, q);
      h = Fnv1a(h, t.data(), t.size());
    }
  }
  return h;
}

// Checked against the reference library below where it can be linked; this hash holds the
// same tables on every build.
TEST(QuantTable, AllQualitiesArePinned) { EXPECT_EQ(HashOfAllQualities(), 0xe2f473e2a9213f13ull); }

#if VORN_HAVE_LIBJPEG
// For each quality the reference library builds both default tables, and ours must match them at
// all 64 positions.
TEST(QuantTable, EqualsTheReferenceLibraryForEveryQuality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_YCbCr;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  for (int32_t q = 1; q <= 100; ++q) {
    // TRUE forces baseline, which limits the reference values to 1..255, the same range as our
    // 8-bit clamp.
    jpeg_set_quality(&cinfo, q, TRUE);
    for (int t = 0; t < 2; ++t) {
      const std::vector<uint8_t> ours = Scaled(t == 0 ? StdLumaQuant : StdChromaQuant, q);
      const JQUANT_TBL* theirs = cinfo.quant_tbl_ptrs[t];
      // Goes through ZigzagNaturalIndex because our table and the reference table keep their
      // coefficients in different orders.
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(ours[ZigzagNaturalIndex[k]], theirs->quantval[k])
            << "quality " << q << " table " << t << " at " << k;
      }
    }
  }
  jpeg_destroy_compress(&cinfo);
}
#endif

TEST(QuantTable, ForwardTableIsTheRoundedReciprocal) {
  uint8_t raw[64];
  // The values run through 1..255 and are never 0, so every entry has a valid divisor.
  for (int i = 0; i < 64; ++i) raw[i] = static_cast<uint8_t>(1 + (i * 37) % 255);
  // Three positions are set to edge quantisers so their exact multipliers can be checked below:
  // 32768 / 3 = 10922.67 rounds to 10923, 32768 / 255 = 128.5 rounds to 129, and 1 gives 32768
  // itself.
  raw[ZigzagNaturalIndex[5]] = 3;
  raw[ZigzagNaturalIndex[6]] = 255;
  raw[ZigzagNaturalIndex[7]] = 1;
  uint16_t forward[64];
  ASSERT_EQ(BuildForwardQuantTable(raw, forward), StatusOk);
  for (int k = 0; k < 64; ++k) {
    const int q = raw[ZigzagNaturalIndex[k]];
    const uint16_t expected = q == 1 ? 32768 : static_cast<uint16_t>(32768.0 / q + 0.5);
    ASSERT_EQ(forward[k], expected) << k;
  }
  EXPECT_EQ(forward[5], 10923);
  EXPECT_EQ(forward[6], 129);
  EXPECT_EQ(forward[7], 32768);

  // Every quantiser from 1 to 255 in every position of the block.
  for (int q = 1; q <= 255; ++q) {
    std::memset(raw, q, sizeof raw);
    ASSERT_EQ(BuildForwardQuantTable(raw, forward), StatusOk);
    const uint16_t expected = q == 1 ? 32768 : static_cast<uint16_t>(32768.0 / q + 0.5);
    for (uint16_t f : forward) ASSERT_EQ(f, expected) << q;
  }
}

// Ties round to the even neighbour: 5 / 2 = 2.5 gives 2, 7 / 2 = 3.5 gives 4, 15 / 6 = 2.5 gives
// 2, 65535 / 2 = 32767.5 gives 32768.
TEST(QuantTable, DivisionRoundsHalfToEvenAndReportsZeroDivisors) {
  struct Case {
    int32_t value;
    uint16_t divisor;
    uint16_t expected;
  };
  const Case cases[] = {
      {32768, 3, 10923}, {32768, 255, 129},    {5, 2, 2},  {7, 2, 4},  {3, 2, 2},
      {9, 6, 2},         {15, 6, 2},           {10, 4, 2}, {14, 4, 4}, {100, 1, 100},
      {65535, 2, 32768}, {0x12345, 1, 0x2345},  // the value is taken as 16 bits
  };
  for (const Case& c : cases) {
    uint16_t d = c.divisor, out = 0;
    EXPECT_EQ(DivideConstantByVector16(&d, c.value, &out, 1), StatusOk);
    EXPECT_EQ(out, c.expected) << c.value << " / " << c.divisor;
  }
  // A zero divisor does not stop the loop: its slot becomes 65535, the others are divided (32768 /
  // 4 = 8192, 32768 / 8 = 4096), and the call returns StatusZeroDivisor.
  uint16_t v[3] = {4, 0, 8};
  EXPECT_EQ(DivideConstantByVector16InPlace(32768, v, 3), StatusZeroDivisor);
  EXPECT_EQ(v[0], 8192);
  EXPECT_EQ(v[1], 65535);
  EXPECT_EQ(v[2], 4096);
  uint16_t z[2] = {0, 5};
  // With a value of 0 the zero-divisor slot gives 0 rather than 65535, yet the status still
  // reports the zero divisor.
  EXPECT_EQ(DivideConstantByVector16InPlace(0, z, 2), StatusZeroDivisor);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[1], 0);

  uint16_t keep[2] = {3, 3};
  // Both pointers are checked before the size: a null pointer with size 0 still gives
  // StatusNullPointer.
  EXPECT_EQ(DivideConstantByVector16(nullptr, 1, keep, 2), StatusNullPointer);
  EXPECT_EQ(DivideConstantByVector16(keep, 1, nullptr, 2), StatusNullPointer);
  EXPECT_EQ(DivideConstantByVector16(keep, 1, keep, 0), StatusBadSize);
  EXPECT_EQ(DivideConstantByVector16InPlace(1, nullptr, 0), StatusNullPointer);
  EXPECT_EQ(DivideConstantByVector16InPlace(1, keep, -1), StatusBadSize);
  EXPECT_EQ(keep[0], 3);

  uint8_t raw[64];
  std::memset(raw, 4, sizeof raw);
  raw[10] = 0;
  uint16_t forward[64];
  // The zero at raw[10] is reported, but the other entries are still built: forward[0] is 32768 /
  // 4.
  EXPECT_EQ(BuildForwardQuantTable(raw, forward), StatusZeroDivisor);
  EXPECT_EQ(forward[0], 8192);
  EXPECT_EQ(BuildForwardQuantTable(nullptr, forward), StatusNullPointer);
  EXPECT_EQ(BuildForwardQuantTable(raw, nullptr), StatusNullPointer);
}

TEST(EncoderQuantTable, LayoutAndLifecycle) {
  CJPEGEncoderQuantTable table;
  EXPECT_EQ(table.Initialised(), 0);
  // Raw8 and Raw16 share one 32-byte-aligned store, and Forward and FloatTable share another; both
  // lie inside the object, the second holding at least 128 16-bit entries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.Raw8()) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.Forward()) % 32, 0u);
  EXPECT_EQ(static_cast<const void*>(table.Raw8()), static_cast<const void*>(table.Raw16()));
  EXPECT_EQ(static_cast<const void*>(table.Forward()),
            static_cast<const void*>(table.FloatTable()));
  const auto* self = reinterpret_cast<const uint8_t*>(&table);
  EXPECT_GE(table.Raw8(), self);
  EXPECT_LE(reinterpret_cast<const uint8_t*>(table.Forward() + 128), self + sizeof table);
  // A new table starts with a zeroed raw store and the initialised flag cleared.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(table.Raw8()[i], 0);

  // Quality 50 keeps the standard table; the DC multiplier is 32768 / 16.
  ASSERT_EQ(table.Init8(0, StdLumaQuant.data(), 50), 0);
  EXPECT_EQ(table.Initialised(), 1);
  EXPECT_EQ(table.Id(), 0);
  EXPECT_EQ(table.Precision(), 0);
  EXPECT_EQ(std::memcmp(table.Raw8(), StdLumaQuant.data(), 64), 0);
  EXPECT_EQ(table.Forward()[0], 2048);

  // Quality 0 takes the given table as it is.
  uint8_t custom[64];
  std::memset(custom, 3, sizeof custom);
  // Quality 0 skips scaling, so Forward()[63] is 32768 / 3 rounded, 10923.
  ASSERT_EQ(table.Init8(1, custom, 0), 0);
  EXPECT_EQ(table.Id(), 1);
  EXPECT_EQ(table.Raw8()[5], 3);
  EXPECT_EQ(table.Forward()[63], 10923);

  ASSERT_EQ(table.Init8(0, StdChromaQuant.data(), 95), 0);
  EXPECT_EQ(table.Raw8()[0], 2);  // (10 x 17 + 50) / 100
}

// Each failure returns -2 without touching the flag: it stays 0 before the first success and 1
// after it.
TEST(EncoderQuantTable, FailuresGiveMinusTwoAndKeepTheFlag) {
  CJPEGEncoderQuantTable table;
  uint8_t zero[64];
  std::memset(zero, 0, sizeof zero);
  EXPECT_EQ(table.Init8(0, zero, 0), -2);  // zero divisors
  EXPECT_EQ(table.Initialised(), 0);
  EXPECT_EQ(table.Init8(0, StdLumaQuant.data(), -1), -2);
  EXPECT_EQ(table.Init8(0, nullptr, 50), -2);
  EXPECT_EQ(table.Initialised(), 0);
  ASSERT_EQ(table.Init8(0, StdLumaQuant.data(), 75), 0);
  EXPECT_EQ(table.Init8(0, zero, 0), -2);
  EXPECT_EQ(table.Initialised(), 1);

  CJPEGEncoderQuantTable wide;
  uint16_t zero16[64] = {};
  EXPECT_EQ(wide.Init16(0, zero16, 0), -2);
  EXPECT_EQ(wide.Init16(0, nullptr, 50), -2);
  EXPECT_EQ(wide.Init16(0, zero16, -5), -2);
  EXPECT_EQ(wide.Initialised(), 0);
}

TEST(EncoderQuantTable, SixteenBitTables) {
  uint16_t raw[64];
  for (int i = 0; i < 64; ++i)
    raw[i] = static_cast<uint16_t>(StdLumaQuant[i] * 16);  // 12-bit scale
  CJPEGEncoderQuantTable table;
  ASSERT_EQ(table.Init16(2, raw, 50), 0);
  EXPECT_EQ(table.Precision(), 1);
  EXPECT_EQ(table.Id(), 2);
  EXPECT_EQ(std::memcmp(table.Raw16(), raw, sizeof raw), 0);
  for (int k = 0; k < 64; ++k) {
    // The float entry is 1 / q computed in double and then narrowed, in the same
    // ZigzagNaturalIndex order as the forward table.
    ASSERT_EQ(table.FloatTable()[k], static_cast<float>(1.0 / raw[ZigzagNaturalIndex[k]])) << k;
  }
  // Quality 1 scales by 50 and clamps at 65535; quality 100 and beyond gives ones.
  raw[0] = 2000;
  // Quality 1 scales by 5000 percent, that is x50: 2000 x 50 = 100000 clamps to 65535, and 176 x
  // 50 = 8800 fits.
  ASSERT_EQ(table.Init16(2, raw, 1), 0);
  EXPECT_EQ(table.Raw16()[0], 65535);
  EXPECT_EQ(table.Raw16()[1], 50 * 176);
  ASSERT_EQ(table.Init16(2, raw, 1 << 30), 0);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(table.FloatTable()[k], 1.0f);

  // Every quantiser's reciprocal, pinned: the float table must round the same on every build.
  uint64_t h = kFnvBasis;
  // 1024 windows of 64 consecutive quantisers cover 1..65535; the last window starts at 65473, so
  // its final entry, 65536, is clamped to 65535.
  for (uint32_t base = 1; base <= 65535; base += 64) {
    for (int i = 0; i < 64; ++i)
      raw[i] = static_cast<uint16_t>(std::min<uint32_t>(base + i, 65535));
    ASSERT_EQ(table.Init16(0, raw, 0), 0);
    h = Fnv1a(h, table.FloatTable(), 64 * sizeof(float));
  }
  EXPECT_EQ(h, 0xe32ce86256bb7afeull) << std::hex << h;
}

}  // namespace
}  // namespace vorn::jpeg::prim
