// Every build of the difference primitives and the point transform against the portable
// build: every predictor on rows of any length and of samples up to 0xFFFF (where predictors
// 5 to 7 read them as negative), in place (dst the current or the upper row), and with a dst
// that overlaps a row partly, where the result must still be the portable build's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jpeg/primitives/frame/dispatch.h"
#include "jpeg/primitives/lossless/lossless.h"

namespace vorn::jpeg::prim {
namespace {

// Collects the functions of a dispatch table to test against the portable one, in the order
// kEntriesReferenceFirst gives. Slots whose build cannot run on this machine, or that hold the
// portable function itself, are skipped. A function shared by several slots is kept once, under
// the first slot that holds it.
template <typename Fn>
std::vector<std::pair<int32_t, Fn>> Builds(const DispatchTable<Fn>& table) {
  std::vector<std::pair<int32_t, Fn>> builds;
  for (int32_t s : kEntriesReferenceFirst) {
    if (!BuildRunsHere(s) || table.slot[s] == table.Portable()) continue;
    bool seen = false;
    for (auto& b : builds) seen |= b.second == table.slot[s];
    if (!seen) builds.push_back({s, table.slot[s]});
  }
  return builds;
}

// A 64-bit linear congruential step that returns the top 31 bits of the state. A fixed seed makes
// every run draw the same rows.
struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
};

// One buffer holding both rows and room around them; the layouts place cur, prev and dst in
// it: apart, dst on cur, dst on prev, dst one sample after or before cur.
enum class Layout { kApart, kOnCur, kOnPrev, kCurPlusOne, kCurMinusOne, kPrevPlusThree };
constexpr Layout kLayouts[] = {Layout::kApart,      Layout::kOnCur,       Layout::kOnPrev,
                               Layout::kCurPlusOne, Layout::kCurMinusOne, Layout::kPrevPlusThree};

struct Rows {
  std::vector<uint16_t> memory;
  size_t cur = 0, prev = 0, dst = 0;
};

// Lays out three blocks of n samples with 4-sample gaps: cur at 4, prev at n + 8, dst at 2n + 12.
// For n = 7 the buffer holds 44 samples, with cur at 4..10, prev at 15..21 and dst at 26..32.
// kCurMinusOne needs the 4 samples before cur, and kPrevPlusThree ends at 2n + 11, still inside 4n
// + 16. Every sample, gaps included, is random below range, so the gaps show any stray write.
Rows MakeRows(Rng& rng, int32_t count, Layout layout, uint32_t range) {
  Rows r;
  const size_t n = size_t(count);
  r.memory.resize(4 * n + 16);
  for (uint16_t& v : r.memory) v = static_cast<uint16_t>(rng.Next() % range);
  r.cur = 4;
  r.prev = 4 + n + 4;
  r.dst = 4 + 2 * n + 8;
  if (layout == Layout::kOnCur) r.dst = r.cur;
  if (layout == Layout::kOnPrev) r.dst = r.prev;
  if (layout == Layout::kCurPlusOne) r.dst = r.cur + 1;
  if (layout == Layout::kCurMinusOne) r.dst = r.cur - 1;
  if (layout == Layout::kPrevPlusThree) r.dst = r.prev + 3;
  return r;
}

// Row lengths on both sides of 8, 16 and 32, plus 1, 47, 100 and a long row of 1920.
const int32_t kCounts[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100, 1920};

TEST(LosslessBuilds, DifferenceRowsEqualThePortableBuild) {
  const auto builds = Builds(kLosslessDiffRowTable);
  ASSERT_FALSE(builds.empty());
  Rng rng{3};
  for (int32_t count : kCounts) {
    for (Layout layout : kLayouts) {
      for (uint32_t range : {256u, 4096u, 65536u}) {
        for (int32_t predictor = 1; predictor <= 7; ++predictor) {
          // Each combination gets fresh rows. The portable result and every build start from the
          // same copy, so an in-place or overlapping layout sees identical input.
          const Rows start = MakeRows(rng, count, layout, range);
          Rows want = start;
          ASSERT_EQ(LosslessDiffRowS2(&want.memory[want.cur], &want.memory[want.prev],
                                      reinterpret_cast<int16_t*>(&want.memory[want.dst]), count,
                                      predictor),
                    StatusOk);
          for (auto [slot, fn] : builds) {
            Rows got = start;
            ASSERT_EQ(fn(&got.memory[got.cur], &got.memory[got.prev],
                         reinterpret_cast<int16_t*>(&got.memory[got.dst]), count, predictor),
                      StatusOk);
            // Compares the whole buffer, not just dst. A build that writes outside its row, or
            // that reads a sample after an overlapping dst has overwritten it differently, shows
            // here.
            ASSERT_EQ(got.memory, want.memory)
                << "slot " << slot << " count " << count << " layout " << int(layout) << " range "
                << range << " predictor " << predictor;
          }
        }
      }
    }
  }
}

// First rows read no upper row, so the layouts that put dst on or near prev are left out.
TEST(LosslessBuilds, FirstRowsEqualThePortableBuild) {
  const auto builds = Builds(kLosslessDiffFirstRowTable);
  ASSERT_FALSE(builds.empty());
  Rng rng{4};
  for (int32_t count : kCounts) {
    for (Layout layout :
         {Layout::kApart, Layout::kOnCur, Layout::kCurPlusOne, Layout::kCurMinusOne}) {
      for (int32_t precision : {2, 8, 12, 16}) {
        // Pt reaches precision - 1, the largest point transform the argument checks accept.
        // Samples below 1 << precision stay within the declared precision.
        for (int32_t pt : {0, 1, precision - 1}) {
          const Rows start = MakeRows(rng, count, layout, 1u << precision);
          Rows want = start;
          ASSERT_EQ(LosslessDiffFirstRowS2(&want.memory[want.cur],
                                           reinterpret_cast<int16_t*>(&want.memory[want.dst]),
                                           count, precision, pt),
                    StatusOk);
          for (auto [slot, fn] : builds) {
            Rows got = start;
            ASSERT_EQ(fn(&got.memory[got.cur], reinterpret_cast<int16_t*>(&got.memory[got.dst]),
                         count, precision, pt),
                      StatusOk);
            ASSERT_EQ(got.memory, want.memory) << "slot " << slot << " count " << count
                                               << " layout " << int(layout) << " P " << precision;
          }
        }
      }
    }
  }
}

TEST(LosslessBuilds, PointTransformEqualsThePortableBuild) {
  const auto builds = Builds(kShiftRightWords16InPlaceTable);
  ASSERT_FALSE(builds.empty());
  Rng rng{5};
  for (int32_t count : kCounts) {
    // Shifts of 16 and 40 reach past the word width, where the portable result leaves only the
    // sign of each word.
    for (int32_t shift : {0, 1, 3, 8, 15, 16, 40}) {
      // Four spare words on each side of the data are compared too, so a build that writes past
      // either end of the row fails.
      std::vector<int16_t> start(size_t(count) + 8);
      for (int16_t& v : start) v = static_cast<int16_t>(rng.Next());
      std::vector<int16_t> want = start;
      ASSERT_EQ(ShiftRightWords16InPlaceS2(shift, want.data() + 4, count), StatusOk);
      for (auto [slot, fn] : builds) {
        std::vector<int16_t> got = start;
        ASSERT_EQ(fn(shift, got.data() + 4, count), StatusOk);
        ASSERT_EQ(got, want) << "slot " << slot << " count " << count << " shift " << shift;
      }
    }
  }
}

// Each build must refuse the same arguments, with the same status, as the portable build.
// Predictors 0 and 8 lie outside 1..7, precisions 1 and 17 lie outside 2..16, and Pt 8 with
// precision 8 leaves no bit. Unlike the tests above, no build is required here: with none, the
// loops do nothing.
TEST(LosslessBuilds, ArgumentChecksAsThePortableBuild) {
  uint16_t row[16] = {};
  int16_t out[16] = {};
  for (auto [slot, fn] : Builds(kLosslessDiffRowTable)) {
    EXPECT_EQ(fn(nullptr, row, out, 16, 1), StatusNullPointer) << slot;
    EXPECT_EQ(fn(row, nullptr, out, 16, 1), StatusNullPointer) << slot;
    EXPECT_EQ(fn(row, row, nullptr, 16, 1), StatusNullPointer) << slot;
    EXPECT_EQ(fn(row, row, out, 0, 1), StatusBadSize) << slot;
    EXPECT_EQ(fn(row, row, out, 16, 0), StatusBadArgument) << slot;
    EXPECT_EQ(fn(row, row, out, 16, 8), StatusBadArgument) << slot;
  }
  for (auto [slot, fn] : Builds(kLosslessDiffFirstRowTable)) {
    EXPECT_EQ(fn(nullptr, out, 16, 8, 0), StatusNullPointer) << slot;
    EXPECT_EQ(fn(row, nullptr, 16, 8, 0), StatusNullPointer) << slot;
    EXPECT_EQ(fn(row, out, 0, 8, 0), StatusBadSize) << slot;
    EXPECT_EQ(fn(row, out, 16, 1, 0), StatusBadArgument) << slot;
    EXPECT_EQ(fn(row, out, 16, 17, 0), StatusBadArgument) << slot;
    EXPECT_EQ(fn(row, out, 16, 8, -1), StatusBadArgument) << slot;
    EXPECT_EQ(fn(row, out, 16, 8, 8), StatusBadArgument) << slot;
  }
  for (auto [slot, fn] : Builds(kShiftRightWords16InPlaceTable)) {
    EXPECT_EQ(fn(1, nullptr, 16), StatusNullPointer) << slot;
    EXPECT_EQ(fn(1, out, 0), StatusBadSize) << slot;
    EXPECT_EQ(fn(-1, out, 16), StatusBadShift) << slot;
  }
}

}  // namespace
}  // namespace vorn::jpeg::prim
