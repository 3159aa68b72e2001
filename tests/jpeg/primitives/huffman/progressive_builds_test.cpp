// Every build of the progressive coders and their statistics twins against the portable
// build: random blocks, bands, point transforms and states (pending bits, end-of-band runs and
// correction bits part-way), outputs that run full anywhere, tables without some codes, and
// whole chains of blocks through one state. Status, position, bytes, counts, last DC and the
// whole state must be the portable build's.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "jpeg/primitives/huffman/huffman.h"
#include "jpeg/primitives/huffman/progressive.h"
#include "tests/jpeg/primitives/huffman/huffman_fixture.h"

namespace vorn::jpeg::prim::test {
namespace {

// Walks the dispatch slots with the reference first, keeping each build that runs here and differs
// from the portable one. A function reached from several slots is kept once, so no build is
// compared with itself.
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
    // Symbols below 240 get length 8 and the rest length 9, with random code bits. The codes need
    // not form a prefix code, since builds are only compared with each other.
    const uint32_t length = s < 240 ? 8 : 9;
    spec.entry[s] = length << 16 | (rng.Next() & ((1u << length) - 1));
    // With holes, about one entry in eight is zero: a symbol with no code.
    if (holes && rng.Below(8) == 0) spec.entry[s] = 0;
  }
  return spec;
}

// A block of a progressive scan: sparse to dense, small to the largest magnitudes, with
// values already refined (magnitude > 1 after the point transform) and newly non-zero ones.
Block ScanBlock(Rng& rng) {
  // One block in five has density 0. Magnitudes reach 32767 in one call in six; otherwise 2047 in
  // one of three, else 40.
  const uint32_t density = rng.Below(5) == 0 ? 0 : rng.Below(257);
  const int32_t maxMagnitude = rng.Below(6) == 0 ? 32767 : rng.Below(3) == 0 ? 2047 : 40;
  Block b = RandomBlock(rng, density, maxMagnitude);
  // About one block in 50 gets -32768 at an AC position from 1 to 63.
  if (rng.Below(50) == 0) b.c[1 + rng.Below(63)] = -32768;
  return b;
}

HuffmanEncodeState RandomState(Rng& rng) {
  HuffmanEncodeState s{};
  // Pending bits run 0 to 64 and the whole 64-bit accumulator is random. Whatever the portable
  // build makes of such a state, the other builds must match.
  s.pendingBits = static_cast<int32_t>(rng.Below(65));
  s.accumulator = uint64_t{rng.Next()} << 32 | rng.Next();
  const uint32_t kind = rng.Below(4);
  // The end-of-band run is 0, 32766, or below 300, each drawn in turn by the kind.
  s.endOfBandRun = kind == 0 ? 0 : kind == 1 ? 32766 : static_cast<int32_t>(rng.Below(300));
  // A third of states have no correction bits; the rest have up to 937, each 0 or 1.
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
  // Half the bands are common ones, the last with al 13. The rest start from 1 to 63 and end
  // between the start and 63, so ss 60 gives se 60 to 63.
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
    // The state is compared byte for byte, so even correction bits past the count must match.
    return status == o.status && pos == o.pos && dst == o.dst &&
           std::memcmp(&state, &o.state, sizeof state) == 0;
  }
};

Coded Run(EncodeAcScanBlockFn fn, const Block& b, const Band& band, const Spec& spec,
          const HuffmanEncodeState& start, int32_t pos, int32_t dstLen, int32_t flush) {
  // The buffer has 16 guard bytes of 0xA5 past dstLen, and all of it is compared. A write past the
  // end therefore shows as a difference.
  Coded c{0, pos, std::vector<uint8_t>(size_t(dstLen) + 16, 0xA5), start};
  c.status =
      fn(b.c, c.dst.data(), dstLen, &c.pos, band.ss, band.se, band.al, spec.entry, &c.state, flush);
  return c;
}

void ExpectCodersAgree(const DispatchTable<EncodeAcScanBlockFn>& table, const char* what) {
  SCOPED_TRACE(what);
  const auto builds = Builds(table);
  ASSERT_FALSE(builds.empty());
  // A fixed seed makes every run draw the same 20000 calls.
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
    // About one call in 16 also flushes.
    const int32_t flush = rng.Below(16) == 0 ? 1 : 0;
    // The portable build's result is the expected one for every other build.
    const Coded want = Run(table.Portable(), b, band, spec, start, pos, dstLen, flush);
    full += want.status == StatusOutputFull;
    refused += want.status == StatusBadHuffmanTable || want.status == StatusCategoryTooLarge;
    ok += want.status == StatusOk;
    for (auto [slot, fn] : builds) {
      ASSERT_TRUE(Run(fn, b, band, spec, start, pos, dstLen, flush) == want)
          << "slot " << slot << " call " << i << " status " << want.status;
    }
  }
  // These floors make sure the draws reach each outcome often: output full, refused table or
  // category, and success.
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
        // A third of the blocks are empty, so end-of-band runs can span many blocks.
        if (rng.Below(3) == 0) b = Block{};                       // runs of empty bands
        // Integer division rounds toward zero, so every value from -31 to 31 becomes 0.
        for (int16_t& v : b.c) v = static_cast<int16_t>(v / 32);  // what the transform gives
        blocks.push_back(b);
      }
      auto code = [&](EncodeAcScanBlockFn fn) {
        // Each block call must succeed in this one MiB of room.
        std::vector<uint8_t> out(size_t(1) << 20);
        int32_t pos = 0;
        HuffmanEncodeState state{};
        for (const Block& b : blocks) {
          EXPECT_EQ(fn(b.c, out.data(), static_cast<int32_t>(out.size()), &pos, band.ss, band.se,
                       band.al, spec.entry, &state, 0),
                    StatusOk);
        }
        // The flush gets a null block and band 0..0, al 0; the position after it ends the stream.
        EXPECT_EQ(fn(nullptr, out.data(), static_cast<int32_t>(out.size()), &pos, 0, 0, 0,
                     spec.entry, &state, 1),
                  StatusOk);
        // Only the written bytes are compared.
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
      // Counts start at 7, not 0, so builds must also agree on how counts already present are
      // treated.
      counts.assign(256, 7);
      // Each build starts from its own copy of the same state.
      state = start;
      return fn(b.c, counts.data(), band.ss, band.se, band.al, &state, flush);
    };
    std::vector<uint32_t> wantCounts, gotCounts;
    HuffmanEncodeState wantState, gotState;
    const PrimitiveStatus want = count(table.Portable(), wantCounts, wantState);
    for (auto [slot, fn] : builds) {
      ASSERT_EQ(count(fn, gotCounts, gotState), want) << "slot " << slot << " call " << i;
      // Counts for all 256 symbols and the whole state must match, not only the status.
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
  // Each band breaks one rule: ss 0, se 64, se below ss, ss 64, al 14 and al -1.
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
      // No refusal above moves the position.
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

// A DC table: codes of random lengths 1 to 16 for the categories 0 to 11 (what a scan's
// tables give), some left out, and now and then a length no code has.
Spec DcSpec(Rng& rng) {
  Spec spec{};
  // One table in eight has holes. A quarter of its entries are zero, and one in 16 gets a length
  // from 17 to 0xFFFF over random low 16 bits.
  const bool holes = rng.Below(8) == 0;
  for (int32_t s = 0; s < 256; ++s) {
    // Every table uses lengths from 1 to 16, so codes of up to 16 bits reach the coders.
    const uint32_t length = 1 + rng.Below(16);
    spec.entry[s] = length << 16 | (rng.Next() & ((1u << length) - 1));
    if (holes && rng.Below(4) == 0) spec.entry[s] = 0;
    if (holes && rng.Below(16) == 0)
      spec.entry[s] = (17 + rng.Below(0xFFEF)) << 16 | rng.Below(0x10000);
  }
  return spec;
}

// A DC value: small, at a category edge, or anywhere in the 16-bit range.
int16_t DcValue(Rng& rng) {
  switch (rng.Below(3)) {
    case 0:
      // Small values, -40 to 40.
      return static_cast<int16_t>(static_cast<int32_t>(rng.Below(81)) - 40);
    case 1: {
      // A power of two from 1 to 32768, less 0 or 1, of either sign. The power 16 gives 16 or 15:
      // the first value of category 5 or the last of category 4.
      const int32_t edge = 1 << rng.Below(16);
      const int32_t v = edge - static_cast<int32_t>(rng.Below(2));
      return static_cast<int16_t>(rng.Below(2) ? v : -v);
    }
    default:
      // Any 16-bit pattern, including -32768.
      return static_cast<int16_t>(rng.Next());
  }
}

// A state between calls (the pending bits over junk in the rest of the accumulator), or
// now and then one with a whole byte pending.
HuffmanEncodeState DcState(Rng& rng) {
  HuffmanEncodeState s{};
  // One state in 32 has a whole byte pending; the rest have 0 to 7 bits.
  s.pendingBits = static_cast<int32_t>(rng.Below(32) == 0 ? 8 : rng.Below(8));
  // One state in four gets a random 64-bit accumulator. The rest get a random 24-bit value with
  // the bits below the pending ones cleared, so 3 pending bits keep only bits 21 to 23.
  s.accumulator = rng.Below(4) == 0 ? uint64_t{rng.Next()} << 32 | rng.Next()
                                    : uint64_t{rng.Next() & 0xFFFFFFu} &
                                          ~((uint64_t{1} << (24 - s.pendingBits)) - 1);
  return s;
}

struct DcCoded {
  PrimitiveStatus status;
  int32_t pos;
  int16_t lastDC;
  std::vector<uint8_t> dst;
  HuffmanEncodeState state;

  bool operator==(const DcCoded& o) const {
    return status == o.status && pos == o.pos && lastDC == o.lastDC && dst == o.dst &&
           std::memcmp(&state, &o.state, sizeof state) == 0;
  }
};

// A first-scan coder, or (null dcSpec) a refinement coder, once into a patterned buffer with
// 16 guard bytes after dstLen.
template <typename Fn>
DcCoded RunDc(Fn fn, const int16_t* block, int32_t al, const uint32_t* dcSpec, int16_t lastDC,
              const HuffmanEncodeState& start, int32_t pos, int32_t dstLen, int32_t flush) {
  // A negative dstLen gets a buffer of just the 16 guard bytes.
  DcCoded c{0, pos, lastDC, std::vector<uint8_t>(size_t(dstLen > 0 ? dstLen : 0) + 16, 0xA5),
            start};
  // The first-scan coder takes last DC and a DC table; the refinement coder takes neither, so
  // dcSpec goes unused there.
  if constexpr (std::is_same_v<Fn, EncodeDcFirstScanBlockFn>) {
    c.status = fn(block, c.dst.data(), dstLen, &c.pos, &c.lastDC, al, dcSpec, &c.state, flush);
  } else {
    c.status = fn(block, c.dst.data(), dstLen, &c.pos, al, &c.state, flush);
  }
  return c;
}

template <typename Fn>
void ExpectDcCodersAgree(const DispatchTable<Fn>& table, const char* what) {
  SCOPED_TRACE(what);
  const auto builds = Builds(table);
  ASSERT_FALSE(builds.empty());
  Rng rng{57};
  int32_t full = 0, refused = 0, ok = 0;
  for (int32_t i = 0; i < 40000; ++i) {
    Block b{};
    b.c[0] = DcValue(rng);
    // Half the calls start from last DC 0; the rest start from another drawn DC value.
    const int16_t lastDC = rng.Below(2) ? DcValue(rng) : 0;
    // About one call in 50 has al 14; the rest use 0 to 13.
    const int32_t al = rng.Below(50) == 0 ? 14 : static_cast<int32_t>(rng.Below(14));
    const Spec spec = DcSpec(rng);
    const HuffmanEncodeState start = DcState(rng);
    const int32_t pos = static_cast<int32_t>(rng.Below(32));
    // Mostly room for everything; every third call an output that ends within a few bytes of
    // the position (or before it).
    const int32_t dstLen =
        rng.Below(3) == 0 ? pos - 1 + static_cast<int32_t>(rng.Below(12)) : pos + 64;
    const int32_t flush = rng.Below(16) == 0 ? 1 : 0;
    const DcCoded want =
        RunDc(table.Portable(), b.c, al, spec.entry, lastDC, start, pos, dstLen, flush);
    full += want.status == StatusOutputFull;
    refused += want.status == StatusBadHuffmanTable || want.status == StatusCategoryTooLarge;
    ok += want.status == StatusOk;
    for (auto [slot, fn] : builds) {
      ASSERT_TRUE(RunDc(fn, b.c, al, spec.entry, lastDC, start, pos, dstLen, flush) == want)
          << "slot " << slot << " call " << i << " status " << want.status;
    }
  }
  EXPECT_GT(full, 300);
  // Only the first-scan coder reads a table, so only it is held to a count of refusals.
  if constexpr (std::is_same_v<Fn, EncodeDcFirstScanBlockFn>) {
    EXPECT_GT(refused, 1000);
  }
  // Most of the 40000 calls must succeed, so success paths are compared as often as the failures.
  EXPECT_GT(ok, 20000);
}

TEST(ProgressiveBuilds, DcCodersEqualThePortableBuild) {
  ExpectDcCodersAgree(kEncodeDcFirstScanBlockTable, "first scans");
  ExpectDcCodersAgree(kEncodeDcRefineScanBlockTable, "refinement scans");
}

// A DC scan's blocks through one state, as the scan driver codes them, then the flush: the
// same stream from every build; and the same stream cut short by an output that runs full
// part-way, with the same bytes, position and state where it stops.
TEST(ProgressiveBuilds, DcScansGiveThePortableStream) {
  Rng rng{12};
  for (int32_t scan = 0; scan < 40; ++scan) {
    Spec spec{};
    for (int32_t s = 0; s <= 11; ++s)
      spec.entry[s] = static_cast<uint32_t>(2 + (s + scan) % 15) << 16 | static_cast<uint32_t>(s);
    spec.entry[0] = 2u << 16 | 3;  // a run of 1-bits through equal DCs: 0xFF bytes to stuff
    // al is 0 to 3 for the whole scan.
    const int32_t al = static_cast<int32_t>(rng.Below(4));
    std::vector<int16_t> dc(3000);
    int16_t level = 0;
    for (int16_t& v : dc) {
      // One DC in four moves to a new level from -1000 to 1000; the others repeat the last, giving
      // zero differences.
      if (rng.Below(4) == 0)
        level = static_cast<int16_t>(static_cast<int32_t>(rng.Below(2001)) - 1000);
      v = level;
    }
    for (const bool refine : {false, true}) {
      // Even scans have 65536 bytes and must succeed. Odd scans have 40 to 299 bytes and must run
      // full: 3000 first-scan blocks of at least 2 bits each need 750 bytes.
      const int32_t room = scan % 2 == 0 ? 1 << 16 : 40 + static_cast<int32_t>(rng.Below(260));
      auto code = [&](auto fn) {
        DcCoded c{0, 0, 0, std::vector<uint8_t>(size_t(room) + 16, 0xA5), HuffmanEncodeState{}};
        Block b{};
        for (int16_t v : dc) {
          b.c[0] = v;
          if constexpr (std::is_same_v<decltype(fn), EncodeDcFirstScanBlockFn>) {
            c.status = fn(b.c, c.dst.data(), room, &c.pos, &c.lastDC, al, spec.entry, &c.state, 0);
          } else {
            c.status = fn(b.c, c.dst.data(), room, &c.pos, al, &c.state, 0);
          }
          // The first refusal ends the scan, so the bytes, position and state where it stopped are
          // compared too.
          if (c.status != StatusOk) return c;
        }
        if constexpr (std::is_same_v<decltype(fn), EncodeDcFirstScanBlockFn>) {
          // The flush passes null for the block, last DC and table.
          c.status = fn(nullptr, c.dst.data(), room, &c.pos, nullptr, 0, nullptr, &c.state, 1);
        } else {
          c.status = fn(nullptr, c.dst.data(), room, &c.pos, 0, &c.state, 1);
        }
        return c;
      };
      auto compare = [&](const auto& table) {
        const DcCoded want = code(table.Portable());
        // Both coders are held to this: success with room to spare, output full in the short
        // scans.
        EXPECT_EQ(want.status, scan % 2 == 0 ? StatusOk : StatusOutputFull) << scan;
        for (auto [slot, fn] : Builds(table)) {
          ASSERT_TRUE(code(fn) == want) << "slot " << slot << " scan " << scan;
        }
      };
      if (refine) {
        compare(kEncodeDcRefineScanBlockTable);
      } else {
        compare(kEncodeDcFirstScanBlockTable);
      }
    }
  }
}

TEST(ProgressiveBuilds, DcStatisticsEqualThePortableBuild) {
  const auto builds = Builds(kCountDcFirstStatisticsTable);
  ASSERT_FALSE(builds.empty());
  Rng rng{71};
  int32_t refused = 0;
  for (int32_t i = 0; i < 40000; ++i) {
    Block b{};
    b.c[0] = DcValue(rng);
    const int16_t start = rng.Below(2) ? DcValue(rng) : 0;
    const int32_t al = rng.Below(50) == 0 ? 14 : static_cast<int32_t>(rng.Below(14));
    // Counts start at 7 and last DC at the drawn start, so builds must agree on both.
    auto count = [&](CountDcFirstStatisticsFn fn, std::vector<uint32_t>& counts, int16_t& lastDC) {
      counts.assign(256, 7);
      lastDC = start;
      return fn(b.c, counts.data(), &lastDC, al);
    };
    std::vector<uint32_t> wantCounts, gotCounts;
    int16_t wantLast, gotLast;
    const PrimitiveStatus want =
        count(kCountDcFirstStatisticsTable.Portable(), wantCounts, wantLast);
    refused += want != StatusOk;
    for (auto [slot, fn] : builds) {
      ASSERT_EQ(count(fn, gotCounts, gotLast), want) << "slot " << slot << " call " << i;
      ASSERT_EQ(gotCounts, wantCounts) << "slot " << slot << " call " << i;
      // Last DC after the call must match as well.
      ASSERT_EQ(gotLast, wantLast) << "slot " << slot << " call " << i;
    }
  }
  // Refusals must be common enough that the refused paths are compared too.
  EXPECT_GT(refused, 1000);
}

TEST(ProgressiveBuilds, DcArgumentChecksAsThePortableBuild) {
  Rng rng{3};
  const Spec spec = DcSpec(rng);
  Block b{};
  b.c[0] = 100;
  uint8_t dst[64];
  uint32_t counts[256] = {};
  // Each call breaks one argument. al 14 and -1 are out of range, and a null table is refused
  // after the al check. pos and last DC must stay as given.
  for (auto [slot, fn] : Builds(kEncodeDcFirstScanBlockTable)) {
    HuffmanEncodeState s{};
    int32_t pos = 0;
    int16_t last = 5;
    EXPECT_EQ(fn(b.c, nullptr, 64, &pos, &last, 0, spec.entry, &s, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, dst, 0, &pos, &last, 0, spec.entry, &s, 0), StatusBadSize);
    EXPECT_EQ(fn(b.c, dst, 64, nullptr, &last, 0, spec.entry, &s, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, dst, 64, &pos, &last, 0, spec.entry, nullptr, 0), StatusNullPointer);
    EXPECT_EQ(fn(nullptr, dst, 64, &pos, &last, 0, spec.entry, &s, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, dst, 64, &pos, nullptr, 0, spec.entry, &s, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, dst, 64, &pos, &last, 14, spec.entry, &s, 0), StatusBadArgument);
    EXPECT_EQ(fn(b.c, dst, 64, &pos, &last, -1, spec.entry, &s, 0), StatusBadArgument);
    EXPECT_EQ(fn(b.c, dst, 64, &pos, &last, 0, nullptr, &s, 0), StatusNullPointer);
    EXPECT_EQ(pos, 0) << "slot " << slot;
    EXPECT_EQ(last, 5) << "slot " << slot;
  }
  for (auto [slot, fn] : Builds(kEncodeDcRefineScanBlockTable)) {
    HuffmanEncodeState s{};
    int32_t pos = 0;
    EXPECT_EQ(fn(b.c, nullptr, 64, &pos, 0, &s, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, dst, 0, &pos, 0, &s, 0), StatusBadSize);
    EXPECT_EQ(fn(b.c, dst, 64, nullptr, 0, &s, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, dst, 64, &pos, 0, nullptr, 0), StatusNullPointer);
    EXPECT_EQ(fn(nullptr, dst, 64, &pos, 0, &s, 0), StatusNullPointer);
    // Refinement refuses al 14 as the first scan does.
    EXPECT_EQ(fn(b.c, dst, 64, &pos, 14, &s, 0), StatusBadArgument);
    EXPECT_EQ(pos, 0) << "slot " << slot;
  }
  for (auto [slot, fn] : Builds(kCountDcFirstStatisticsTable)) {
    int16_t last = 5;
    EXPECT_EQ(fn(nullptr, counts, &last, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, nullptr, &last, 0), StatusNullPointer);
    EXPECT_EQ(fn(b.c, counts, nullptr, 0), StatusNullPointer);
    // The statistics call refuses al 14 and leaves last DC at 5.
    EXPECT_EQ(fn(b.c, counts, &last, 14), StatusBadArgument);
    EXPECT_EQ(last, 5) << "slot " << slot;
  }
}

}  // namespace
}  // namespace vorn::jpeg::prim::test
