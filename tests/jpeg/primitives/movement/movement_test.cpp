/*
 * Tests the data-movement primitives, running every build that a dispatch table offers on this
 * machine. Each build is checked for the order of its argument checks, for results against
 * hand-written expectations, and for byte-exact agreement with the table's portable build. Builds
 * gathers the distinct functions of each table, Canvas surrounds each destination with margins so
 * that stray writes change the compared bytes, and Rng gives reproducible data, sizes and offsets.
 * The streaming tests first install a ScopedStreamingProbe made from a FakeCpu, then assert that
 * LargeImageStreams reports the expected mode, so the large shapes reach the streaming kernels.
 */
#include "jpeg/primitives/movement/movement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include "jpeg/primitives/movement/movement_streaming.h"
#include "tests/jpeg/primitives/frame/fake_cpu.h"

namespace vorn::jpeg::prim {
namespace {

// Seeded 64-bit linear congruential generator, so each test sees the same sequence on every run
// and a failing case can be reproduced from its seed.
struct Rng {
  uint64_t s;
  uint32_t Next() {
    // The state advances by one multiply-add modulo 2^64 (unsigned wraparound), and the result
    // takes bits 33 to 63 of the new state.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  // Returns a value in 0..n-1. n must be nonzero, because the modulo divides by it.
  uint32_t Below(uint32_t n) { return Next() % n; }
};

std::vector<uint8_t> RandomBytes(Rng& rng, size_t n) {
  std::vector<uint8_t> v(n);
  // Each byte keeps only the low 8 bits of one Next() result.
  for (auto& b : v) b = static_cast<uint8_t>(rng.Next());
  return v;
}

// The slots this machine runs, each with its own build of |table| (shared builds once).
template <typename Fn>
std::vector<std::pair<int32_t, Fn>> Builds(const DispatchTable<Fn>& table) {
  std::vector<std::pair<int32_t, Fn>> builds;
  // Slots are visited in kEntriesReferenceFirst order, and a slot is kept only if this machine can
  // run its build.
  for (int32_t s : kEntriesReferenceFirst) {
    if (!BuildRunsHere(s)) continue;
    bool seen = false;
    // Builds are compared by function pointer, so several slots that share one function yield just
    // the first such slot and the function runs once per test.
    for (auto& b : builds) seen |= b.second == table.slot[s];
    if (!seen) builds.push_back({s, table.slot[s]});
  }
  return builds;
}

// A destination buffer filled with a pattern, with room before and after the area.
struct Canvas {
  // 64 guard bytes sit before the usable area and 64 after it, all set to the fill value.
  std::vector<uint8_t> bytes;
  explicit Canvas(size_t n, uint8_t fill = 0xA5) : bytes(n + 128, fill) {}
  // Offset 0 is the first usable byte. The tests pass small destination offsets (up to 31) so that
  // pointers start misaligned.
  uint8_t* at(size_t offset) { return bytes.data() + 64 + offset; }
  // Compares the whole buffer, margins included, so an out-of-bounds write by one build shows up
  // as a mismatch against another.
  bool operator==(const Canvas& o) const { return bytes == o.bytes; }
};

// ---- argument checks: every build, in the order each primitive checks ----

TEST(Movement, BufferChecksRunInOrderAndWriteNothing) {
  uint8_t src[4] = {1, 2, 3, 4};
  for (auto [slot, fn] : Builds(kCopyBytesTable)) {
    uint8_t dst[4] = {9, 9, 9, 9};
    // A null source is reported even with a valid size, and the null-destination call with size 0
    // still yields StatusNullPointer. Both pointers are therefore checked before the size.
    EXPECT_EQ(fn(nullptr, dst, 4), StatusNullPointer) << slot;
    EXPECT_EQ(fn(src, nullptr, 0), StatusNullPointer) << slot;
    EXPECT_EQ(fn(src, dst, 0), StatusBadSize) << slot;
    EXPECT_EQ(fn(src, dst, -1), StatusBadSize) << slot;
    // No rejected call may have written the destination.
    EXPECT_EQ(dst[0], 9);
  }
  for (auto [slot, fn] : Builds(kCopyWords16Table)) {
    int16_t s16[2] = {1, 2}, d16[2] = {9, 9};
    EXPECT_EQ(fn(s16, nullptr, 2), StatusNullPointer) << slot;
    EXPECT_EQ(fn(s16, d16, 0), StatusBadSize) << slot;
    EXPECT_EQ(d16[0], 9);
  }
  for (auto [slot, fn] : Builds(kZeroBytesTable)) {
    uint8_t dst[4] = {9, 9, 9, 9};
    EXPECT_EQ(fn(nullptr, 4), StatusNullPointer) << slot;
    EXPECT_EQ(fn(dst, 0), StatusBadSize) << slot;
    EXPECT_EQ(dst[0], 9);
  }
  // ZeroWords16W7 is tested directly rather than through a table. A count of 2 clears exactly two
  // words and leaves the third at 9.
  int16_t words[3] = {9, 9, 9};
  EXPECT_EQ(ZeroWords16W7(nullptr, 3), StatusNullPointer);
  EXPECT_EQ(ZeroWords16W7(words, 0), StatusBadSize);
  EXPECT_EQ(ZeroWords16W7(words, 2), StatusOk);
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], 0);
  EXPECT_EQ(words[2], 9);
}

TEST(Movement, ImageChecksRunInOrderAndWriteNothing) {
  uint8_t src[64] = {};
  std::vector<uint8_t> dst(256, 0x77);
  auto* d16 = reinterpret_cast<int16_t*>(dst.data());
  const auto* s16 = reinterpret_cast<const int16_t*>(src);
  for (auto [slot, fn] : Builds(kCopyImage8Table)) {
    // Width and height are both 0 here, yet the null source wins, so pointers are checked before
    // sizes.
    EXPECT_EQ(fn(nullptr, 8, dst.data(), 8, 0, 0), StatusNullPointer) << slot;
    EXPECT_EQ(fn(src, 8, dst.data(), 8, 0, 1), StatusBadSize) << slot;
    // Width 0 and a negative height are each rejected, even with valid pointers.
    EXPECT_EQ(fn(src, 8, dst.data(), 8, 1, -1), StatusBadSize) << slot;
  }
  for (auto [slot, fn] : Builds(kCopyImage16Table)) {
    EXPECT_EQ(fn(s16, 8, nullptr, 8, 1, 1), StatusNullPointer) << slot;
    EXPECT_EQ(fn(s16, 8, d16, 8, 1, 0), StatusBadSize) << slot;
  }
  for (auto [slot, fn] : Builds(kWidenImage8To16Table)) {
    // Every size and step is 0, but the null destination is reported first.
    EXPECT_EQ(fn(src, 0, nullptr, 0, 0, 0), StatusNullPointer) << slot;
    // Sizes are checked before steps.
    EXPECT_EQ(fn(src, 0, d16, 0, 0, 4), StatusBadSize) << slot;
    // Sizes 4x4 are valid here, so only the zero source step is left to reject. In the next call a
    // source step of 8 passes, but a negative destination step is refused.
    EXPECT_EQ(fn(src, 0, d16, 16, 4, 4), StatusBadStep) << slot;
    EXPECT_EQ(fn(src, 8, d16, -16, 4, 4), StatusBadStep) << slot;
  }
  EXPECT_EQ(ZigzagToNatural8x8(nullptr, d16), StatusNullPointer);
  EXPECT_EQ(ZigzagToNatural8x8(s16, nullptr), StatusNullPointer);
  // No rejected call may have changed any destination byte, including the zigzag calls.
  for (uint8_t b : dst) ASSERT_EQ(b, 0x77);
}

TEST(Movement, SplitChecksRunInOrderAndWriteNothing) {
  uint8_t src[48] = {};
  uint8_t a[16], b[16], c[16], d[16];
  std::memset(a, 0x77, 16), std::memset(b, 0x77, 16), std::memset(c, 0x77, 16),
      std::memset(d, 0x77, 16);
  uint8_t* const thirdNull[4] = {a, b, nullptr, d};
  uint8_t* const fourthNull[4] = {a, b, c, nullptr};
  uint8_t* const all[4] = {a, b, c, d};
  for (auto [slot, fn] : Builds(kSplitImage3Channels8Table)) {
    EXPECT_EQ(fn(nullptr, 12, all, 4, 4, 1), StatusNullPointer) << slot;
    EXPECT_EQ(fn(src, 12, nullptr, 4, 4, 1), StatusNullPointer) << slot;
    // Width is 0, but the null third plane is reported first: plane pointers are checked before
    // sizes.
    EXPECT_EQ(fn(src, 12, thirdNull, 4, 0, 1), StatusNullPointer) << slot;
    // The three-channel split reads only planes 0 to 2, so the null fourth pointer goes unnoticed
    // and the zero width is what fails.
    EXPECT_EQ(fn(src, 12, fourthNull, 4, 0, 1), StatusBadSize) << slot;  // three planes only
  }
  for (auto [slot, fn] : Builds(kSplitImage4Channels8Table)) {
    // The four-channel split does read plane 3, so its null pointer is reported.
    EXPECT_EQ(fn(src, 16, fourthNull, 4, 4, 1), StatusNullPointer) << slot;
    EXPECT_EQ(fn(src, 16, all, 4, 4, 0), StatusBadSize) << slot;
  }
  int16_t* const planes16[4] = {reinterpret_cast<int16_t*>(a), reinterpret_cast<int16_t*>(b),
                                nullptr, reinterpret_cast<int16_t*>(d)};
  const auto* s16 = reinterpret_cast<const int16_t*>(src);
  for (auto [slot, fn] : Builds(kSplitImage3Channels16Table)) {
    // Only the third plane is null, and both 16-bit splits must reject it.
    EXPECT_EQ(fn(s16, 24, planes16, 8, 4, 1), StatusNullPointer) << slot;
  }
  for (auto [slot, fn] : Builds(kSplitImage4Channels16Table)) {
    EXPECT_EQ(fn(s16, 32, planes16, 8, 4, 1), StatusNullPointer) << slot;
  }
  const int32_t steps[3] = {4, 2, 2};
  EXPECT_EQ(Packed422ToPlanes(nullptr, 8, all, steps, 4, 1), StatusNullPointer);
  // A null steps array is rejected like a null plane.
  EXPECT_EQ(Packed422ToPlanes(src, 8, all, nullptr, 4, 1), StatusNullPointer);
  EXPECT_EQ(Packed422ToPlanes(src, 8, thirdNull, steps, 1, 1), StatusNullPointer);
  // A width of 1 is refused, while the width of 5 in a later test is accepted and rounded down.
  EXPECT_EQ(Packed422ToPlanes(src, 8, all, steps, 1, 1), StatusBadSize);
  EXPECT_EQ(Packed422ToPlanes(src, 8, all, steps, 4, 0), StatusBadSize);
  for (const uint8_t* p : {a, b, c, d}) {
    for (int i = 0; i < 16; ++i) ASSERT_EQ(p[i], 0x77);
  }
}

// ---- results ----

TEST(Movement, CopyImageMergesRowsAndKeepsTheGapsBetweenRows) {
  // 128*50 bytes of source, enough for 50 rows at the largest step used below.
  Rng rng{1};
  const std::vector<uint8_t> src = RandomBytes(rng, 128 * 50);
  for (auto [slot, fn] : Builds(kCopyImage8Table)) {
    SCOPED_TRACE(slot);
    Canvas packed(5000);
    // When both steps equal the width, the 50 rows come out as one contiguous run of 5000 bytes.
    ASSERT_EQ(fn(src.data(), 100, packed.at(0), 100, 100, 50), StatusOk);
    EXPECT_EQ(std::memcmp(packed.at(0), src.data(), 5000), 0);
    // The bytes just after and just before the run must keep the fill, so no build overruns either
    // end.
    EXPECT_EQ(*packed.at(5000), 0xA5);
    EXPECT_EQ(*packed.at(-1), 0xA5);

    Canvas spaced(128 * 50);
    // A destination step of 128 leaves 28 bytes after each 100-byte row, and these must stay at
    // the fill value.
    ASSERT_EQ(fn(src.data(), 100, spaced.at(0), 128, 100, 50), StatusOk);
    for (int r = 0; r < 50; ++r) {
      ASSERT_EQ(std::memcmp(spaced.at(128 * r), src.data() + 100 * r, 100), 0) << r;
      for (int x = 100; x < 128; ++x) ASSERT_EQ(*spaced.at(128 * r + x), 0xA5);
    }

    // A negative step walks the rows upwards.
    Canvas flipped(100 * 50);
    // The source pointer starts at row 49 with step -100, so output row r comes from source row
    // 49-r. For example, output row 0 holds source bytes 4900..4999.
    ASSERT_EQ(fn(src.data() + 100 * 49, -100, flipped.at(0), 100, 100, 50), StatusOk);
    for (int r = 0; r < 50; ++r) {
      ASSERT_EQ(std::memcmp(flipped.at(100 * r), src.data() + 100 * (49 - r), 100), 0) << r;
    }
  }
}

TEST(Movement, WidenSplitUnpackAndZigzag) {
  const uint8_t bytes[6] = {0, 1, 127, 128, 200, 255};
  int16_t wide[6];
  // Three samples per row with steps of 3 source bytes and 6 destination bytes, which is 3 int16.
  // Values 128..255 must come out as positive int16, so the widening is zero-extension.
  ASSERT_EQ(WidenImage8To16(bytes, 3, wide, 6, 3, 2), StatusOk);
  const int16_t expected[6] = {0, 1, 127, 128, 200, 255};
  EXPECT_EQ(std::memcmp(wide, expected, sizeof wide), 0);

  const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
  uint8_t r[2], g[2], b[2];
  uint8_t* const planes[3] = {r, g, b};
  // One row of two interleaved pixels: plane 0 gets {1,4}, plane 1 gets {2,5} and plane 2 gets
  // {3,6}.
  ASSERT_EQ(SplitImage3Channels8(rgb, 6, planes, 2, 2, 1), StatusOk);
  EXPECT_EQ(r[1], 4);
  EXPECT_EQ(g[0], 2);
  EXPECT_EQ(b[1], 6);

  // Width 5 is taken as 4: two groups Y0 Cb Y1 Cr per row, and nothing for the fifth pixel.
  const uint8_t packed[2][12] = {{10, 20, 11, 30, 12, 21, 13, 31, 99, 99, 99, 99},
                                 {40, 50, 41, 60, 42, 51, 43, 61, 99, 99, 99, 99}};
  // The outputs are zeroed first, so any column the call writes beyond the expected ones would
  // show up as a nonzero value.
  uint8_t y[2][6], cb[2][4], cr[2][4];
  std::memset(y, 0, sizeof y), std::memset(cb, 0, sizeof cb), std::memset(cr, 0, sizeof cr);
  uint8_t* const yuv[3] = {&y[0][0], &cb[0][0], &cr[0][0]};
  const int32_t steps[3] = {6, 4, 4};
  // The source step is 12 bytes, so the 99 bytes after each row's eight used bytes are never read.
  // The Y planes step by 6 bytes and the chroma planes by 4.
  ASSERT_EQ(Packed422ToPlanes(&packed[0][0], 12, yuv, steps, 5, 2), StatusOk);
  const uint8_t yExpected[2][6] = {{10, 11, 12, 13, 0, 0}, {40, 41, 42, 43, 0, 0}};
  const uint8_t cbExpected[2][4] = {{20, 21, 0, 0}, {50, 51, 0, 0}};
  const uint8_t crExpected[2][4] = {{30, 31, 0, 0}, {60, 61, 0, 0}};
  EXPECT_EQ(std::memcmp(y, yExpected, sizeof y), 0);
  EXPECT_EQ(std::memcmp(cb, cbExpected, sizeof cb), 0);
  EXPECT_EQ(std::memcmp(cr, crExpected, sizeof cr), 0);

  int16_t zigzag[64], natural[64];
  // Each coefficient's value equals its zigzag position, so natural[i] reveals which zigzag index
  // lands at natural index i.
  std::iota(zigzag, zigzag + 64, 0);
  ASSERT_EQ(ZigzagToNatural8x8(zigzag, natural), StatusOk);
  // Natural indices 1, 8, 16, 9 and 2 receive zigzag positions 1 to 5, and the last position stays
  // at 63.
  EXPECT_EQ(natural[1], 1);
  EXPECT_EQ(natural[8], 2);
  EXPECT_EQ(natural[16], 3);
  EXPECT_EQ(natural[9], 4);
  EXPECT_EQ(natural[2], 5);
  EXPECT_EQ(natural[63], 63);
  // The table is a permutation, and reordering in place gives the same block.
  std::vector<bool> seen(64);
  // Marks each natural index that the table targets. All 64 being marked means no index repeats.
  for (int k = 0; k < 64; ++k) seen[ZigzagNaturalIndex[k]] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 64);
  // Source and destination are the same buffer here, so the in-place path must give the same block
  // as the separate-buffer call.
  ASSERT_EQ(ZigzagToNatural8x8(zigzag, zigzag), StatusOk);
  EXPECT_EQ(std::memcmp(zigzag, natural, sizeof natural), 0);
}

// Every build against the plain one, on random sizes, steps and misaligned pointers; the large
// cases cross the streaming thresholds. |streaming| makes the decisions for a processor that
// reports a 512 KiB cache by both leaf 2 and leaf 4, so every streaming kernel runs.
test::FakeCpu StreamingCpu() {
  // Only the vendor and leaves 1, 2 and 4 are filled in, and cpu.Probe() reads from these.
  test::FakeCpu cpu;
  cpu.SetVendor("GenuineIntel", 4);
  cpu.Set(1, 0, {0x906EA, 0, 0, 0x04000000});
  cpu.Set(2, 0, {0x00000001, 0x80000000, 0x80000000, 0x00000043});  // 0x43: 512 KiB
  cpu.Set(4, 0, {0x3 | (2 << 5), (7u << 22) | 63u, 1023, 0});       // 512 KiB unified
  return cpu;
}

void CompareBuildsWithPlain(bool streaming) {
  test::FakeCpu cpu = StreamingCpu();
  const CpuProbe probe = cpu.Probe();
  // Held in an optional so the probe is installed only in streaming mode and lasts until the
  // function returns.
  std::optional<ScopedStreamingProbe> scoped;
  if (streaming) scoped.emplace(probe);
  // Confirms the mode really took effect before any comparison, so a silently unused probe cannot
  // let the streaming run pass as non-streaming.
  ASSERT_EQ(LargeImageStreams(0x100000), streaming);

  // Different seeds per mode, so the two tests draw different offsets and data.
  Rng rng{streaming ? 11u : 12u};
  // 4 MiB plus slack. The largest one-dimensional run, CopyWords16 on 2000x1000, reads 4,000,000
  // bytes from an offset of at most 14.
  const std::vector<uint8_t> src = RandomBytes(rng, (4 << 20) + 256);
  struct Shape {
    int32_t width, height;
  };
  const Shape shapes[] = {{1, 1},    {3, 7},   {15, 2},    {16, 16},    {33, 5},
                          {100, 50}, {257, 3}, {640, 480}, {1025, 600}, {2000, 1000}};
  for (const Shape& shape : shapes) {
    for (int variant = 0; variant < 3; ++variant) {
      const int32_t w = shape.width, h = shape.height;
      // Source offset 0..15. Variant 0 writes at destination offset 0, and variants 1 and 2 at
      // 1..31.
      const size_t srcOff = rng.Below(16), dstOff = variant == 0 ? 0 : 1 + rng.Below(31);
      // Variant 2 has no padding, so its rows are packed. The others pad the source by 0..39
      // bytes.
      const int32_t pad = variant == 2 ? 0 : static_cast<int32_t>(rng.Below(40));
      SCOPED_TRACE(testing::Message() << w << "x" << h << " variant " << variant);

      // CopyBytes / CopyWords16 / ZeroBytes on w*h bytes.
      const int32_t n = w * h;
      // Runs the portable build into one canvas and each build into a fresh one. Both canvases are
      // sized 2n+64 bytes, enough for 2n bytes of 16-bit output plus the largest offset.
      auto oneD = [&](auto table, auto call) {
        Canvas expected(2 * static_cast<size_t>(n) + 64);
        call(table.Portable(), expected);
        for (auto [slot, fn] : Builds(table)) {
          Canvas got(2 * static_cast<size_t>(n) + 64);
          call(fn, got);
          ASSERT_TRUE(got == expected) << "slot " << slot;
        }
      };
      oneD(kCopyBytesTable, [&](CopyBytesFn fn, Canvas& c) {
        ASSERT_EQ(fn(src.data() + srcOff, c.at(dstOff), n), StatusOk);
      });
      oneD(kCopyWords16Table, [&](CopyWords16Fn fn, Canvas& c) {
        // The 16-bit calls round each offset down to even; for example, srcOff 7 becomes 6.
        // Pointers here stay 2-byte aligned relative to the buffer, and the alignment test covers
        // odd addresses.
        ASSERT_EQ(fn(reinterpret_cast<const int16_t*>(src.data() + 2 * (srcOff / 2)),
                     reinterpret_cast<int16_t*>(c.at(2 * (dstOff / 2))), n),
                  StatusOk);
      });
      oneD(kZeroBytesTable,
           [&](ZeroBytesFn fn, Canvas& c) { ASSERT_EQ(fn(c.at(dstOff), n), StatusOk); });

      // 2-D primitives with their own steps.
      const int32_t srcStep8 = w + pad, dstStep8 = w + (variant == 2 ? 0 : pad + 3);
      auto twoD = [&](auto table, size_t bytes, auto call) {
        Canvas expected(bytes);
        call(table.Portable(), expected);
        for (auto [slot, fn] : Builds(table)) {
          Canvas got(bytes);
          call(fn, got);
          ASSERT_TRUE(got == expected) << "slot " << slot;
        }
      };
      // dstStep8*h covers every row, and the extra 32 bytes cover the destination offset.
      twoD(kCopyImage8Table, static_cast<size_t>(dstStep8) * h + 32,
           [&](CopyImage8Fn fn, Canvas& c) {
             ASSERT_EQ(fn(src.data() + srcOff, srcStep8, c.at(dstOff), dstStep8, w, h), StatusOk);
           });
      // Skips the 16-bit image cases whose padded source would not fit within half the buffer. For
      // example, with 2000x1000 and pad 39, (4000+78)*1000 exceeds 2,097,280, while 1025x600 at
      // (2050+78)*600 = 1,276,800 still runs.
      if (size_t(2 * w + 2 * pad) * h < src.size() / 2) {
        // Steps are in bytes: 2*(w+pad) for the source, and for the destination 2w, plus 2*pad+6
        // outside variant 2.
        const int32_t srcStep16 = 2 * (w + pad),
                      dstStep16 = 2 * w + (variant == 2 ? 0 : 2 * pad + 6);
        twoD(kCopyImage16Table, static_cast<size_t>(dstStep16) * h + 32,
             [&](CopyImage16Fn fn, Canvas& c) {
               ASSERT_EQ(
                   fn(reinterpret_cast<const int16_t*>(src.data() + 2 * (srcOff / 2)), srcStep16,
                      reinterpret_cast<int16_t*>(c.at(2 * (dstOff / 2))), dstStep16, w, h),
                   StatusOk);
             });
        twoD(kWidenImage8To16Table, static_cast<size_t>(dstStep16) * h + 32,
             [&](WidenImage8To16Fn fn, Canvas& c) {
               ASSERT_EQ(fn(src.data() + srcOff, srcStep8,
                            reinterpret_cast<int16_t*>(c.at(2 * (dstOff / 2))), dstStep16, w, h),
                         StatusOk);
             });
      }
      // 16-bit splits: planes side by side in one canvas.
      for (int32_t channels : {3, 4}) {
        // Source step in bytes for an interleaved row of channels*w samples plus padding, and
        // destination step in bytes per plane row.
        const int32_t srcStep = 2 * channels * w + 2 * pad, dstStep = 2 * w + 2 * pad;
        // Skips shapes whose source would run past the buffer. For example, 1025x600 with four
        // channels needs at least 8200*600 = 4,920,000 bytes, so it is skipped, while three
        // channels still fits.
        if (static_cast<size_t>(srcStep) * h > src.size() - 64) continue;
        // Each plane takes one slot of dstStep*h+16 bytes, and plane p starts p slots after the
        // base. The canvas holds four slots, so the three-channel split also gets a fourth
        // pointer, which it leaves unused.
        const size_t plane = static_cast<size_t>(dstStep) * h + 16;
        // A generic lambda, so one body serves both split function types.
        auto call = [&](auto fn, Canvas& c) {
          int16_t* planes[4];
          for (int32_t p = 0; p < 4; ++p)
            planes[p] = reinterpret_cast<int16_t*>(c.at(2 * (dstOff / 2) + p * plane));
          ASSERT_EQ(fn(reinterpret_cast<const int16_t*>(src.data() + 2 * (srcOff / 2)), srcStep,
                       planes, dstStep, w, h),
                    StatusOk);
        };
        if (channels == 3) {
          twoD(kSplitImage3Channels16Table, 4 * plane + 32, call);
        } else {
          twoD(kSplitImage4Channels16Table, 4 * plane + 32, call);
        }
      }
    }
  }
}

TEST(Movement, EveryBuildEqualsThePlainBuild) { CompareBuildsWithPlain(false); }
TEST(Movement, EveryBuildEqualsThePlainBuildWhenStreaming) { CompareBuildsWithPlain(true); }

TEST(Movement, SplitsMatchTheirDefinition) {
  Rng rng{3};
  const int32_t w = 37, h = 5, pad = 3;
  // 1600 bytes, covering the widest 16-bit source: 5 rows at a step of 151 samples.
  const std::vector<uint8_t> src = RandomBytes(rng, 4 * 2 * (w + pad) * h);
  const auto* s16 = reinterpret_cast<const int16_t*>(src.data());
  std::vector<uint8_t> p8(4 * (w + pad) * h);
  std::vector<int16_t> p16(4 * (w + pad) * h);
  for (int32_t channels : {3, 4}) {
    uint8_t* planes8[4];
    int16_t* planes16[4];
    // Planes lie back to back, each (w+pad)*h elements long, in separate 8-bit and 16-bit buffers.
    for (int c = 0; c < 4; ++c)
      planes8[c] = p8.data() + c * (w + pad) * h, planes16[c] = p16.data() + c * (w + pad) * h;
    if (channels == 3) {
      // 8-bit steps count bytes. The 16-bit calls pass the same layouts with steps doubled, so
      // their steps are byte counts too, while s16 below is indexed in samples.
      ASSERT_EQ(SplitImage3Channels8(src.data(), 3 * w + pad, planes8, w + pad, w, h), StatusOk);
      ASSERT_EQ(SplitImage3Channels16(s16, 2 * (3 * w + pad), planes16, 2 * (w + pad), w, h),
                StatusOk);
    } else {
      ASSERT_EQ(SplitImage4Channels8(src.data(), 4 * w + pad, planes8, w + pad, w, h), StatusOk);
      ASSERT_EQ(SplitImage4Channels16(s16, 2 * (4 * w + pad), planes16, 2 * (w + pad), w, h),
                StatusOk);
    }
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < channels; ++c) {
        for (int x = 0; x < w; ++x) {
          // Defines the split. For example, with three channels, r=1, x=2 and c=1, plane 1 element
          // 42 must equal source element 1*114+6+1 = 121.
          ASSERT_EQ(planes8[c][r * (w + pad) + x],
                    src[r * (channels * w + pad) + channels * x + c]);
          ASSERT_EQ(planes16[c][r * (w + pad) + x],
                    s16[r * (channels * w + pad) + channels * x + c]);
        }
      }
    }
  }
}

// An application's 16-bit images (an interleaved source, the planes, a widened destination)
// may start at any byte and have odd steps: every build, streaming or not, moves each sample
// as the two bytes it finds or leaves there.
TEST(Movement, SixteenBitImagesNeedNoAlignment) {
  test::FakeCpu cpu = StreamingCpu();
  const CpuProbe probe = cpu.Probe();
  struct Case {
    size_t srcOffset;  // bytes after an aligned address
    int32_t srcExtra;  // bytes beyond the packed row
    size_t dstOffset;
    int32_t dstExtra;
  };
  // Each field gives the extra bytes: source start, source row step, plane start and plane row
  // step. The cases mix odd and even values so that every combination of odd addresses and odd
  // steps occurs.
  const Case cases[] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 3, 0, 4}, {3, 5, 2, 2},
                        {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 2, 3, 5}, {1, 1, 1, 1}};
  for (bool streaming : {false, true}) {
    std::optional<ScopedStreamingProbe> scoped;
    if (streaming) scoped.emplace(probe);
    // The large image crosses the streaming thresholds of the 16-bit splits and the widening.
    const int32_t w = streaming ? 601 : 13, h = streaming ? 300 : 3;
    ASSERT_EQ(LargeImageStreams(int64_t{3} * w * h), streaming);
    Rng rng{streaming ? 31u : 32u};
    // Room for up to 8 bytes per pixel per row plus the largest step extras and offsets.
    const std::vector<uint8_t> src = RandomBytes(rng, static_cast<size_t>(8 * w + 8) * h + 16);
    for (const Case& k : cases) {
      for (int32_t channels : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "streaming " << streaming << " channels " << channels
                                        << " source +" << k.srcOffset << " step +" << k.srcExtra
                                        << " planes +" << k.dstOffset << " step +" << k.dstExtra);
        // Odd srcExtra or dstExtra make rows start at odd byte distances from each other, not just
        // at an odd first address.
        const int32_t srcStep = 2 * channels * w + k.srcExtra, dstStep = 2 * w + k.dstExtra;
        const size_t plane = static_cast<size_t>(dstStep) * h + 16;
        const uint8_t* in = src.data() + k.srcOffset;
        Canvas expected(4 * plane);
        for (int32_t c = 0; c < channels; ++c) {
          for (int32_t r = 0; r < h; ++r) {
            for (int32_t x = 0; x < w; ++x) {
              // The expectation copies two raw bytes per sample, so a build passes only if it
              // moves bytes unchanged, whatever the address.
              std::memcpy(expected.at(k.dstOffset + c * plane + r * dstStep + 2 * x),
                          in + r * srcStep + 2 * (channels * x + c), 2);
            }
          }
        }
        auto check = [&](auto table) {
          for (auto [slot, fn] : Builds(table)) {
            Canvas got(4 * plane);
            int16_t* planes[4];
            for (int32_t p = 0; p < 4; ++p)
              planes[p] = reinterpret_cast<int16_t*>(got.at(k.dstOffset + p * plane));
            ASSERT_EQ(fn(reinterpret_cast<const int16_t*>(in), srcStep, planes, dstStep, w, h),
                      StatusOk)
                << "slot " << slot;
            ASSERT_TRUE(got == expected) << "slot " << slot;
          }
        };
        if (channels == 3) {
          check(kSplitImage3Channels16Table);
        } else {
          check(kSplitImage4Channels16Table);
        }
      }
      // Stays active for the rest of this case's iteration, so a widening failure names the case
      // that caused it.
      SCOPED_TRACE(testing::Message() << "widen, streaming " << streaming << " destination +"
                                      << k.dstOffset << " step +" << k.dstExtra);
      const int32_t srcStep = w + k.srcExtra, dstStep = 2 * w + k.dstExtra;
      const uint8_t* in = src.data() + k.srcOffset;
      Canvas expected(static_cast<size_t>(dstStep) * h + 16);
      for (int32_t r = 0; r < h; ++r) {
        for (int32_t x = 0; x < w; ++x) {
          // Each byte is zero-extended to int16 and then stored in native byte order at a possibly
          // odd address.
          const int16_t sample = in[r * srcStep + x];
          std::memcpy(expected.at(k.dstOffset + r * dstStep + 2 * x), &sample, 2);
        }
      }
      for (auto [slot, fn] : Builds(kWidenImage8To16Table)) {
        Canvas got(static_cast<size_t>(dstStep) * h + 16);
        // The destination pointer and step may be odd, while the source is read at any byte
        // offset.
        ASSERT_EQ(fn(in, srcStep, reinterpret_cast<int16_t*>(got.at(k.dstOffset)), dstStep, w, h),
                  StatusOk)
            << "slot " << slot;
        ASSERT_TRUE(got == expected) << "slot " << slot;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::jpeg::prim
