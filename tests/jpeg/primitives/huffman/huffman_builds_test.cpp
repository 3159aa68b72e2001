// Every build of the block coder against the plain coder on random blocks, at every buffer
// edge, and whole scans read back by libjpeg-turbo's decoder where it is linked.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "jpeg/primitives/huffman/huffman.h"
#include "jpeg/primitives/huffman/huffman_internal.h"
#include "tests/jpeg/primitives/huffman/huffman_fixture.h"

#if VORN_HAVE_LIBJPEG
#include <csetjmp>

#include <jpeglib.h>
#endif

namespace vorn::jpeg::prim::test {
namespace {

// One row of kMixes: `density` is in 256ths of the AC positions made non-zero, and one value in
// four is drawn up to `maxMagnitude`, the rest up to 8.
struct Densities {
  uint32_t density;
  int32_t maxMagnitude;
};
// Each test takes these six mixes in turn by index modulo 6. With {0, 1}, only the DC coefficient
// is set, because `Below(256) >= 0` always holds. With density 256, every AC position is non-zero,
// because `Below(256)` never reaches 256.
constexpr Densities kMixes[] = {{0, 1}, {8, 4}, {40, 64}, {128, 1023}, {256, 1023}, {256, 2}};

// Each block gets a random table pair (`t` picks luminance or chrominance), 0..7 pending bits, a
// previous DC value and a start position. The 4096-byte buffer gives every call the room it needs.
TEST(HuffmanBuilds, EqualThePlainCoderOnRandomBlocks) {
  const Spec dc[2] = {BuildSpec(StdHuffmanTables[StdDcLuminance]),
                      BuildSpec(StdHuffmanTables[StdDcChrominance])};
  const Spec ac[2] = {BuildSpec(StdHuffmanTables[StdAcLuminance]),
                      BuildSpec(StdHuffmanTables[StdAcChrominance])};
  Rng rng{12};
  int32_t fastRuns = 0;
  for (int32_t i = 0; i < 6000; ++i) {
    const Densities mix = kMixes[i % 6];
    const Block block = RandomBlock(rng, mix.density, mix.maxMagnitude);
    const int32_t t = static_cast<int32_t>(rng.Below(2));
    const HuffmanEncodeState start = PendingState(static_cast<int32_t>(rng.Below(8)), rng.Next());
    // `Below(2048) - 1024` gives a previous DC value in [-1024, 1023].
    const int16_t lastDC = static_cast<int16_t>(static_cast<int32_t>(rng.Below(2048)) - 1024);
    const int32_t pos = static_cast<int32_t>(rng.Below(64));
    const Outcome plain = Code(nullptr, block, 4096, pos, lastDC, start, dc[t], ac[t]);
    ASSERT_EQ(plain.status, StatusOk);
    // Counts blocks that wrote 8 or more bytes. The check at the end needs more than 1000 of the
    // 6000, so the random mixes must keep producing long output.
    fastRuns += plain.pos - pos >= 8;
    for (auto [slot, fn] : BlockBuilds()) {
      bool guard = false;
      // `Outcome` equality compares status, position, last DC, accumulator, pending bits and the
      // written bytes. `guard` reports whether the 32 bytes past `dstLen` still hold 0xA5.
      ASSERT_EQ(Code(fn, block, 4096, pos, lastDC, start, dc[t], ac[t], &guard), plain)
          << "slot " << slot << " block " << i;
      ASSERT_TRUE(guard);
    }
  }
  EXPECT_GT(fastRuns, 1000);
}

TEST(HuffmanBuilds, EqualThePlainCoderAtEveryBufferEdge) {
  const Spec dc = BuildSpec(StdHuffmanTables[StdDcLuminance]);
  const Spec ac = BuildSpec(StdHuffmanTables[StdAcLuminance]);
  Rng rng{77};
  for (int32_t i = 0; i < 150; ++i) {
    const Densities mix = kMixes[i % 6];
    Block block = RandomBlock(rng, mix.density, mix.maxMagnitude);
    // Every tenth block is rich in 0xFF bytes: runs of ones from the largest magnitudes.
    if (i % 10 == 9) {
      // Sets 32 positions (k = 1, 3, ..., 63). 1023 has ten magnitude bits, all ones.
      for (int32_t k = 1; k < 64; k += 2) block.c[k] = 1023;
    }
    const HuffmanEncodeState start = PendingState(static_cast<int32_t>(rng.Below(8)), rng.Next());
    const int32_t pos = static_cast<int32_t>(rng.Below(16));
    // The length written with ample room gives the upper end of the `dstLen` sweep below.
    const Outcome full = Code(nullptr, block, 4096, pos, 0, start, dc, ac);
    ASSERT_EQ(full.status, StatusOk);
    // From no room at all to more than the fast coder ever asks for beyond the block.
    for (int32_t dstLen = pos + 1; dstLen <= full.pos + 40; ++dstLen) {
      // At a short `dstLen` the plain coder may stop early. Each build must return the same
      // status, position, state and partial bytes, and must not write into the guard bytes.
      const Outcome plain = Code(nullptr, block, dstLen, pos, 0, start, dc, ac);
      for (auto [slot, fn] : BlockBuilds()) {
        bool guard = false;
        ASSERT_EQ(Code(fn, block, dstLen, pos, 0, start, dc, ac, &guard), plain)
            << "slot " << slot << " block " << i << " length " << dstLen;
        ASSERT_TRUE(guard) << "slot " << slot << " length " << dstLen;
      }
    }
  }
}

// Calls each fast coder directly rather than through dispatch, skipping slots this processor
// cannot run. Coding starts at position 0 with a previous DC of 0.
TEST(HuffmanBuilds, TheFastCodersCodeBlocksThemselves) {
  using namespace huffman_detail;
  const std::pair<int32_t, FastBlockFn> fast[] = {{BuildS2NoSse2, EncodeBlockFastS2},
                                                  {BuildS2, EncodeBlockFastSse2},
                                                  {BuildS3, EncodeBlockFastSsse3},
                                                  {BuildV2, EncodeBlockFastAvx2}};
  const Spec dc = BuildSpec(StdHuffmanTables[StdDcLuminance]);
  const Spec ac = BuildSpec(StdHuffmanTables[StdAcLuminance]);
  Rng rng{5};
  for (int32_t i = 0; i < 600; ++i) {
    const Densities mix = kMixes[i % 6];
    const Block block = RandomBlock(rng, mix.density, mix.maxMagnitude);
    const HuffmanEncodeState start = PendingState(static_cast<int32_t>(rng.Below(8)), rng.Next());
    const Outcome plain = Code(nullptr, block, 1024, 0, 0, start, dc, ac);
    for (auto [slot, fn] : fast) {
      if (!BuildRunsHere(slot)) continue;
      // Filled with the same 0xA5 pattern the `Code` helper uses.
      std::vector<uint8_t> dst(1024, 0xA5);
      Outcome out;
      out.state = start;
      // A true result means the fast coder coded the whole block itself and advanced `pos`,
      // `lastDC` and the state.
      EXPECT_TRUE(
          fn(block.c, dst.data(), 1024, &out.pos, &out.lastDC, dc.entry, ac.entry, &out.state))
          << "slot " << slot;
      out.bytes.assign(dst.begin(), dst.begin() + out.pos);
      ASSERT_EQ(out, plain) << "slot " << slot << " block " << i;
      // Below 24 free bytes it leaves everything to the plain coder.
      out = Outcome{};
      out.state = start;
      EXPECT_FALSE(fn(block.c, dst.data(), kFastCoderMinFree - 1, &out.pos, &out.lastDC, dc.entry,
                      ac.entry, &out.state));
      // A refused call leaves position, last DC and pending bits as they were.
      EXPECT_EQ(out.pos, 0);
      EXPECT_EQ(out.lastDC, 0);
      EXPECT_EQ(out.state.pendingBits, start.pendingBits);
    }
  }
}

// The longest block there is: 16-bit codes that are ones but for the last bit, the largest
// magnitudes, seven pending ones, nearly every byte stuffed. With exactly the room the fast
// coder counts on for a block, it stays inside the buffer and gives the plain bytes.
TEST(HuffmanBuilds, TheLongestBlockFitsTheRoomTheFastCoderCountsOn) {
  // One code of each length 1..16; the 16-bit code 1111111111111110 goes to |symbol|.
  auto longCodes = [](uint8_t symbol) {
    // With one code per length, the canonical codes run 0, 10, 110, and so on, up to the 16-bit
    // 1111111111111110. That leaves the all-ones code unused.
    StdHuffmanTable t{};
    for (int32_t l = 0; l < 16; ++l) t.bits[l] = 1;
    // Symbols 0x20..0x2E take the 15 shorter codes, so only `symbol` gets the longest.
    for (int32_t i = 0; i < 15; ++i) t.values[i] = static_cast<uint8_t>(0x20 + i);
    t.values[15] = symbol;
    return BuildSpec(t);
  };
  // DC symbol 16 is category 16, which the difference of 65535 needs.
  const Spec dc = longCodes(16);
  // AC symbol 0x0F is run 0, size 15, which 32767 needs.
  const Spec ac = longCodes(0x0F);
  // A spec entry packs the code length in the upper 16 bits and the code in the lower 16.
  ASSERT_EQ(ac.entry[0x0F], (16u << 16) | 0xFFFEu);
  Block block{};
  block.c[0] = 32767;  // a DC difference of 65535 from -32768: 16 magnitude bits
  for (int32_t k = 1; k < 64; ++k) block.c[k] = 32767;
  // `(0xFE >> 1)` gives seven one bits as the pending bits.
  const HuffmanEncodeState start = PendingState(7, 0xFE);
  const Outcome plain = Code(nullptr, block, 4096, 0, -32768, start, dc, ac);
  ASSERT_EQ(plain.status, StatusOk);
  EXPECT_GT(plain.pos, 420);
  // 7 pending bits, 32 DC bits (code plus magnitude) and 63 AC values of 16 + 15 bits come to 2063
  // bits with the remaining terms. That gives 2 * 257 + 8 + 16 = 538 bytes.
  constexpr int32_t kWorstCaseRoom = 2 * ((7 + 32 + 63 * 31 + 3 * 16 + 16 + 7) / 8) + 8 + 16;
  // Tries the exact output length and the lengths around the worst-case room. Every build must
  // match the plain result and keep its guard bytes at each length.
  for (int32_t dstLen : {plain.pos, kWorstCaseRoom - 1, kWorstCaseRoom, kWorstCaseRoom + 1}) {
    for (auto [slot, fn] : BlockBuilds()) {
      bool guard = false;
      EXPECT_EQ(Code(fn, block, dstLen, 0, -32768, start, dc, ac, &guard), plain)
          << "slot " << slot << " length " << dstLen;
      EXPECT_TRUE(guard) << "slot " << slot << " length " << dstLen;
    }
  }
}

// A scan of blocks coded one after another through the dispatched coder, flushed at the end.
std::vector<uint8_t> CodeScan(const std::vector<Block>& blocks, const Spec& dc, const Spec& ac) {
  // Allows 300 bytes per block plus 64, and `resize` trims the buffer to what was written.
  std::vector<uint8_t> out(blocks.size() * 300 + 64);
  HuffmanEncodeState state;
  ResetHuffmanEncodeState(&state);
  int32_t pos = 0;
  int16_t lastDC = 0;
  for (const Block& b : blocks) {
    EXPECT_EQ(EncodeBaselineBlock(b.c, out.data(), static_cast<int32_t>(out.size()), &pos, &lastDC,
                                  dc.entry, ac.entry, &state, 0),
              StatusOk);
  }
  // The final call passes a null block and a last argument of 1, which flushes the pending bits
  // before the scan ends.
  EXPECT_EQ(EncodeBaselineBlock(nullptr, out.data(), static_cast<int32_t>(out.size()), &pos,
                                nullptr, nullptr, nullptr, &state, 1),
            StatusOk);
  out.resize(static_cast<size_t>(pos));
  return out;
}

std::vector<Block> RandomBlocks(uint64_t seed, int32_t count) {
  Rng rng{seed};
  std::vector<Block> blocks;
  for (int32_t i = 0; i < count; ++i) {
    // Unlike the tests above, the mix here is chosen at random for each block.
    const Densities mix = kMixes[rng.Below(6)];
    Block b = RandomBlock(rng, mix.density, mix.maxMagnitude);
    b.c[0] = static_cast<int16_t>(b.c[0] % 1024);  // DC differences stay within category 11
    blocks.push_back(b);
  }
  return blocks;
}

// All builds must produce one recorded scan: 70245 bytes with a fixed hash over 2000 blocks from
// seed 2024.
TEST(HuffmanBuilds, EveryBuildCodesTheRecordedScan) {
  const Spec dc = BuildSpec(StdHuffmanTables[StdDcLuminance]);
  const Spec ac = BuildSpec(StdHuffmanTables[StdAcLuminance]);
  const std::vector<Block> blocks = RandomBlocks(2024, 2000);
  for (auto [slot, fn] : BlockBuilds()) {
    // Holds the slot for this iteration while `CodeScan` codes through the dispatched entry point.
    ScopedProcessorIndex force(slot);
    const std::vector<uint8_t> scan = CodeScan(blocks, dc, ac);
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    // The 64-bit offset basis and prime; each byte is XORed in before the multiply.
    for (uint8_t b : scan) hash = (hash ^ b) * 1099511628211ull;
    EXPECT_EQ(scan.size(), 70245u) << "slot " << slot;
    EXPECT_EQ(hash, 0xa01de8854646d736ull) << "slot " << slot;
  }
}

#if VORN_HAVE_LIBJPEG

// A grayscale baseline stream of |blocksX| x |blocksY| blocks around |scan|: unit quantisers,
// the standard luminance tables.
std::vector<uint8_t> WrapScan(const std::vector<uint8_t>& scan, int32_t blocksX, int32_t blocksY) {
  // SOI, then DQT: length 0x43 = 67 (2 + 1 + 64), 8-bit table 0, then 64 unit entries.
  std::vector<uint8_t> s = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  s.insert(s.end(), 64, 1);
  const int32_t w = blocksX * 8, h = blocksY * 8;
  // SOF0 with length 11, 8-bit precision, big-endian height and width, and one component (id 1,
  // 1x1 sampling, quantiser 0).
  const uint8_t sof[] = {
      0xFF,       0xC0, 0x00, 0x0B, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8),
      uint8_t(w), 0x01, 0x01, 0x11, 0x00};
  s.insert(s.end(), sof, sof + sizeof(sof));
  for (int32_t t : {StdDcLuminance, StdAcLuminance}) {
    const StdHuffmanTable& table = StdHuffmanTables[t];
    int32_t count = 0;
    for (uint8_t b : table.bits) count += b;
    // The DHT length counts itself (2 bytes), the class/id byte, 16 length counts and `count`
    // values. The class/id byte is 0x10 for AC table 0 and 0x00 for DC table 0.
    const int32_t length = 19 + count;
    s.insert(s.end(), {0xFF, 0xC4, uint8_t(length >> 8), uint8_t(length),
                       uint8_t(t == StdAcLuminance ? 0x10 : 0x00)});
    s.insert(s.end(), table.bits, table.bits + 16);
    s.insert(s.end(), table.values, table.values + count);
  }
  // SOS: one component using DC and AC table 0, spectral range 0..63, no approximation.
  s.insert(s.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  s.insert(s.end(), scan.begin(), scan.end());
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

// `mgr` comes first, so the `err` pointer that libjpeg hands to the callbacks also addresses the
// whole struct, which the casts below rely on.
struct DecodeErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  int32_t warnings = 0;
};

TEST(HuffmanBuilds, LibjpegTurboReadsBackEveryCoefficient) {
  const Spec dc = BuildSpec(StdHuffmanTables[StdDcLuminance]);
  const Spec ac = BuildSpec(StdHuffmanTables[StdAcLuminance]);
  constexpr int32_t kBlocksX = 40, kBlocksY = 25;
  const std::vector<Block> blocks = RandomBlocks(99, kBlocksX * kBlocksY);
  for (auto [slot, fn] : BlockBuilds()) {
    ScopedProcessorIndex force(slot);
    std::vector<uint8_t> stream = WrapScan(CodeScan(blocks, dc, ac), kBlocksX, kBlocksY);

    jpeg_decompress_struct cinfo;
    DecodeErrors errors;
    cinfo.err = jpeg_std_error(&errors.mgr);
    // Jumps back to the `setjmp` below instead of letting the library's default handler exit.
    // Capture-free lambdas convert to the function pointers libjpeg expects.
    errors.mgr.error_exit = [](j_common_ptr c) {
      longjmp(reinterpret_cast<DecodeErrors*>(c->err)->jump, 1);
    };
    // libjpeg reports warnings with a negative level; here they are counted, not printed.
    errors.mgr.emit_message = [](j_common_ptr c, int level) {
      if (level < 0) ++reinterpret_cast<DecodeErrors*>(c->err)->warnings;
    };
    // `setjmp` returns non-zero only after a decoder error has jumped here; the decoder is
    // destroyed before the test fails.
    if (setjmp(errors.jump)) {
      jpeg_destroy_decompress(&cinfo);
      FAIL() << "decoder error, slot " << slot;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    // Returns one virtual block array per component; the stream has one, `arrays[0]`. The
    // coefficients come back in natural order, like `Block`.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    int32_t mismatches = 0;
    for (int32_t by = 0; by < kBlocksY; ++by) {
      // Reads one block row, row `by`, without write access.
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                      arrays[0], by, 1, FALSE);
      for (int32_t bx = 0; bx < kBlocksX; ++bx) {
        const Block& b = blocks[static_cast<size_t>(by * kBlocksX + bx)];
        // Mismatches are summed rather than asserted, so one check reports the total for each
        // build.
        for (int32_t k = 0; k < 64; ++k) mismatches += row[0][bx][k] != b.c[k];
      }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    EXPECT_EQ(mismatches, 0) << "slot " << slot;
    EXPECT_EQ(errors.warnings, 0) << "slot " << slot;
  }
}

// `theirs` lists the defaults in the same order as `StdHuffmanTables` is indexed: DC luminance, DC
// chrominance, AC luminance, AC chrominance.
TEST(HuffmanSpec, StandardTablesEqualLibjpegTurbos) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // `jpeg_set_defaults` reads the input color space and component count, so both are set before it
  // runs.
  cinfo.in_color_space = JCS_YCbCr;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  const JHUFF_TBL* theirs[4] = {cinfo.dc_huff_tbl_ptrs[0], cinfo.dc_huff_tbl_ptrs[1],
                                cinfo.ac_huff_tbl_ptrs[0], cinfo.ac_huff_tbl_ptrs[1]};
  for (int32_t t = 0; t < 4; ++t) {
    int32_t count = 0;
    for (int32_t l = 0; l < 16; ++l) {
      // libjpeg's `bits` has 17 entries with index 0 unused, so length `l + 1` sits at `bits[l +
      // 1]`.
      EXPECT_EQ(StdHuffmanTables[t].bits[l], theirs[t]->bits[l + 1]) << t;
      count += StdHuffmanTables[t].bits[l];
    }
    for (int32_t i = 0; i < 256; ++i) {
      // Past the counted values, our table must hold zeros.
      EXPECT_EQ(StdHuffmanTables[t].values[i], i < count ? theirs[t]->huffval[i] : 0) << t;
    }
  }
  jpeg_destroy_compress(&cinfo);
}

#endif  // VORN_HAVE_LIBJPEG

}  // namespace
}  // namespace vorn::jpeg::prim::test
