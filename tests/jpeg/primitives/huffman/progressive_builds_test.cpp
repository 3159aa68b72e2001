// Every build of the progressive AC coders and their statistics twins against the portable
// build: random blocks, bands, point transforms and states (pending bits, end-of-band runs and
// correction bits part-way), outputs that run full anywhere, tables without some codes, and
// whole chains of blocks through one state. Status, position, bytes, counts and the whole
// state must be the portable build's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jpeg/primitives/huffman/huffman.h"
#include "jpeg/primitives/huffman/progressive.h"
#include "tests/jpeg/primitives/huffman/huffman_fixture.h"

namespace vorn::jpeg::prim::test {
namespace {

template <typename Fn>
std::vector<std::pair<int32_t, Fn>> Builds(const DispatchTable<Fn>& table) {
  std::vector<std::pair<int32_t, Fn>> builds;
  for (int32_t s : kEntriesReferenceFirst) {
    if (!BuildRunsHere(s) || s == kPortableEntry) continue;
    bool seen = false;
    for (auto& b : builds) seen |= b.second == table.slot[s];
    if (!seen && table.slot[s] != table.Portable()) builds.push_back({s, table.slot[s]});
  }
  return builds;
}

// A table with a code for every symbol (lengths 8 and 9), or with some symbols left out.
Spec FullSpec(Rng& rng, bool holes) {
  Spec spec{};
  for (int32_t s = 0; s < 256; ++s) {
    const uint32_t length = s < 240 ? 8 : 9;
    spec.entry[s] = length << 16 | (rng.Next() & ((1u << length) - 1));
    if (holes && rng.Below(8) == 0) spec.entry[s] = 0;
  }
  return spec;
}

// A block of a progressive scan: sparse to dense, small to the largest magnitudes, with
// values already refined (magnitude > 1 after the point transform) and newly non-zero ones.
Block ScanBlock(Rng& rng) {
  const uint32_t density = rng.Below(5) == 0 ? 0 : rng.Below(257);
  const int32_t maxMagnitude = rng.Below(6) == 0 ? 32767 : rng.Below(3) == 0 ? 2047 : 40;
  Block b = RandomBlock(rng, density, maxMagnitude);
  if (rng.Below(50) == 0) b.c[1 + rng.Below(63)] = -32768;
  return b;
}

HuffmanEncodeState RandomState(Rng& rng) {
  HuffmanEncodeState s{};
  s.pendingBits = static_cast<int32_t>(rng.Below(65));
  s.accumulator = uint64_t{rng.Next()} << 32 | rng.Next();
  const uint32_t kind = rng.Below(4);
  s.endOfBandRun = kind == 0 ? 0 : kind == 1 ? 32766 : static_cast<int32_t>(rng.Below(300));
  s.correctionBitCount = rng.Below(3) == 0 ? 0 : static_cast<int32_t>(rng.Below(938));
  for (int32_t i = 0; i < s.correctionBitCount; ++i) {
    s.correctionBits[i] = static_cast<uint8_t>(rng.Below(2));
  }
  return s;
}

struct Band {
  int32_t ss, se, al;
};

Band RandomBand(Rng& rng) {
  const Band common[] = {{1, 5, 2}, {6, 63, 2}, {1, 63, 1}, {1, 63, 0}, {1, 63, 13}};
  if (rng.Below(2) == 0) return common[rng.Below(5)];
  const int32_t ss = 1 + static_cast<int32_t>(rng.Below(63));
  const int32_t se = ss + static_cast<int32_t>(rng.Below(static_cast<uint32_t>(64 - ss)));
  return {ss, se, static_cast<int32_t>(rng.Below(14))};
}

struct Coded {
  PrimitiveStatus status;
  int32_t pos;
  std::vector<uint8_t> dst;
  HuffmanEncodeState state;

  bool operator==(const Coded& o) const {
    return status == o.status && pos == o.pos && dst == o.dst &&
           std::memcmp(&state, &o.state, sizeof state) == 0;
  }
};

Coded Run(EncodeAcScanBlockFn fn, const Block& b, const Band& band, const Spec& spec,
          const HuffmanEncodeState& start, int32_t pos, int32_t dstLen, int32_t flush) {
  Coded c{0, pos, std::vector<uint8_t>(size_t(dstLen) + 16, 0xA5), start};
  c.status =
      fn(b.c, c.dst.data(), dstLen, &c.pos, band.ss, band.se, band.al, spec.entry, &c.state, flush);
  return c;
}

void ExpectCodersAgree(const DispatchTable<EncodeAcScanBlockFn>& table, const char* what) {
  SCOPED_TRACE(what);
  const auto builds = Builds(table);
  ASSERT_FALSE(builds.empty());
  Rng rng{91};
  int32_t full = 0, refused = 0, ok = 0;
  for (int32_t i = 0; i < 20000; ++i) {
    const Block b = ScanBlock(rng);
    const Band band = RandomBand(rng);
    const Spec spec = FullSpec(rng, rng.Below(10) == 0);
    const HuffmanEncodeState start = RandomState(rng);
    const int32_t pos = static_cast<int32_t>(rng.Below(32));
    // Mostly room for everything; every fourth call an output that may end anywhere.
    const int32_t dstLen =
        rng.Below(4) == 0 ? pos + 1 + static_cast<int32_t>(rng.Below(200)) : pos + 2048;
    const int32_t flush = rng.Below(16) == 0 ? 1 : 0;
    const Coded want = Run(table.Portable(), b, band, spec, start, pos, dstLen, flush);
    full += want.status == StatusOutputFull;
    refused += want.status == StatusBadHuffmanTable || want.status == StatusCategoryTooLarge;
    ok += want.status == StatusOk;
    for (auto [slot, fn] : builds) {
      ASSERT_TRUE(Run(fn, b, band, spec, start, pos, dstLen, flush) == want)
          << "slot " << slot << " call " << i << " status " << want.status;
    }
  }
  EXPECT_GT(full, 200);
  EXPECT_GT(refused, 200);
  EXPECT_GT(ok, 5000);
}

TEST(ProgressiveBuilds, AcCodersEqualThePortableBuild) {
  ExpectCodersAgree(kEncodeAcFirstScanBlockTable, "first scans");
  ExpectCodersAgree(kEncodeAcRefineScanBlockTable, "refinement scans");
}

// A scan's worth of blocks through one state, as the scan driver codes them (room kept free
// before every block, a flush at the end): the same stream from every build.
TEST(ProgressiveBuilds, ChainsOfBlocksGiveThePortableStream) {
  for (const auto* table : {&kEncodeAcFirstScanBlockTable, &kEncodeAcRefineScanBlockTable}) {
    Rng rng{5};
    const Spec spec = FullSpec(rng, false);
    for (int32_t chain = 0; chain < 40; ++chain) {
      const Band band = RandomBand(rng);
      std::vector<Block> blocks;
      for (int32_t i = 0; i < 400; ++i) {
        Block b = ScanBlock(rng);
        if (rng.Below(3) == 0) b = Block{};                       // runs of empty bands
        for (int16_t& v : b.c) v = static_cast<int16_t>(v / 32);  // what the transform gives
        blocks.push_back(b);
      }
      auto code = [&](EncodeAcScanBlockFn fn) {
        std::vector<uint8_t> out(size_t(1) << 20);
        int32_t pos = 0;
        HuffmanEncodeState state{};
        for (const Block& b : blocks) {
          EXPECT_EQ(fn(b.c, out.data(), static_cast<int32_t>(out.size()), &pos, band.ss, band.se,
                       band.al, spec.entry, &state, 0),
                    StatusOk);
        }
        EXPECT_EQ(fn(nullptr, out.data(), static_cast<int32_t>(out.size()), &pos, 0, 0, 0,
                     spec.entry, &state, 1),
                  StatusOk);
        out.resize(size_t(pos));
        return out;
      };
      const std::vector<uint8_t> want = code(table->Portable());
      EXPECT_GT(want.size(), 0u);
      for (auto [slot, fn] : Builds(*table)) {
        ASSERT_EQ(code(fn), want) << "slot " << slot << " chain " << chain;
      }
    }
  }
}

void ExpectTwinsAgree(const DispatchTable<CountAcStatisticsFn>& table, const char* what) {
  SCOPED_TRACE(what);
  const auto builds = Builds(table);
  ASSERT_FALSE(builds.empty());
  Rng rng{33};
  for (int32_t i = 0; i < 20000; ++i) {
    const Block b = ScanBlock(rng);
    const Band band = RandomBand(rng);
    const HuffmanEncodeState start = RandomState(rng);
    const int32_t flush = rng.Below(16) == 0 ? 1 : 0;
    auto count = [&](CountAcStatisticsFn fn, std::vector<uint32_t>& counts,
                     HuffmanEncodeState& state) {
      counts.assign(256, 7);
      state = start;
      return fn(b.c, counts.data(), band.ss, band.se, band.al, &state, flush);
    };
    std::vector<uint32_t> wantCounts, gotCounts;
    HuffmanEncodeState wantState, gotState;
    const PrimitiveStatus want = count(table.Portable(), wantCounts, wantState);
    for (auto [slot, fn] : builds) {
      ASSERT_EQ(count(fn, gotCounts, gotState), want) << "slot " << slot << " call " << i;
      ASSERT_EQ(gotCounts, wantCounts) << "slot " << slot << " call " << i;
      ASSERT_EQ(std::memcmp(&gotState, &wantState, sizeof wantState), 0)
          << "slot " << slot << " call " << i;
    }
  }
}

TEST(ProgressiveBuilds, StatisticsEqualThePortableBuild) {
  ExpectTwinsAgree(kCountAcFirstStatisticsTable, "first scans");
  ExpectTwinsAgree(kCountAcRefineStatisticsTable, "refinement scans");
}

TEST(ProgressiveBuilds, ArgumentChecksAsThePortableBuild) {
  Rng rng{1};
  const Spec spec = FullSpec(rng, false);
  const Block b = ScanBlock(rng);
  uint8_t dst[64];
  uint32_t counts[256] = {};
  const Band bands[] = {{0, 5, 0}, {1, 64, 0}, {5, 4, 0}, {64, 64, 0}, {1, 63, 14}, {1, 63, -1}};
  for (const auto* table : {&kEncodeAcFirstScanBlockTable, &kEncodeAcRefineScanBlockTable}) {
    for (auto [slot, fn] : Builds(*table)) {
      HuffmanEncodeState s{};
      int32_t pos = 0;
      EXPECT_EQ(fn(b.c, nullptr, 64, &pos, 1, 63, 0, spec.entry, &s, 0), StatusNullPointer);
      EXPECT_EQ(fn(b.c, dst, 0, &pos, 1, 63, 0, spec.entry, &s, 0), StatusBadSize);
      EXPECT_EQ(fn(b.c, dst, 64, nullptr, 1, 63, 0, spec.entry, &s, 0), StatusNullPointer);
      EXPECT_EQ(fn(b.c, dst, 64, &pos, 1, 63, 0, nullptr, &s, 0), StatusNullPointer);
      EXPECT_EQ(fn(nullptr, dst, 64, &pos, 1, 63, 0, spec.entry, &s, 0), StatusNullPointer);
      for (const Band& band : bands) {
        EXPECT_EQ(fn(b.c, dst, 64, &pos, band.ss, band.se, band.al, spec.entry, &s, 0),
                  StatusBadArgument)
            << "slot " << slot << " band " << band.ss << ".." << band.se << " al " << band.al;
      }
      EXPECT_EQ(pos, 0);
    }
  }
  for (const auto* table : {&kCountAcFirstStatisticsTable, &kCountAcRefineStatisticsTable}) {
    for (auto [slot, fn] : Builds(*table)) {
      HuffmanEncodeState s{};
      EXPECT_EQ(fn(b.c, nullptr, 1, 63, 0, &s, 0), StatusNullPointer);
      EXPECT_EQ(fn(nullptr, counts, 1, 63, 0, &s, 0), StatusNullPointer);
      for (const Band& band : bands) {
        EXPECT_EQ(fn(b.c, counts, band.ss, band.se, band.al, &s, 0), StatusBadArgument)
            << "slot " << slot;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::jpeg::prim::test
